// The HTTP transport seen through http::Client only, so the same cases hold for every
// platform's transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http.hpp"
#include "httpserver.hpp"
#include "textfmt.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"
#include "support/takeover.hpp"

namespace {

using namespace std::chrono_literals;

const Context bg = Context::background();

// What the server saw of one request.
struct Seen {
    std::string method, target, body;
    httpserver::Headers headers;
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (equalFold(k, name)) return v;
        return {};
    }
    bool has(std::string_view name) const { return !header(name).empty(); }
    size_t count(std::string_view name) const {
        return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
    }
};

// Waits, without answering, until the server stops.
void stallUntilStopped(const httpserver::Request& req) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, req.stop, [] { return false; });
}

// A server whose answers come from route; it records every request.
class Peer {
public:
    using Route = std::function<void(const httpserver::Request&, httpserver::Response&)>;
    explicit Peer(Route route) : route_(std::move(route)) {
        auto started = httpserver::Server::start({}, [this](const httpserver::Request& req, httpserver::Response& resp) {
            Seen seen{req.method, req.target, "", req.headers};
            if (req.body) seen.body = req.body->readAll().value_or("<unreadable>");
            {
                std::lock_guard lock(mu_);
                seen_.push_back(seen);
            }
            route_(req, resp);
        });
        if (started) server_ = std::move(*started);
        else ADD_FAILURE() << started.error().message;
    }
    ~Peer() {
        if (server_) server_->stop();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + std::string(path);
    }
    int port() const { return server_ ? server_->port() : 0; }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    Route route_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::unique_ptr<httpserver::Server> server_;
};

http::Request get(std::string url) {
    http::Request req;
    req.url = std::move(url);
    return req;
}

std::string prefixOf(const http::Request& req) { return req.method + " \"" + req.url + "\": "; }

TEST(HttpTransport, TheCancelWatchdogEndsAStalledRequestAtItsDeadline) {
    // A header block and three bytes of a ten-byte body, then a long silence.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    Peer peer([&](const httpserver::Request& req, httpserver::Response& resp) {
        if (req.path() == "/silent") return stallUntilStopped(req);
        if (req.path() == "/half") {
            resp.takeOver = sendRaw(head + "abcdefghij", head.size() + 3, 2s);
            return;
        }
        resp.body = "fine";
    });
    struct Case {
        std::string name, path;
        std::chrono::milliseconds timeout, cancelAfter;
        std::string cause;
    } cases[] = {
        {"no answer at all", "/silent", 300ms, 0ms, "timed out"},
        {"body stops halfway", "/half", 300ms, 0ms, "timed out"},
        {"cancelled without a deadline", "/silent", 0ms, 200ms, "context canceled"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Client client(tc.timeout);
        Context ctx;
        std::jthread canceller;
        if (tc.cancelAfter > 0ms) canceller = std::jthread([&] {
            std::this_thread::sleep_for(tc.cancelAfter);
            ctx.cancel();
        });
        auto req = get(peer.url(tc.path));
        auto start = std::chrono::steady_clock::now();
        auto got = client.send(ctx, req);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(got);
        const std::string& msg = got.error().message;
        EXPECT_TRUE(msg.starts_with(prefixOf(req))) << msg;
        EXPECT_NE(msg.find(tc.cause), std::string::npos) << msg;
        EXPECT_GE(took, std::max(tc.timeout, tc.cancelAfter) - 50ms);
        EXPECT_LT(took, 1500ms);  // well before the server would have gone on

        // The same client goes on working.
        auto next = client.send(bg, get(peer.url("/ok")));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "fine");
    }
}

TEST(HttpTransport, AStallLimitEndsATransferOnlyWhenNothingMoves) {
    // The header block comes in one piece: Windows times each step, and the wait for
    // the headers is one step.
    const std::string body(600, 'x');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n";
    Peer peer([&](const httpserver::Request& req, httpserver::Response& resp) {
        if (req.path() == "/silent") return stallUntilStopped(req);  // a body sent to it is read whole first
        if (req.path() == "/ok") {
            resp.body = "fine";
            return;
        }
        bool trickle = req.path() == "/trickle";
        resp.takeOver = sendRaw(head + body, trickle ? head.size() : head.size() + 3, trickle ? 100ms : 2s);
    });
    const std::string upload(4 << 20, 'u');
    struct Case {
        std::string name, method, path;
        http::Limits limits;
        std::string cause;  // empty: the whole answer arrives
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {"no answer at all", "GET", "/silent", {.stall = 300ms}, "no data moved for 300ms", 300ms, 1500ms},
        {"no answer after the body", "PUT", "/silent", {.stall = 300ms}, "no data moved for 300ms", 300ms, 3s},
        {"the body stops halfway", "GET", "/half", {.stall = 300ms}, "no data moved for 300ms", 300ms, 1500ms},
        {"a trickle that never pauses for long", "GET", "/trickle", {.stall = 600ms}, "", 1500ms, 5s},
        {"a trickle past the overall limit", "GET", "/trickle", {.overall = 800ms, .stall = 600ms}, "timed out", 800ms, 1500ms},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The request's own limits replace the client's.
        http::Client client(200ms);
        auto req = get(peer.url(tc.path));
        req.method = tc.method;
        req.limits = tc.limits;
        if (tc.method == "PUT") {
            req.bodyLength = static_cast<int64_t>(upload.size());
            req.bodyReader = [&](char* buf, size_t n, int64_t offset) -> Result<size_t> {
                size_t take = std::min(n, upload.size() - static_cast<size_t>(offset));
                std::memcpy(buf, upload.data() + offset, take);
                return take;
            };
        }
        auto start = std::chrono::steady_clock::now();
        auto got = client.send(bg, req);
        auto took = std::chrono::steady_clock::now() - start;
        if (tc.cause.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->body, body);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message.starts_with(prefixOf(req))) << got.error().message;
            EXPECT_NE(got.error().message.find(tc.cause), std::string::npos) << got.error().message;
        }
        EXPECT_GE(took, tc.atLeast - 50ms);
        EXPECT_LT(took, tc.below);

        auto next = client.send(bg, get(peer.url("/ok")));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->body, "fine");
    }
}

// Answers /hop/N with a redirect to /hop/N-1, and /hop/0 with a page.
void hops(const httpserver::Request& req, httpserver::Response& resp) {
    std::string_view path = req.path();
    if (!path.starts_with("/hop/")) return;
    int left = std::atoi(std::string(path.substr(5)).c_str());
    if (left == 0) {
        resp.body = "arrived";
        return;
    }
    resp.status = 302;
    resp.headers = {{"Location", "/hop/" + std::to_string(left - 1)}};
}

TEST(HttpTransport, RedirectsAreFollowedAtMostTenTimes) {
    Peer peer(hops);
    http::Client client(5s);
    auto ten = client.send(bg, get(peer.url("/hop/10")));
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->url, peer.url("/hop/0"));

    auto req = get(peer.url("/hop/11"));
    auto eleven = client.send(bg, req);
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(eleven.error().message.starts_with(prefixOf(req))) << eleven.error().message;
    EXPECT_NE(eleven.error().message.find("redirects"), std::string::npos) << eleven.error().message;
    EXPECT_EQ(peer.seen().size(), 11u + 11u);  // the twelfth hop is never requested
}

TEST(HttpTransport, RedirectsGoOnlyToHttpAndHttps) {
    std::string location;
    Peer peer([&](const httpserver::Request&, httpserver::Response& resp) {
        resp.status = 302;
        resp.headers = {{"Location", location}};
    });
    http::Client client(5s);
    for (std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(target);
        location = target;
        auto req = get(peer.url("/away"));
        auto got = client.send(bg, req);
        ASSERT_FALSE(got);
        const std::string& msg = got.error().message;
        EXPECT_TRUE(msg.starts_with(prefixOf(req))) << msg;
        std::string scheme = target.substr(0, target.find(':'));
        EXPECT_NE(msg.find("\"" + scheme + "\""), std::string::npos) << msg;
    }

    http::Request ftp = get("ftp://127.0.0.1:1/x");
    EXPECT_FALSE(client.send(bg, ftp));
}

TEST(HttpTransport, AuthorizationStaysWithTheFirstHost) {
    Peer other([](const httpserver::Request&, httpserver::Response& resp) { resp.body = "there"; });
    Peer peer([&](const httpserver::Request& req, httpserver::Response& resp) {
        resp.status = 307;
        if (req.path() == "/same") resp.headers = {{"Location", "/here"}};
        else if (req.path() == "/away") resp.headers = {{"Location", "http://localhost:" + std::to_string(other.port()) + "/"}};
        else resp.status = 200;
    });
    http::Client client(5s);
    for (std::string path : {"/same", "/away"}) {
        auto req = get(peer.url(path));
        req.headers = {{"Authorization", "Bearer secret"}};
        auto got = client.send(bg, req);
        ASSERT_TRUE(got) << got.error().message;
    }
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].target, "/here");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer secret");
    ASSERT_EQ(other.seen().size(), 1u);
    EXPECT_FALSE(other.seen()[0].has("authorization"));
}

// The path of a request as a proxy sees it (its target is the absolute URL).
std::string_view pathOf(std::string_view target) {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    size_t path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? "/" : target.substr(path);
}

// Hosts that only a proxy reaches, which answers for them all as their servers
// would: the host rule for Authorization, through each build's transport.
TEST(HttpTransport, AuthorizationGoesOnlyToTheSameHostOrItsSubdomains) {
    Peer proxy([](const httpserver::Request& req, httpserver::Response& resp) {
        std::string_view path = pathOf(req.target);
        if (!path.starts_with("/to/")) return;
        resp.status = 302;
        resp.headers = {{"Location", std::string(path.substr(4))}};
    });
    std::string setting = proxy.url("");
    ScopedEnv upper("HTTP_PROXY", nullptr), lower("http_proxy", setting.c_str());
    ScopedEnv noProxy("NO_PROXY", nullptr), noProxyLower("no_proxy", nullptr);
    struct Case {
        std::string name, from, to;
        bool kept;
    } cases[] = {
        {"same host, other port", "http://videos.example", "http://videos.example:8080/x", true},
        {"a subdomain", "http://videos.example", "http://api.videos.example/x", true},
        {"a parent domain", "http://api.videos.example", "http://videos.example/x", false},
        {"another host", "http://videos.example", "http://other.example/x", false},
    };
    http::Client client(10s);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Request req = get(tc.from + "/to/" + tc.to);
        req.headers = {{"Authorization", "Bearer s3cret-bearer"}};
        auto got = client.send(bg, req);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->url, tc.to);
        const Seen landed = proxy.seen().back();
        std::string target = landed.target;
        if (size_t port = target.find(":80/"); port != std::string::npos) target.erase(port, 3);
        EXPECT_EQ(target, tc.to);
        EXPECT_EQ(landed.header("authorization"), tc.kept ? "Bearer s3cret-bearer" : "");
    }
}

// /slow/N/MS waits MS milliseconds, then redirects to /slow/N-1/MS; /slow/0/MS answers.
void slowHops(const httpserver::Request& req, httpserver::Response& resp) {
    int left = 0, ms = 0;
    if (std::sscanf(std::string(req.path()).c_str(), "/slow/%d/%d", &left, &ms) != 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (left == 0) {
        resp.body = "arrived";
        return;
    }
    resp.status = 302;
    resp.headers = {{"Location", "/slow/" + std::to_string(left - 1) + "/" + std::to_string(ms)}};
}

TEST(HttpTransport, TheOverallLimitSpansAllHopsAndTheStallLimitEachOne) {
    Peer peer(slowHops);
    struct Case {
        std::string name, path;
        http::Limits limits;
        std::string cause;  // empty: arrives
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {"six hops past the overall limit", "/slow/5/150", {.overall = 400ms}, "timed out after 400 milliseconds", 400ms, 700ms},
        {"six hops, each within the stall limit", "/slow/5/150", {.stall = 600ms}, "", 900ms, 5s},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Client client(5s);
        auto req = get(peer.url(tc.path));
        req.limits = tc.limits;
        auto start = std::chrono::steady_clock::now();
        auto got = client.send(bg, req);
        auto took = std::chrono::steady_clock::now() - start;
        if (tc.cause.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->body, "arrived");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, prefixOf(req) + tc.cause);
        }
        EXPECT_GE(took, tc.atLeast - 50ms);
        EXPECT_LT(took, tc.below);
    }
}

TEST(HttpTransport, MethodAndBodyAfterARedirect) {
    static const std::map<std::string, int, std::less<>> redirects = {
        {"/moved", 301}, {"/found", 302}, {"/see-other", 303}, {"/temporary", 307}, {"/permanent", 308}};
    Peer peer([](const httpserver::Request& req, httpserver::Response& resp) {
        if (auto it = redirects.find(req.path()); it != redirects.end()) {
            resp.status = it->second;
            resp.headers = {{"Location", "/landed"}};
        }
    });
    http::Client client(5s);
    const std::string payload(700 * 1024, 'p');  // more than one piece of a streamed body
    struct Case {
        std::string name, method, path;
        bool streamed;
        std::string wantMethod, wantBody;
    } cases[] = {
        {"303 turns a POST into a bodiless GET", "POST", "/see-other", false, "GET", ""},
        {"307 repeats a POST", "POST", "/temporary", false, "POST", "form=1"},
        {"307 repeats a streamed PUT", "PUT", "/temporary", true, "PUT", payload},
        {"301 turns a POST into a bodiless GET", "POST", "/moved", false, "GET", ""},
        {"302 turns a POST into a bodiless GET", "POST", "/found", false, "GET", ""},
        {"301 keeps a PUT and its body", "PUT", "/moved", false, "PUT", "form=1"},
        {"308 repeats a streamed PUT", "PUT", "/permanent", true, "PUT", payload},
        {"308 repeats a POST", "POST", "/permanent", false, "POST", "form=1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Request req = get(peer.url(tc.path));
        req.method = tc.method;
        req.headers = {{"Content-Type", "application/octet-stream"}};
        int fromTheStart = 0;
        if (tc.streamed) {
            req.bodyLength = static_cast<int64_t>(payload.size());
            req.bodyReader = [&](char* buf, size_t n, int64_t offset) -> Result<size_t> {
                fromTheStart += offset == 0;
                size_t take = std::min(n, payload.size() - static_cast<size_t>(offset));
                std::memcpy(buf, payload.data() + offset, take);
                return take;
            };
        } else {
            req.body = "form=1";
        }
        size_t before = peer.seen().size();
        auto got = client.send(bg, req);
        ASSERT_TRUE(got) << got.error().message;
        auto seen = peer.seen();
        ASSERT_EQ(seen.size(), before + 2);
        const Seen& landed = seen.back();
        EXPECT_EQ(landed.target, "/landed");
        EXPECT_EQ(landed.method, tc.wantMethod);
        EXPECT_EQ(landed.body.size(), tc.wantBody.size());
        EXPECT_TRUE(landed.body == tc.wantBody);
        // The second hop's body is read afresh, from its start (a chunk from its file).
        if (tc.streamed) {
            EXPECT_GE(fromTheStart, 2);
        }
        EXPECT_EQ(landed.has("content-type"), !tc.wantBody.empty());
    }
}

TEST(HttpTransport, GzipAnswersAreDecoded) {
    // gzip of {"id":"gz","title":"squeezed"}
    static const std::string gz(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\x4a\xaf\x52\xd2\x51\x2a\xc9\x2c\xc9"
        "\x49\x05\x72\x8a\x0b\x4b\x53\x53\xab\x52\x53\x94\x6a\x01\x42\xe3\x35\x00\x1e\x00\x00\x00",
        48);
    Peer peer([](const httpserver::Request&, httpserver::Response& resp) {
        resp.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}};
        resp.body = gz;
    });
    http::Client client(5s);
    auto got = client.send(bg, get(peer.url("/v")));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->body, R"({"id":"gz","title":"squeezed"})");
    EXPECT_NE(peer.seen().at(0).header("accept-encoding").find("gzip"), std::string::npos);
}

TEST(HttpTransport, StreamedBodiesGoOutWithTheirLength) {
    Peer peer([](const httpserver::Request&, httpserver::Response& resp) { resp.status = 201; });
    http::Client client(10s);
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
    struct Case {
        std::string name;
        size_t length, available;
        bool ok;
    } cases[] = {
        {"several pieces", data.size(), data.size(), true},
        {"empty", 0, 0, true},
        {"source ends early", 1000, 600, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Request req = get(peer.url("/chunk"));
        req.method = "PUT";
        req.headers = {{"Content-Type", "application/octet-stream"}};
        req.bodyLength = static_cast<int64_t>(tc.length);
        req.bodyReader = [&](char* buf, size_t n, int64_t offset) -> Result<size_t> {
            size_t take = std::min(n, tc.available - static_cast<size_t>(offset));
            std::memcpy(buf, data.data() + offset, take);
            return take;
        };
        std::vector<int64_t> sent;
        req.onSent = [&](int64_t n) { sent.push_back(n); };
        size_t before = peer.seen().size();
        auto got = client.send(bg, req, false);
        if (tc.length > 0) {
            ASSERT_FALSE(sent.empty());
            EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
            EXPECT_LE(sent.back(), static_cast<int64_t>(tc.length));
        }
        if (!tc.ok) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message.starts_with(prefixOf(req))) << got.error().message;
            continue;
        }
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->status, 201);
        auto seen = peer.seen();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().header("content-length"), std::to_string(tc.length));
        EXPECT_EQ(seen.back().count("content-length"), 1u);
        EXPECT_FALSE(seen.back().has("transfer-encoding"));
        EXPECT_TRUE(seen.back().body == data.substr(0, tc.length));
        if (tc.length > 0) {
            EXPECT_EQ(sent.back(), static_cast<int64_t>(tc.length));
        }
    }
}

// A streamed body's reader and progress callback are the caller's code: what they
// throw ends that request as its error, and the client goes on serving others.
TEST(HttpTransport, WhatABodysCallbacksThrowIsTheRequestsError) {
    Peer peer([](const httpserver::Request&, httpserver::Response& resp) { resp.status = 201; });
    http::Client client(10s);
    const std::string data(1024 * 1024, 'b');
    struct Case {
        std::string name;
        bool readerThrows;
        std::string cause;
    } cases[] = {
        {"the reader throws", true, "disk went away"},
        {"the progress callback throws", false, "terminal went away"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Request req = get(peer.url("/chunk"));
        req.method = "PUT";
        req.bodyLength = static_cast<int64_t>(data.size());
        req.bodyReader = [&](char* buf, size_t n, int64_t offset) -> Result<size_t> {
            if (tc.readerThrows) throw std::runtime_error(tc.cause);
            size_t take = std::min(n, data.size() - static_cast<size_t>(offset));
            std::memcpy(buf, data.data() + offset, take);
            return take;
        };
        req.onSent = [&](int64_t) {
            if (!tc.readerThrows) throw std::runtime_error(tc.cause);
        };
        auto got = client.send(bg, req, false);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, prefixOf(req) + tc.cause);
        auto next = client.send(bg, get(peer.url("/after")));
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->status, 201);
    }
}

TEST(HttpTransport, ASinkTakesSuccessfulBodiesAsTheyArrive) {
    std::string big(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
    Peer peer([&](const httpserver::Request& req, httpserver::Response& resp) {
        if (req.target == "/gone") {
            resp.status = 404;
            resp.body = "not here";
        } else if (req.target == "/gz") {
            // gzip of {"id":"gz","title":"squeezed"}
            resp.headers = {{"Content-Encoding", "gzip"}};
            resp.body = std::string(
                "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4c\x51\xb2\x52\x4a\xaf\x52\xd2\x51\x2a\xc9\x2c\xc9"
                "\x49\x05\x72\x8a\x0b\x4b\x53\x53\xab\x52\x53\x94\x6a\x01\x42\xe3\x35\x00\x1e\x00\x00\x00",
                48);
        } else {
            resp.body = big;
        }
    });
    http::Client client(10s);
    struct Case {
        std::string path;
        long status;
        std::string sunk, body;
    } cases[] = {
        {"/big", 200, big, ""},
        {"/gz", 200, R"({"id":"gz","title":"squeezed"})", ""},
        {"/gone", 404, "", "not here"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        http::Request req = get(peer.url(tc.path));
        std::string sunk;
        size_t pieces = 0;
        req.bodySink = [&](std::string_view bytes) {
            sunk += bytes;
            pieces += !bytes.empty();
            return true;
        };
        auto got = client.send(bg, req);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->status, tc.status);
        EXPECT_TRUE(sunk == tc.sunk) << sunk.size() << " bytes";
        EXPECT_EQ(got->body, tc.body);
        if (tc.sunk.size() > 1024 * 1024) {
            EXPECT_GT(pieces, 1u) << "the body arrives in pieces";
        }
    }
}

// A sink that wants no more ends the transfer there, as a success, whatever the
// server still sends or keeps back; a sink that throws fails the request, and the
// exception goes no further.
TEST(HttpTransport, ASinkEndsTheTransferOnceItWantsNoMore) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    Peer peer([&](const httpserver::Request& req, httpserver::Response& resp) {
        if (req.target == "/open") {
            // The value, then nothing for a long while: the rest of the announced body.
            resp.takeOver = sendRaw(head + "{}" + std::string(998, ' '), head.size() + 2, 20s);
        } else {
            resp.body = "{}" + std::string(size_t(80) << 20, ' ');  // announced past the body limit
        }
    });
    http::Client client(10s);
    for (std::string path : {"/open", "/long"}) {
        SCOPED_TRACE(path);
        http::Request req = get(peer.url(path));
        std::string sunk;
        req.bodySink = [&](std::string_view bytes) {
            sunk += bytes;
            return sunk.size() < 2;
        };
        auto start = std::chrono::steady_clock::now();
        auto got = client.send(bg, req);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(sunk.starts_with("{}")) << sunk.substr(0, 20);
        EXPECT_LT(sunk.size(), size_t(1) << 20);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    http::Request req = get(peer.url("/long"));
    req.bodySink = [](std::string_view) -> bool { throw std::runtime_error("sink broke"); };
    auto thrown = client.send(bg, req);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, prefixOf(req) + "sink broke");
    // The client goes on serving.
    req.bodySink = [](std::string_view) { return false; };
    auto again = client.send(bg, req);
    EXPECT_TRUE(again) << again.error().message;
}

TEST(HttpTransport, PathsGoOutExactlyAsBuilt) {
    Peer peer([](const httpserver::Request&, httpserver::Response&) {});
    http::Client client(5s);
    for (std::string path : {"/api/videos/..", "/api/./videos/%2E%2E/x", "/a//b?q=%20&r=..", "/api/videos/a%2Fb"}) {
        auto got = client.send(bg, get(peer.url(path)));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(peer.seen().back().target, path);
        EXPECT_EQ(got->url, peer.url(path));
    }
}

// A body streamed from memory, exactly as a file would be.
void streamBody(http::Request& req, const std::string& data) {
    req.bodyLength = static_cast<int64_t>(data.size());
    req.bodyReader = [&data](char* buf, size_t n, int64_t offset) -> Result<size_t> {
        size_t take = std::min(n, data.size() - static_cast<size_t>(offset));
        std::memcpy(buf, data.data() + offset, take);
        return take;
    };
}

// A proxy that wants Basic credentials for alice:s3cret and otherwise answers
// itself, as the server behind it would.
void basicProxy(const httpserver::Request& req, httpserver::Response& resp) {
    if (req.header("Proxy-Authorization") != "Basic YWxpY2U6czNjcmV0") {
        resp.status = 407;
        resp.headers = {{"Proxy-Authenticate", "Basic realm=\"corp\""}};
        resp.body = "credentials, please";
        return;
    }
    resp.body = "through";
}

struct ProxyCase {
    std::string name, userInfo, method;
    bool streamed;
    long status;
};

// Sends one request to a host that only the proxy reaches, with http_proxy naming
// the proxy and the case's user information.
void sendThroughProxy(const Peer& proxy, const ProxyCase& tc) {
    SCOPED_TRACE(tc.name);
    static const std::string payload(700 * 1024 + 3, 'u');  // more than one piece of a streamed body
    std::string setting = "http://" + tc.userInfo + "127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv upper("HTTP_PROXY", nullptr), lower("http_proxy", setting.c_str());
    ScopedEnv noProxy("NO_PROXY", nullptr), noProxyLower("no_proxy", nullptr);
    http::Client client(10s);
    http::Request req = get("http://videos.example/api/videos");
    req.method = tc.method;
    if (tc.streamed) streamBody(req, payload);
    else if (tc.method == "POST") req.body = "form=1";
    size_t before = proxy.seen().size();
    auto got = client.send(bg, req);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, tc.status);
    if (tc.status == 200) {
        EXPECT_EQ(got->body, "through");
    }
    auto seen = proxy.seen();
    ASSERT_GT(seen.size(), before);
    // The refusal is answered once; WinHTTP may add a round trip of its own.
    EXPECT_LE(seen.size(), before + 3);
    std::string target = seen.back().target;
    if (size_t port = target.find(":80/"); port != std::string::npos) target.erase(port, 3);
    EXPECT_EQ(target, "http://videos.example/api/videos");
    EXPECT_EQ(seen.back().method, tc.method);
    // Every send of a body carries all of it, from its start.
    if (tc.streamed) {
        EXPECT_TRUE(seen.back().body == payload) << seen.back().body.size() << " bytes arrived";
    } else if (tc.method == "POST") {
        EXPECT_EQ(seen.back().body, "form=1");
    }
}

TEST(HttpTransport, AProxyThatAsksForCredentialsGetsThoseOfItsVariable) {
    Peer proxy(basicProxy);
    const ProxyCase cases[] = {
        {"the right password", "alice:s3cret@", "GET", false, 200},
        {"percent-encoded user information", "%61lice:s3cr%65t@", "GET", false, 200},
        {"a wrong password gets the refusal back", "alice:wrong@", "GET", false, 407},
        {"no credentials get the refusal back", "", "GET", false, 407},
    };
    for (const auto& tc : cases) sendThroughProxy(proxy, tc);
}

TEST(HttpTransport, ABodyIsSentAgainWholeAfterTheProxyAskedForCredentials) {
    if (underWine())
        GTEST_SKIP() << "wine: once credentials are set, Wine answers the proxy's next 407 itself and resends "
                        "without the body written through WinHttpWriteData";
    Peer proxy(basicProxy);
    const ProxyCase cases[] = {
        {"streamed PUT", "alice:s3cret@", "PUT", true, 200},
        {"POST from memory", "alice:s3cret@", "POST", false, 200},
        {"a wrong password gets the refusal back", "alice:wrong@", "PUT", true, 407},
    };
    for (const auto& tc : cases) sendThroughProxy(proxy, tc);
}

TEST(HttpTransport, ALocationHoldingUtf8IsFollowedByteForByte) {
    Peer peer([](const httpserver::Request& req, httpserver::Response& resp) {
        if (req.path() == "/moved") {
            resp.status = 302;
            resp.headers = {{"Location", "/vid\xC3\xA9o/\xE2\x80\x94?q=\xC3\xA9"}};
        }
    });
    http::Client client(5s);
    auto got = client.send(bg, get(peer.url("/moved")));
    ASSERT_TRUE(got) << got.error().message;
    // Percent-encoded on the way (in either letter case), the same bytes arrive.
    EXPECT_EQ(http::percentDecode(peer.seen().back().target), "/vid\xC3\xA9o/\xE2\x80\x94?q=\xC3\xA9");
}

// HTTP_PROXY as well as http_proxy, on every build; loopback addresses go straight
// whatever the variables say.
TEST(HttpTransport, ProxyVariablesAreReadAlikeAndLoopbackGoesStraight) {
    Peer proxy([](const httpserver::Request&, httpserver::Response& resp) { resp.body = "through"; });
    Peer direct([](const httpserver::Request&, httpserver::Response& resp) { resp.body = "direct"; });
    const std::string viaProxy = proxy.url(""), dead = "http://127.0.0.1:1";
    ScopedEnv noProxy("NO_PROXY", nullptr), noProxyLower("no_proxy", nullptr);
    ScopedEnv httpsUpper("HTTPS_PROXY", nullptr), httpsLower("https_proxy", nullptr);
    struct Case {
        std::string name, proxySetting, url, body;
    } cases[] = {
        {"HTTP_PROXY names the proxy", viaProxy, "http://videos.example/api/videos", "through"},
        {"127.0.0.1 goes straight", dead, direct.url("/x"), "direct"},
        {"localhost goes straight", dead, "http://localhost:" + std::to_string(direct.port()) + "/x", "direct"},
    };
    http::Client client(10s);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScopedEnv lower("http_proxy", nullptr), upper("HTTP_PROXY", tc.proxySetting.c_str());
        size_t before = proxy.seen().size();
        auto got = client.send(bg, get(tc.url));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->body, tc.body);
        EXPECT_EQ(proxy.seen().size(), before + (tc.body == "through" ? 1 : 0));
    }
}

// Whatever goes wrong with a proxy, its user name and password stay out of the
// message: refused by the program, by the transport, or by what answers there.
TEST(HttpTransport, NoProxyFailureShowsItsCredentials) {
    Peer plain([](const httpserver::Request&, httpserver::Response& resp) { resp.body = "not a proxy of that kind"; });
    const std::string plainPort = std::to_string(plain.port());
    ScopedEnv noProxy("NO_PROXY", nullptr), noProxyLower("no_proxy", nullptr);
    ScopedEnv httpLower("http_proxy", nullptr), httpsLower("https_proxy", nullptr);
    struct Case {
        std::string name, variable, setting, url, cause;  // empty cause: the transport's own words
    } cases[] = {
        {"another scheme", "HTTP_PROXY", "ftp://alice:s3cret@127.0.0.1:1", "http://videos.example/api/videos",
         R"(proxy "ftp://127.0.0.1:1": unsupported proxy scheme "ftp")"},
        {"a malformed port", "HTTP_PROXY", "http://alice:s3cretPW@127.0.0.1:99999", "http://videos.example/api/videos",
         R"(proxy "http://127.0.0.1:99999": invalid port "99999")"},
        {"nothing listening", "HTTP_PROXY", "http://alice:s3cret@127.0.0.1:1", "http://videos.example/api/videos", ""},
        {"not a TLS proxy", "HTTPS_PROXY", "https://alice:s3cret@127.0.0.1:" + plainPort, "https://videos.example/", ""},
        {"not a SOCKS proxy", "HTTPS_PROXY", "socks5://alice:s3cret@127.0.0.1:" + plainPort, "https://videos.example/", ""},
    };
    http::Client client(10s);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScopedEnv other(tc.variable == "HTTP_PROXY" ? "HTTPS_PROXY" : "HTTP_PROXY", nullptr);
        ScopedEnv setting(tc.variable, tc.setting.c_str());
        auto req = get(tc.url);
        auto got = client.send(bg, req);
        ASSERT_FALSE(got);
        const std::string& msg = got.error().message;
        EXPECT_TRUE(msg.starts_with(prefixOf(req))) << msg;
        if (!tc.cause.empty()) {
            EXPECT_EQ(msg, prefixOf(req) + tc.cause);
        }
        EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("alice"), std::string::npos) << msg;
    }
}

}  // namespace
