#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "client.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "support/rawclient.hpp"

namespace {

using namespace std::chrono_literals;
using refservice::Fault;
using refservice::RecordedRequest;
using refservice::Reply;

const Context ctx = Context::background();

class ClientTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(svc.start()); }

    std::unique_ptr<Client> client(std::chrono::milliseconds timeout = requestTimeout) {
        return newClient(svc.baseURL(), timeout);
    }
    RecordedRequest onlyRequest() {
        auto reqs = svc.requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? RecordedRequest{} : reqs.back();
    }
    // Every request is answered with status and body, whatever it asks for.
    void answerAll(int status, std::string body) {
        svc.setResponder([=](const RecordedRequest&) { return Reply{.status = status, .body = body}; });
    }

    refservice::Service svc{{.tokens = {"tok"}}};
};

// A chunk body served from memory.
ChunkReader readerOf(const std::string& bytes) {
    return [bytes](char* buf, size_t n, int64_t offset) -> Result<size_t> {
        size_t take = std::min(n, bytes.size() - static_cast<size_t>(offset));
        std::memcpy(buf, bytes.data() + offset, take);
        return take;
    };
}

// Drops a result's value, keeping its error.
template <class T>
Status ignoreValue(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

TEST_F(ClientTest, RequestLinesOfEveryOperation) {
    // Lists get an array, everything else an empty object, so every call succeeds.
    svc.setResponder([](const RecordedRequest& r) {
        bool list = r.method == "GET" && (r.target.starts_with("/api/videos?") || r.target == "/api/videos" ||
                                          r.target == "/api/tokens");
        return Reply{.status = 200, .body = list ? "[]" : "{}"};
    });
    auto api = client();
    struct Case {
        std::string name;
        std::function<bool(Client&)> call;
        std::string method, target, body;
    } cases[] = {
        {"list", [](Client& c) { return c.ListVideos(ctx, "tok", 0).has_value(); }, "GET", "/api/videos", ""},
        {"list negative", [](Client& c) { return c.ListVideos(ctx, "tok", -1).has_value(); }, "GET", "/api/videos", ""},
        {"list limit", [](Client& c) { return c.ListVideos(ctx, "tok", 5).has_value(); }, "GET", "/api/videos?limit=5", ""},
        {"get", [](Client& c) { return c.GetVideo(ctx, "tok", "a/b c").has_value(); }, "GET", "/api/videos/a%2Fb%20c", ""},
        {"get escaping", [](Client& c) { return c.GetVideo(ctx, "tok", "-_.~$&+=:@;,?%\xc3\xa9").has_value(); }, "GET",
         "/api/videos/-_.~$&+=:@%3B%2C%3F%25%C3%A9", ""},
        {"update", [](Client& c) { return c.UpdateVideo(ctx, "tok", "v1", {{"title", "T<&>"}, {"privacy", "public"}}).has_value(); },
         "PATCH", "/api/videos/v1", R"({"privacy":"public","title":"T\u003c\u0026\u003e"})"},
        {"set chapters", [](Client& c) { return c.SetChapters(ctx, "tok", "v1", std::vector<Chapter>{{75, "A"}}).has_value(); },
         "PUT", "/api/videos/v1/chapters", R"({"chapters":[{"timestamp":75,"title":"A"}]})"},
        {"set no chapters", [](Client& c) { return c.SetChapters(ctx, "tok", "v1", std::nullopt).has_value(); }, "PUT",
         "/api/videos/v1/chapters", R"({"chapters":null})"},
        {"set empty chapters", [](Client& c) { return c.SetChapters(ctx, "tok", "v1", std::vector<Chapter>{}).has_value(); },
         "PUT", "/api/videos/v1/chapters", R"({"chapters":[]})"},
        {"add chapter", [](Client& c) { return c.AddChapter(ctx, "tok", "v1", {0, ""}).has_value(); }, "POST",
         "/api/videos/v1/chapters", R"({"timestamp":0,"title":""})"},
        {"delete", [](Client& c) { return c.DeleteVideo(ctx, "tok", "v 1").has_value(); }, "DELETE", "/api/videos/v%201", ""},
        {"create upload",
         [](Client& c) { return c.CreateUpload(ctx, "tok", {.Privacy = "unlisted", .Filename = "a.mp4", .Size = 9, .ChunkSize = 8388608}).has_value(); },
         "POST", "/api/uploads", R"({"title":"","privacy":"unlisted","filename":"a.mp4","size":9,"chunkSize":8388608})"},
        {"upload status", [](Client& c) { return c.GetUploadStatus(ctx, "tok", "u/1").has_value(); }, "GET", "/api/uploads/u%2F1", ""},
        {"complete", [](Client& c) { return c.CompleteUpload(ctx, "tok", "u/1").has_value(); }, "POST",
         "/api/uploads/u%2F1/complete", ""},
        {"create token", [](Client& c) { return c.CreateToken(ctx, "tok", "").has_value(); }, "POST", "/api/tokens", R"({"label":""})"},
        {"list tokens", [](Client& c) { return c.ListTokens(ctx, "tok").has_value(); }, "GET", "/api/tokens", ""},
        {"revoke", [](Client& c) { return c.RevokeToken(ctx, "tok", "a/b").has_value(); }, "POST", "/api/tokens/a%2Fb/revoke", ""},
    };
    // WinHTTP also announces keep-alive; nothing else may go out.
    const std::set<std::string> allowed = {"host",         "accept",         "accept-encoding", "authorization",
                                           "content-type", "content-length", "connection"};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc.clearRequests();
        EXPECT_TRUE(tc.call(*api));
        RecordedRequest r = onlyRequest();
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.target, tc.target);
        EXPECT_EQ(r.body, tc.body);
        EXPECT_EQ(r.header("authorization"), "Bearer tok");
        if (tc.body.empty()) EXPECT_FALSE(r.hasHeader("content-type"));
        else EXPECT_EQ(r.header("content-type"), "application/json");
        for (const auto& [name, value] : r.headers) EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name;
    }
}

TEST_F(ClientTest, DotSegmentIdsReachTheServiceUnresolved) {
    answerAll(200, "{}");
    auto api = client();
    struct Case {
        std::function<Status(Client&)> call;
        std::string method, target;
    } cases[] = {
        {[](Client& c) { return ignoreValue(c.GetVideo(ctx, "tok", ".")); }, "GET", "/api/videos/."},
        {[](Client& c) { return c.DeleteVideo(ctx, "tok", ".."); }, "DELETE", "/api/videos/.."},
        {[](Client& c) { return ignoreValue(c.UpdateVideo(ctx, "tok", "..", {{"title", "t"}})); }, "PATCH", "/api/videos/.."},
        {[](Client& c) { return ignoreValue(c.AddChapter(ctx, "tok", ".", {0, "a"})); }, "POST", "/api/videos/./chapters"},
        {[](Client& c) { return ignoreValue(c.GetUploadStatus(ctx, "tok", "..")); }, "GET", "/api/uploads/.."},
        {[](Client& c) { return c.UploadChunk(ctx, "tok", "..", 0, 1, readerOf("a")); }, "PUT", "/api/uploads/../chunks/0"},
        {[](Client& c) { return ignoreValue(c.CompleteUpload(ctx, "tok", ".")); }, "POST", "/api/uploads/./complete"},
        {[](Client& c) { return c.RevokeToken(ctx, "tok", ".."); }, "POST", "/api/tokens/../revoke"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        svc.clearRequests();
        auto st = tc.call(*api);
        EXPECT_TRUE(st) << st.error().message;
        RecordedRequest r = onlyRequest();
        EXPECT_EQ(r.method, tc.method);
        EXPECT_EQ(r.target, tc.target);
    }
}

TEST_F(ClientTest, TrailingSlashesOfTheBaseURLAreDropped) {
    auto c = newClient(svc.baseURL() + "///");
    EXPECT_EQ(c->baseURL, svc.baseURL());
    ASSERT_TRUE(c->ListVideos(ctx, "tok", 0));
    EXPECT_EQ(onlyRequest().target, "/api/videos");
}

TEST_F(ClientTest, EmptyTokenSendsNoAuthorizationAndSurfacesTheRefusal) {
    auto c = client();
    auto got = c->ListVideos(ctx, "", 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "/api/videos: 401 missing bearer token");
    EXPECT_FALSE(onlyRequest().hasHeader("authorization"));

    svc.clearRequests();
    auto chunk = c->UploadChunk(ctx, "", "u1", 0, 1, readerOf("x"));
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().message, "/api/uploads/u1/chunks/0: 401 missing bearer token");
    EXPECT_FALSE(onlyRequest().hasHeader("authorization"));
}

TEST_F(ClientTest, FailureTexts) {
    struct Case {
        std::string name;
        Reply reply;
        std::function<Status(Client&)> call;
        std::string want;
    } cases[] = {
        {"trimmed body", {.status = 500, .body = "  boom\n"}, [](Client& c) { return ignoreValue(c.GetVideo(ctx, "tok", "x")); },
         "/api/videos/x: 500 boom"},
        {"no query in path", {.status = 404, .body = "nope"}, [](Client& c) { return ignoreValue(c.ListVideos(ctx, "tok", 7)); },
         "/api/videos: 404 nope"},
        {"decoded path", {.status = 404, .body = "not found"}, [](Client& c) { return ignoreValue(c.GetVideo(ctx, "tok", "a/b c")); },
         "/api/videos/a/b c: 404 not found"},
        {"empty body", {.status = 503, .body = ""}, [](Client& c) { return c.DeleteVideo(ctx, "tok", "x"); }, "/api/videos/x: 503 "},
        {"html body verbatim", {.status = 502, .body = "<h1>Bad</h1>", .contentType = "text/html"},
         [](Client& c) { return c.RevokeToken(ctx, "tok", "t1"); }, "/api/tokens/t1/revoke: 502 <h1>Bad</h1>"},
        {"redirect without target", {.status = 302, .body = "moved"}, [](Client& c) { return c.DeleteVideo(ctx, "tok", "x"); },
         "/api/videos/x: 302 moved"},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc.setResponder([&](const RecordedRequest&) { return tc.reply; });
        auto got = tc.call(*c);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, tc.want);
    }
}

TEST_F(ClientTest, DecodingRules) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        bool ok;
    } cases[] = {
        {"record", 200, R"({"id":"a","title":"t"})", true},
        {"keys in any case, unknown keys", 200, R"({"ID":"a","TiTlE":"t","extra":{"x":[1]}})", true},
        {"data after the value", 200, R"({"id":"a","title":"t"} trailing)", true},
        {"no content", 204, "", false},
        {"empty 200", 200, "", false},
        {"not JSON", 200, "<html>", false},
        {"truncated", 200, R"({"id":"a","ti)", false},
        {"wrong type", 200, R"({"id":5})", false},
        {"array instead of object", 200, "[]", false},
    };
    auto c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        answerAll(tc.status, tc.body);
        auto got = c->GetVideo(ctx, "tok", "a");
        EXPECT_EQ(got.has_value(), tc.ok) << (got ? "" : got.error().message);
        if (got) {
            EXPECT_EQ(got->ID, "a");
            EXPECT_EQ(got->Title, "t");
        } else {
            EXPECT_FALSE(got.error().message.empty());
        }
    }
}

TEST_F(ClientTest, CompressedAnswersAreDecoded) {
    std::string body = "[" + std::string(R"({"id":"a","title":"compressible"},)") + R"({"id":"b","title":"compressible"}])";
    svc.setResponder([&](const RecordedRequest&) { return Reply{.status = 200, .body = body, .contentType = "application/json", .gzip = true}; });
    auto got = client()->ListVideos(ctx, "tok", 0);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ((*got)->size(), 2u);
    EXPECT_EQ((**got)[1].Title, "compressible");
    EXPECT_FALSE(onlyRequest().header("accept-encoding").empty());
}

TEST_F(ClientTest, ListDecoding) {
    auto c = client();
    answerAll(200, "null");
    auto none = c->ListVideos(ctx, "tok", 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    answerAll(200, "[]");
    auto empty = c->ListVideos(ctx, "tok", 0);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->empty());

    answerAll(200, R"([{"id":"a"},{"id":"b","tags":null}])");
    auto two = c->ListVideos(ctx, "tok", 0);
    ASSERT_TRUE(two && two->has_value());
    ASSERT_EQ((*two)->size(), 2u);
    EXPECT_EQ((**two)[1].ID, "b");

    for (std::string bad : {R"({"id":"a"})", R"([{"id":1}])", "[1]"}) {
        answerAll(200, bad);
        EXPECT_FALSE(c->ListVideos(ctx, "tok", 0)) << bad;
    }

    answerAll(200, "null");
    auto tokens = c->ListTokens(ctx, "tok");
    ASSERT_TRUE(tokens);
    EXPECT_FALSE(tokens->has_value());
}

TEST_F(ClientTest, OperationsWithoutResultDoNotReadTheBody) {
    auto c = client();
    for (int status : {200, 204}) {
        answerAll(status, status == 204 ? "" : "not json at all");
        EXPECT_TRUE(c->DeleteVideo(ctx, "tok", "x")) << status;
        EXPECT_TRUE(c->RevokeToken(ctx, "tok", "x")) << status;
        EXPECT_TRUE(c->UploadChunk(ctx, "tok", "u", 0, 1, readerOf("x"))) << status;
    }
    answerAll(204, "");
    EXPECT_FALSE(c->CreateUpload(ctx, "tok", {}));
    EXPECT_FALSE(c->GetUploadStatus(ctx, "tok", "u"));
    EXPECT_FALSE(c->CompleteUpload(ctx, "tok", "u"));
}

TEST_F(ClientTest, TransportFailuresNameMethodURLAndCause) {
    auto c = client(300ms);
    std::string url = svc.baseURL() + "/api/videos/x";

    svc.inject(Fault{.method = "GET", .pathPrefix = "/api/videos/x", .reply = {.dropConnection = true}});
    auto dropped = c->GetVideo(ctx, "tok", "x");
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().message.starts_with("GET \"" + url + "\": ")) << dropped.error().message;

    // The overall limit ends a request whose answer is late.
    svc.inject(Fault{.pathPrefix = "/api/videos/x", .reply = {.delay = 10s}});
    auto start = std::chrono::steady_clock::now();
    auto late = c->DeleteVideo(ctx, "tok", "x");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().message.starts_with("DELETE \"" + url + "\": ")) << late.error().message;
    EXPECT_NE(late.error().message.find("timed out"), std::string::npos) << late.error().message;
    EXPECT_LT(took, 5s);

    // The same client goes on working afterwards.
    EXPECT_EQ(c->GetVideo(ctx, "tok", "x").error().message, "/api/videos/x: 404 not found");

    auto refused = newClient("http://127.0.0.1:1")->ListVideos(ctx, "tok", 0);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("GET \"http://127.0.0.1:1/api/videos\": ")) << refused.error().message;

    auto malformed = newClient("ht!tp://[bad")->ListVideos(ctx, "tok", 0);
    EXPECT_FALSE(malformed);
}

TEST_F(ClientTest, CancellationAbortsARequestPromptly) {
    svc.inject(Fault{.pathPrefix = "/api/videos", .reply = {.delay = 20s}});
    auto c = client();
    Context cancellable;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancellable.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = c->ListVideos(cancellable, "tok", 0);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "GET \"" + svc.baseURL() + "/api/videos\": context canceled");
    EXPECT_LT(took, 5s);

    auto already = c->GetVideo(cancellable, "tok", "x");
    ASSERT_FALSE(already);
    EXPECT_NE(already.error().message.find("context canceled"), std::string::npos);
}

TEST_F(ClientTest, RedirectsAreFollowedAndAuthorizationStaysOnItsHost) {
    refservice::Service other;
    ASSERT_TRUE(other.start());
    other.addVideo({.ID = "x", .Title = "elsewhere"});
    svc.addVideo({.ID = "y", .Title = "here"});
    svc.setResponder([&](const RecordedRequest& r) -> std::optional<Reply> {
        if (r.target == "/api/videos/same") return Reply{.status = 302, .headers = {{"Location", "/api/videos/y"}}};
        if (r.target == "/api/videos/away")
            return Reply{.status = 307, .headers = {{"Location", "http://localhost:" + std::to_string(other.port()) + "/api/videos/x"}}};
        return std::nullopt;
    });
    auto c = client();

    auto same = c->GetVideo(ctx, "tok", "same");
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(same->Title, "here");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");

    auto away = c->GetVideo(ctx, "tok", "away");
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message, "/api/videos/x: 401 missing bearer token");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].hasHeader("authorization"));
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreSpokenOrFollowed) {
    svc.addVideo({.ID = "y", .Title = "here"});
    svc.setResponder([&](const RecordedRequest& r) -> std::optional<Reply> {
        std::string_view prefix = "/api/videos/to=";
        if (!r.target.starts_with(prefix)) return std::nullopt;
        return Reply{.status = 302, .headers = {{"Location", http::percentDecode(r.target.substr(prefix.size()))}}};
    });
    auto c = client();
    std::string base = svc.baseURL();
    struct Case {
        std::string location, error;  // no error: the redirect is followed
    } cases[] = {
        {"ftp://127.0.0.1:1/x", R"(redirect to "ftp://127.0.0.1:1/x": unsupported protocol scheme "ftp")"},
        {"file:///etc/passwd", R"(redirect to "file:///etc/passwd": unsupported protocol scheme "file")"},
        {"gopher://127.0.0.1:1/", R"(redirect to "gopher://127.0.0.1:1/": unsupported protocol scheme "gopher")"},
        {"HTTP://127.0.0.1:" + std::to_string(svc.port()) + "/api/videos/y", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.location);
        std::string id = "to=" + tc.location;
        auto got = c->GetVideo(ctx, "tok", id);
        if (tc.error.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->Title, "here");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "GET \"" + base + "/api/videos/" + http::escapePathSegment(id) + "\": " + tc.error);
        }
    }

    for (std::string scheme : {"ftp", "file", "ws"}) {
        auto refused = newClient(scheme + "://127.0.0.1:1")->ListVideos(ctx, "tok", 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  "GET \"" + scheme + "://127.0.0.1:1/api/videos\": unsupported protocol scheme \"" + scheme + "\"");
    }
    auto upper = newClient("HTTP://127.0.0.1:" + std::to_string(svc.port()))->GetVideo(ctx, "tok", "y");
    EXPECT_TRUE(upper) << upper.error().message;
}

TEST_F(ClientTest, BadAnswersGiveOneClearError) {
    auto c = client(10s);
    struct Case {
        std::string name;
        Reply reply;
        std::string mention;
    } cases[] = {
        {"html", {.status = 200, .body = "<html><body>gateway</body></html>", .contentType = "text/html"}, "parse error"},
        {"truncated", {.status = 200, .body = R"([{"id":"a","title":"x"},{"id")"}, "end of input"},
        {"wrong type", {.status = 200, .body = R"([{"id":"a","viewCount":"many"}])"}, "viewCount"},
        {"huge", {.status = 200, .body = std::string(65u << 20, ' '), .contentType = "application/octet-stream"}, "larger than"},
        {"dropped", {.dropConnection = true}, "GET \""},
        {"garbage bytes", {.status = 200, .body = std::string("\xff\xfe\x00\x01", 4)}, "parse error"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc.setResponder([&](const RecordedRequest&) { return tc.reply; });
        auto got = c->ListVideos(ctx, "tok", 0);
        ASSERT_FALSE(got);
        const std::string& msg = got.error().message;
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        EXPECT_LT(msg.size(), 400u) << msg;
        EXPECT_NE(msg.find(tc.mention), std::string::npos) << msg;
    }
}

// Exactly one value is read from an answer: what follows it is neither waited for
// nor counted against the body limit, and broken text early in a long body is
// reported as the parse error it is.
TEST_F(ClientTest, OneValueIsReadAndWhatFollowsItIsNot) {
    const std::string video = R"({"id":"a","title":"t"})";
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // empty: the video decodes
    } cases[] = {
        {"64 MiB of spaces after the value", video + std::string(size_t(64) << 20, ' '), ""},
        {"another value after it", video + video, ""},
        {"a syntax error early in a long body", R"({"id":x)" + std::string(size_t(70) << 20, ' '), "parse error at byte 6"},
        {"not JSON, and long", "<html>" + std::string(size_t(70) << 20, ' '), "parse error at byte 0"},
    };
    auto c = client(10s);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        answerAll(200, tc.body);
        auto got = c->GetVideo(ctx, "tok", "a");
        if (tc.error.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->Title, "t");
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().message.starts_with(tc.error)) << got.error().message;
        }
    }
}

TEST_F(ClientTest, ChunksGoOutWithTheirLengthAndOctetStream) {
    auto c = client();
    auto session = c->CreateUpload(ctx, "tok", {.Title = "clip", .Privacy = "public", .Filename = "clip.mp4", .Size = 10, .ChunkSize = 4});
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->ChunkSize, 4);
    EXPECT_EQ(session->TotalChunks, 3);
    std::string id = session->UploadID;

    svc.clearRequests();
    ASSERT_TRUE(c->UploadChunk(ctx, "tok", id, 2, 2, readerOf("ij")));
    RecordedRequest r = onlyRequest();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/api/uploads/" + id + "/chunks/2");
    EXPECT_EQ(r.header("content-length"), "2");
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_FALSE(r.hasHeader("transfer-encoding"));
    EXPECT_EQ(r.bodySize, 2u);

    auto status = c->GetUploadStatus(ctx, "tok", id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->ReceivedChunks, 0);  // only chunks in a row from the first count

    auto early = c->CompleteUpload(ctx, "tok", id);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "/api/uploads/" + id + "/complete: 409 upload incomplete: 1 of 3 chunks received");

    auto wrongLength = c->UploadChunk(ctx, "tok", id, 0, 3, readerOf("abc"));
    ASSERT_FALSE(wrongLength);
    EXPECT_EQ(wrongLength.error().message, "/api/uploads/" + id + "/chunks/0: 400 chunk 0: expected 4 bytes, got 3");

    ASSERT_TRUE(c->UploadChunk(ctx, "tok", id, 0, 4, readerOf("abcd")));
    ASSERT_TRUE(c->UploadChunk(ctx, "tok", id, 1, 4, readerOf("efgh")));
    status = c->GetUploadStatus(ctx, "tok", id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->ReceivedChunks, 3);
    EXPECT_FALSE(status->Complete);

    auto video = c->CompleteUpload(ctx, "tok", id);
    ASSERT_TRUE(video) << video.error().message;
    EXPECT_EQ(video->Title, "clip");
    EXPECT_EQ(video->Status, "ready");
    auto file = svc.uploadedFile(video->ID);
    ASSERT_TRUE(file);
    EXPECT_EQ(platform::readFile(*file).value_or(""), "abcdefghij");
    status = c->GetUploadStatus(ctx, "tok", id);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Complete);
    EXPECT_EQ(status->VideoID, video->ID);
}

TEST_F(ClientTest, LargeChunksArriveWholeOverOneConnection) {
    const int64_t chunk = 8 << 20, size = 2 * chunk + 12345;
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    auto c = client();
    auto session = c->CreateUpload(ctx, "tok", {.Title = "big", .Privacy = "public", .Filename = "big.mp4", .Size = size, .ChunkSize = chunk});
    ASSERT_TRUE(session);
    ASSERT_EQ(session->TotalChunks, 3);
    for (int64_t i : {2, 0, 1}) {
        int64_t length = std::min(chunk, size - i * chunk);
        std::string part = bytes.substr(static_cast<size_t>(i * chunk), static_cast<size_t>(length));
        ASSERT_TRUE(c->UploadChunk(ctx, "tok", session->UploadID, i, length, readerOf(part))) << i;
    }
    auto video = c->CompleteUpload(ctx, "tok", session->UploadID);
    ASSERT_TRUE(video) << video.error().message;
    EXPECT_TRUE(platform::readFile(*svc.uploadedFile(video->ID)).value_or("") == bytes);
    EXPECT_EQ(svc.connectionsAccepted(), 1u) << "keep-alive";
}

TEST_F(ClientTest, ConnectionDroppedMidBodyFailsThatChunkOnly) {
    auto c = client(5s);
    auto session = c->CreateUpload(ctx, "tok", {.Title = "t", .Filename = "t.mp4", .Size = 4 << 20, .ChunkSize = 2 << 20});
    ASSERT_TRUE(session);
    std::string part(2 << 20, 'x');
    svc.inject(Fault{.method = "PUT", .pathPrefix = "/api/uploads/" + session->UploadID + "/chunks/0", .reply = {.dropConnection = true}});
    // A new client: libcurl resends by itself once when a reused connection dies.
    auto dropped = client(5s)->UploadChunk(ctx, "tok", session->UploadID, 0, 2 << 20, readerOf(part));
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().message.starts_with("PUT \"")) << dropped.error().message;
    for (int64_t i : {0, 1}) {
        auto sent = c->UploadChunk(ctx, "tok", session->UploadID, i, 2 << 20, readerOf(part));
        ASSERT_TRUE(sent) << sent.error().message;
    }
    EXPECT_TRUE(c->CompleteUpload(ctx, "tok", session->UploadID));
}

TEST_F(ClientTest, AnswersWhileManyConnectionsStall) {
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 70; ++i) {
        stalled.push_back(std::make_unique<RawClient>(svc.port()));
        ASSERT_TRUE(stalled.back()->send("PUT /api/uploads/u/chunks/0 HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nhalf"));
    }
    auto got = client(3s)->ListVideos(ctx, "tok", 0);
    EXPECT_TRUE(got) << got.error().message;
}

TEST_F(ClientTest, ZeroLengthChunkAndShortReader) {
    auto c = client(2s);
    svc.setResponder([](const RecordedRequest&) { return Reply{.status = 201}; });
    ASSERT_TRUE(c->UploadChunk(ctx, "tok", "u", 0, 0, readerOf("")));
    RecordedRequest r = onlyRequest();
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.bodySize, 0u);

    // A stream that ends before the promised length fails instead of hanging.
    auto short_ = c->UploadChunk(ctx, "tok", "u", 1, 10, readerOf("abc"));
    ASSERT_FALSE(short_);
    EXPECT_NE(short_.error().message.find("body ended after 3 of 10 bytes"), std::string::npos) << short_.error().message;

    auto broken = c->UploadChunk(ctx, "tok", "u", 1, 10, [](char*, size_t, int64_t) -> Result<size_t> {
        return failf("read clip.mp4: input/output error");
    });
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("read clip.mp4: input/output error"), std::string::npos) << broken.error().message;
}

// A chunk is bound by the stall limit only; every other request keeps its overall limit.
TEST(ChunkLimits, AChunkEndsOnlyWhenItStallsAndOtherRequestsAtTheirLimit) {
    constexpr int64_t length = 8 << 20;
    refservice::Service svc({.tokens = {"tok"}, .chunkReadRate = length});  // a second a chunk
    ASSERT_TRUE(svc.start());
    auto c = newClient(svc.baseURL(), 300ms, 2s);
    auto session = c->CreateUpload(ctx, "tok", {.Title = "t", .Privacy = "private", .Size = 3 * length, .ChunkSize = length});
    ASSERT_TRUE(session) << session.error().message;
    std::string chunks = svc.baseURL() + "/api/uploads/" + session->UploadID + "/chunks/";
    svc.inject({.method = "PUT", .pathPrefix = "/api/uploads/" + session->UploadID + "/chunks/1",
                .reply = {.delay = 10s, .dropConnection = true}});
    svc.inject({.method = "PUT", .pathPrefix = "/api/uploads/" + session->UploadID + "/chunks/2",
                .reply = {.status = 204, .delay = 10s, .readBody = true}});
    struct Case {
        std::string name;
        int64_t index;
        std::string cause;  // empty: the chunk lands
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {"read slowly, never still", 0, "", 600ms, 5s},
        {"never read", 1, "no data moved for 2s", 2s, 4s},
        {"read, never answered", 2, "no data moved for 2s", 2s, 6s},
    };
    const std::string bytes(length, 'c');
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto start = std::chrono::steady_clock::now();
        auto sent = c->UploadChunk(ctx, "tok", session->UploadID, tc.index, length, readerOf(bytes));
        auto took = std::chrono::steady_clock::now() - start;
        if (tc.cause.empty()) {
            EXPECT_TRUE(sent) << sent.error().message;
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().message, "PUT \"" + chunks + std::to_string(tc.index) + "\": " + tc.cause);
        }
        EXPECT_GE(took, tc.atLeast);
        EXPECT_LT(took, tc.below);
    }

    svc.inject({.method = "GET", .pathPrefix = "/api/videos", .reply = {.delay = 2s}});
    auto start = std::chrono::steady_clock::now();
    auto listed = c->ListVideos(ctx, "tok", 0);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().message.find("timed out"), std::string::npos) << listed.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
