#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "http.hpp"
#include "httpserver.hpp"
#include "support/rawclient.hpp"
#include "support/takeover.hpp"

namespace {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::Response;

const Context bg = Context::background();

// EXPECT_TRUE records a failed start and carries on, as ASSERT_TRUE cannot be used in a function
// that returns a value. The result is then null.
std::unique_ptr<httpserver::Server> serve(httpserver::Options opts, httpserver::Handler h) {
    auto s = httpserver::Server::start(std::move(opts), std::move(h));
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
}

std::string url(const httpserver::Server& s, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Answers with the size of the body it read and a checksum of its bytes.
void sizeAndSum(const Request& req, Response& res) {
    // The sum depends on byte order and wraps modulo 2^64: "ab" gives 97 * 31 + 98 = 3105.
    // LargeBodiesArriveWholeOverOneConnectionInLargeReads computes the same sum on its side, so
    // the two loops must change together.
    uint64_t size = 0, sum = 0;
    char buf[100000];
    for (;;) {
        auto n = req.body->read(buf, sizeof buf);
        // A read error ends the loop just as the end of the body does, so a body cut short shows
        // up as a smaller size in the answer.
        if (!n || *n == 0) break;
        for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
        size += *n;
    }
    res.body = std::to_string(size) + " " + std::to_string(sum);
}

TEST(HttpServer, FirstIncludeOfTheAsioFileIsUtility) {
    // Boost 1.74's Asio uses std::exchange without including <utility>; with g++ 12 in
    // C++23 mode nothing else brings it in first ("'exchange' is not a member of 'std'").
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/../src/http/httpserver.cpp");
    ASSERT_TRUE(in) << "source not found";
    std::string line;
    // The empty loop leaves the first include line in `line`. If there is none, the comparison
    // below fails.
    while (std::getline(in, line) && !line.starts_with("#include")) {
    }
    EXPECT_EQ(line, "#include <utility>");
}

TEST(HttpServer, LargeBodiesArriveWholeOverOneConnectionInLargeReads) {
    auto server = serve({}, [](const Request& req, Response& res) {
        if (req.target == "/refuse") res.status = 507;
        else if (req.target == "/empty") res.status = 204;
        else sizeAndSum(req, res);
    });
    std::string body(8 << 20, '\0');
    uint64_t sum = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        // The i / 4096 term shifts the pattern by one per block, so neighbouring blocks differ:
        // byte 0 is 0, byte 4096 is 28673 mod 256 = 1. With i * 7 alone the bytes would repeat
        // every 256, and a swapped block would leave the sum unchanged.
        body[i] = static_cast<char>(i * 7 + i / 4096);
        sum = sum * 31 + static_cast<unsigned char>(body[i]);
    }
    http::Client client(10s);
    // An answer that leaves the body unread (a refusal, say) reaches the client whole,
    // and the connection stays: closing with unread bytes would reset it.
    for (std::string path : {"/chunk", "/refuse", "/empty", "/chunk"}) {
        SCOPED_TRACE(path);
        http::Request req{.method = "PUT", .url = url(*server, path), .body = body};
        auto r = client.send(bg, req);
        ASSERT_TRUE(r) << r.error().message;
        if (path != "/chunk") {
            EXPECT_EQ(r->status, path == "/refuse" ? 507 : 204);
            continue;
        }
        EXPECT_EQ(r->body, std::to_string(body.size()) + " " + std::to_string(sum));
    }
    // The two /chunk bodies alone come to 16 MiB, so fewer than 2000 receives means more than 8
    // KiB each on average.
    auto stats = server->stats();
    EXPECT_EQ(stats.connections, 1u) << "keep-alive";
    // Beast reads 512 bytes at a time unless the buffer has room reserved: 32,000+ reads here.
    EXPECT_LT(stats.receives, 2000u);
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
    auto server = serve({}, sizeAndSum);
    RawClient c(server->port());
    // Only the headers go out here; the five body bytes wait until the interim answer has been
    // read.
    ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_TRUE(c.readUntil("\r\n\r\n", 3s).starts_with("HTTP/1.1 100 Continue\r\n"));
    ASSERT_TRUE(c.send("hello"));
    // "hello" is 5 bytes, so the body starts with "5 ". Looking for it straight after a blank line
    // keeps a 5 in a header from matching.
    EXPECT_NE(c.readUntil("5 ", 3s).find("\r\n\r\n5 "), std::string::npos);
}

// One request, the options of the server that gets it, and the prefix its answer must start with.
struct RefusalCase {
    const char* name;
    httpserver::Options opts;
    std::string request;
    const char* statusLine;
};

TEST(HttpServer, RefusesWhatItDoesNotServe) {
    // The body cases send headers only, so the refusal has to come from what the headers announce.
    const RefusalCase cases[] = {
        {"header block over the limit", {}, "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"announced body where none is taken", {.acceptBodies = false},
         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n", "HTTP/1.1 413 "},
        {"chunked body where none is taken", {.acceptBodies = false},
         "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413 "},
        {"method not served", {.methods = {"GET", "HEAD"}}, "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        bool called = false;
        auto server = serve(tc.opts, [&](const Request&, Response&) { called = true; });
        RawClient c(server->port());
        ASSERT_TRUE(c.send(tc.request));
        std::string answer = c.readUntilClosed(3s);
        EXPECT_TRUE(answer.starts_with(tc.statusLine)) << answer;
        EXPECT_FALSE(called);
    }
}

TEST(HttpServer, StalledConnectionsDoNotHoldUpOthers) {
    // The read timeout is far longer than the client's 5 s, so the answer cannot come merely from
    // the stalled connections having expired.
    auto server = serve({.readTimeout = 30s}, [](const Request&, Response& res) { res.body = "ok"; });
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 80; ++i) {
        stalled.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(stalled.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-Half: "));
    }
    http::Client client(5s);
    auto r = client.send(bg, http::Request{.url = url(*server, "/")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "ok");
}

TEST(HttpServer, DeadlinesCloseSilentAndTricklingConnections) {
    auto server = serve({.readTimeout = 300ms}, [](const Request&, Response&) {});
    RawClient silent(server->port());
    RawClient trickling(server->port());
    // Declared after `trickling`, so the thread is stopped and joined before the client it uses is
    // destroyed.
    std::jthread trickle([&](std::stop_token st) {
        for (char ch : std::string("GET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
            if (st.stop_requested() || !trickling.send(std::string(1, ch))) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_TRUE(silent.closedWithin(5s));
    EXPECT_TRUE(trickling.closedWithin(5s));
}

// A body that keeps coming, however slowly, is read whole: the deadline is per read.
TEST(HttpServer, ASlowBodyThatNeverStallsIsReadWhole) {
    auto server = serve({.readTimeout = 300ms}, [](const Request& req, Response& res) {
        std::vector<char> buf(1 << 20);  // far more than arrives within one deadline
        std::string got;
        for (;;) {
            auto n = req.body->read(buf.data(), buf.size());
            if (!n) {
                // The error text becomes the body, so a read that timed out shows in the final
                // comparison.
                res.body = n.error().message;
                return;
            }
            if (*n == 0) break;
            got.append(buf.data(), *n);
        }
        res.body = got;
    });
    RawClient client(server->port());
    const std::string body(40, 'b');
    ASSERT_TRUE(client.send("PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"));
    // Ten pieces 100 ms apart take about a second, over three times the 300 ms deadline, while
    // each gap stays well inside it.
    for (size_t at = 0; at < body.size(); at += 4) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.send(body.substr(at, 4)));
    }
    std::string answer = client.readUntil(body, 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
}

TEST(HttpServer, StopClosesOpenConnectionsAndEndsHandlers) {
    // Atomic because the handler may set it on another thread than the one that checks it.
    std::atomic<bool> handlerSawStop{false};
    auto server = serve({.readTimeout = 60s}, [&](const Request& req, Response&) {
        while (!req.stop.stop_requested()) std::this_thread::sleep_for(5ms);
        handlerSawStop = true;
    });
    RawClient idle(server->port());
    RawClient waiting(server->port());
    // Without the closing blank line this request never reaches the handler; the next one is
    // complete and does.
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: a\r\n"));
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Gives the second request time to enter the handler, so that stop() meets one that is
    // running.
    std::this_thread::sleep_for(100ms);
    // stop() runs on its own thread so the closes can be watched meanwhile; joining it before the
    // flag is checked means it has returned by then.
    std::thread stopper([&] { server->stop(); });
    EXPECT_TRUE(idle.closedWithin(5s));
    EXPECT_TRUE(waiting.closedWithin(5s));
    stopper.join();
    EXPECT_TRUE(handlerSawStop);
    EXPECT_FALSE(RawClient(server->port()).connected()) << "the listener is closed";
}

TEST(HttpServer, ConnectionsOverTheBoundMakeRoomOrAreRefused) {
    // Within this test's short waits the 30 s timeout cannot close anything, so the closes counted
    // below come from the bound.
    auto server = serve({.maxConnections = 4, .readTimeout = 30s}, [](const Request&, Response& res) { res.body = "ok"; });
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<RawClient>(server->port()));
    std::this_thread::sleep_for(200ms);
    http::Client client(5s);
    auto r = client.send(bg, http::Request{.url = url(*server, "/")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "ok");
    int closed = 0;
    // closedWithin counts as 0 or 1. Ten connections against a bound of 4 leave at least 6 closed,
    // and the client's own connection may push out one more.
    for (auto& c : idle) closed += c->closedWithin(100ms);
    EXPECT_GE(closed, 6) << "the oldest idle connections make room";
}

TEST(HttpServer, RequestPartsAndTestControls) {
    auto server = serve({}, [](const Request& req, Response& res) {
        if (req.path() == "/drop") {
            res.takeOver = dropConnection();
        } else if (req.path() == "/raw") {
            // Announces 10 bytes but sends 3, so the check below reads raw bytes until the close
            // instead of parsing a response.
            res.takeOver = sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 2, 10ms);
        } else {
            res.headers = {{"X-Echo", req.header("x-IN")}};
            res.body = req.method + " " + std::string(req.path()) + " " + req.param("a b").value_or("-") + " " +
                       req.param("none").value_or("-");
        }
    });
    http::Client client(5s);
    // The path stays encoded, while in the query "a+b" becomes "a b" and "c%26d" becomes "c&d".
    // The first of the two "a+b" values wins, and the absent "none" gives "-".
    auto r = client.send(bg, http::Request{.url = url(*server, "/p%2Fq?x=1&a+b=c%26d&a+b=2"), .headers = {{"X-In", "v"}}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "GET /p%2Fq c&d -");

    EXPECT_FALSE(client.send(bg, http::Request{.url = url(*server, "/drop")}));
    RawClient raw(server->port());
    ASSERT_TRUE(raw.send("GET /raw HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(raw.readUntilClosed(3s), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
}

TEST(HttpServer, PortInUseIsAnError) {
    auto first = serve({}, [](const Request&, Response&) {});
    // `first` is still listening here, as it lives to the end of the test, so its port is taken.
    auto second = httpserver::Server::start({.port = first->port()}, [](const Request&, Response&) {});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("listen tcp 127.0.0.1:" + std::to_string(first->port())), std::string::npos)
        << second.error().message;
}

}  // namespace
