// `reelbox mcp` in-process: the protocol as a client sees it, and the three tools
// against the reference service.
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "mcp.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "support/mcp_session.hpp"
#include "support/scoped.hpp"
#include "support/sys.hpp"
#include "upload_engine.hpp"

namespace {

using json::Value;

// One line to send and the exact line expected back; the name only labels a failure.
struct Exchange {
    std::string name;
    std::string send;
    std::string want;  // empty: no answer at all
};

// Runs the exchanges in order on one connection; a case that expects no answer is
// followed by a ping whose answer must be the next line.
void runExchanges(MCPSession& session, const std::vector<Exchange>& cases) {
    for (const auto& c : cases) {
        if (c.want.empty()) {
            session.send(c.send);
            // No case uses the id 999, so a stray answer to the case before cannot pass for the
            // answer to this ping.
            EXPECT_EQ(session.exchange(rpc(999, "ping")), R"({"jsonrpc":"2.0","id":999,"result":{}})") << c.name;
        } else {
            EXPECT_EQ(session.exchange(c.send), c.want) << c.name;
        }
    }
}

// A failing tool is still a JSON-RPC result, marked by isError, unlike the protocol errors that
// rpcError builds. The text is pasted in as it is, so quotes in it must already be escaped for
// JSON.
std::string toolError(int id, const std::string& escapedText) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" +
           escapedText + R"("}],"isError":true}})";
}

// The id is raw JSON text rather than a number, because the answer to an unreadable message
// carries null.
std::string rpcError(const std::string& id, int code, const std::string& escapedMessage) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           escapedMessage + R"("}})";
}

// The params are pasted in as raw JSON, so a case can leave out fields or give an empty object.
std::string initializeWith(const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}";
}

// The whole answer is compared as text, so a change to the capabilities, their order or the server
// version has to be repeated here.
std::string initialized(const std::string& version) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + version +
           R"(","capabilities":{"logging":{},"tools":{"listChanged":true}},"serverInfo":{"name":"reelbox","version":"0.1.1"}}})";
}

// No saved login and no token: nothing here may reach a service.
class MCPProtocol : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"REELBOX_HOME", home.path().c_str()};
    ScopedEnv tokenEnv{"REELBOX_TOKEN", nullptr};
    ScopedEnv aspireEnv{"USE_ASPIRE", nullptr};
    ScopedEnv serverEnv{"REELBOX_SERVER", "http://127.0.0.1:9"};
};

TEST_F(MCPProtocol, InitializeNegotiatesTheVersion) {
    MCPSession session(newMCPServer());
    // A known version is echoed back, while an unknown or absent one gets 2025-11-25. The cases
    // share one connection, so initialize must also be accepted repeatedly.
    runExchanges(session, {
        {"current", initializeWith(R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}})"), initialized("2025-11-25")},
        {"2025-06-18", initializeWith(R"({"protocolVersion":"2025-06-18","capabilities":{}})"), initialized("2025-06-18")},
        {"2025-03-26", initializeWith(R"({"protocolVersion":"2025-03-26"})"), initialized("2025-03-26")},
        {"2024-11-05", initializeWith(R"({"protocolVersion":"2024-11-05"})"), initialized("2024-11-05")},
        {"unknown version", initializeWith(R"({"protocolVersion":"2099-01-01"})"), initialized("2025-11-25")},
        {"no version", initializeWith("{}"), initialized("2025-11-25")},
        {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
    });
    EXPECT_TRUE(session.close());
}

TEST_F(MCPProtocol, ToolsListMatchesTheGolden) {
    MCPSession session(newMCPServer());
    Value resp = session.request(rpc(2, "tools/list"));
    std::ifstream golden(TEST_SOURCE_DIR "/testdata/mcp/tools_list.json");
    std::stringstream want;
    want << golden.rdbuf();
    // Only the result is compared, indented and with a final newline. A golden file that cannot be
    // opened reads as empty and fails the comparison.
    EXPECT_EQ(json::indented(resp["result"]) + "\n", want.str());
}

TEST_F(MCPProtocol, MalformedInputIsAnsweredOrIgnoredAndServingGoesOn) {
    MCPSession session(newMCPServer());
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string huge = std::string((1 << 20) + 1, 'x');
    std::string bigPing = R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(1000 * 1000, 'p') + R"("}})";
    runExchanges(session, {
        {"not JSON", "hello", rpcError("null", -32700, R"(invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h')")},
        {"batch", "[" + rpc(1, "ping") + "]", rpcError("null", -32600, "invalid request: batches are not supported")},
        {"not an object", "42", rpcError("null", -32600, "invalid request: not an object")},
        {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", rpcError("3", -32600, R"(invalid request: jsonrpc must be \"2.0\")")},
        {"no method", R"({"jsonrpc":"2.0","id":3})", rpcError("3", -32600, "invalid request: method must be a string")},
        {"id of the wrong type", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", rpcError("null", -32600, "invalid request: id must be a string or an integer")},
        {"params not an object", R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[1]})", rpcError("4", -32602, "invalid params: not an object")},
        {"unknown method", rpc(5, "resources/list"), rpcError("5", -32601, R"(method not found: \"resources/list\")")},
        {"request without id is a notification", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list"}})", ""},
        {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
        {"a reply from the client", R"({"jsonrpc":"2.0","id":6,"result":{}})", ""},
        {"string id", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
        {"log level", rpc(7, "logging/setLevel", {{"level", "warning"}}), R"({"jsonrpc":"2.0","id":7,"result":{}})"},
        {"bad log level", rpc(8, "logging/setLevel", {{"level", "loud"}}), rpcError("8", -32602, R"(invalid params: unknown log level \"loud\")")},
        {"deep nesting", deep, rpcError("null", -32700, "invalid JSON: exceeded max depth of 512")},
        {"line too long", huge, rpcError("null", -32700, "invalid JSON: message longer than 1048576 bytes")},
        {"long but acceptable line", bigPing, R"({"jsonrpc":"2.0","id":9,"result":{}})"},
        {"unknown tool", toolCall(10, "delete", Value::object()), rpcError("10", -32602, R"(unknown tool \"delete\")")},
        {"tool name missing", rpc(11, "tools/call", Value::object()), rpcError("11", -32602, "invalid params: tool name must be a string")},
    });
    EXPECT_TRUE(session.close());
}

// Out of memory on one message, as under a memory cap, costs that message only.
TEST(MCPProcess, MessageTooBigForMemoryIsAnsweredAndServingGoesOn) {
    if (!childCapsWork) GTEST_SKIP() << "no memory cap for a child process here";
    // A line within the bound; read, each element of the array takes 16 bytes: more
    // than the cap leaves (the server needs some 4 MiB of its own).
    std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list","arguments":{"pad":[)";
    huge.reserve(1 << 20);
    while (huge.size() < (1 << 20) - 16) huge += "0,";
    huge += "0]}}}";
    RunResult r = runCapped({"mcp"}, huge + "\n" + rpc(2, "ping") + "\n" + rpc(3, "tools/list") + "\n",
                            {.dataBytes = uint64_t(8) << 20});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_EQ(first, rpcError("null", -32603, "internal error: std::bad_alloc"));
    EXPECT_EQ(second, R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_TRUE(third.starts_with(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)")) << third;
}

// Whatever the cap, a line within the bound never ends the server, however wide
// the value it holds: freeing one takes no memory of its own.
TEST(MCPProcess, WideLinesUnderAnyCapNeverEndTheServer) {
    if (!childCapsWork) GTEST_SKIP() << "no memory cap for a child process here (Wine enforces none)";
    for (std::string element : {"[0],", "[],", R"({"a":[1]},)"}) {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list","arguments":{"pad":[)";
        while (line.size() < (1 << 20) - 40) line += element;
        line += "0]}}}";
        for (uint64_t mib : {4, 8, 12, 16, 24}) {
            SCOPED_TRACE(element + " under " + std::to_string(mib) + " MiB");
            RunResult r = runCapped({"mcp"}, line + "\n" + rpc(2, "ping") + "\n", {.dataBytes = mib << 20});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(R"({"jsonrpc":"2.0","id":2,"result":{}})"), std::string::npos) << r.out.substr(0, 300);
        }
    }
}

// A line past the bound is answered unread: 5,000,000 empty arrays would take some
// 240 MB read, more than the cap.
TEST(MCPProcess, AnOverlongLineIsAnsweredWithoutBeingRead) {
    if (!childCapsWork) GTEST_SKIP() << "no memory cap for a child process here (Wine enforces none)";
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[)";
    line.reserve(15 << 20);
    for (int i = 0; i < 5'000'000; ++i) line += "[],";
    line += "[]]}}";
    RunResult r = runCapped({"mcp"}, line + "\n" + rpc(2, "ping") + "\n", {.addressBytes = uint64_t(300) << 20});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rpcError("null", -32700, "invalid JSON: message longer than 1048576 bytes") + "\n" +
                         R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");
}

TEST_F(MCPProtocol, ArgumentsAreCheckedBeforeAnythingElse) {
    MCPSession session(newMCPServer());
    // Shared start of the schema errors. It is a raw string with the quotes already escaped, as
    // toolError expects.
    const std::string v = R"(validating \"arguments\": )";
    // The cases show the order of the checks: first the schema, then the values such as an empty
    // path or a tier without its password, and last the login. A case that ends in "not logged in"
    // has therefore passed the argument checks; that is how the limit 3.0 is shown to count as an
    // integer while 2.5 does not.
    runExchanges(session, {
        {"upload without arguments", rpc(1, "tools/call", {{"name", "upload"}}), toolError(1, v + R"(/: missing required property \"path\")")},
        {"upload with empty path", toolCall(1, "upload", {{"path", ""}}), toolError(1, "path is required")},
        {"property names match exactly", toolCall(1, "upload", {{"Path", "a.mp4"}}), toolError(1, v + R"(/: missing required property \"path\")")},
        {"no other properties", toolCall(1, "show", {{"id", "x"}, {"extra", 1}}), toolError(1, v + R"(/: unexpected property \"extra\")")},
        {"other letter case is another property", toolCall(1, "list", {{"Limit", 3}}), toolError(1, v + R"(/: unexpected property \"Limit\")")},
        {"show with empty id", toolCall(1, "show", {{"id", ""}}), toolError(1, "id is required")},
        {"show without id", toolCall(1, "show", Value::object()), toolError(1, v + R"(/: missing required property \"id\")")},
        {"limit with a fraction", toolCall(1, "list", {{"limit", 2.5}}), toolError(1, v + "/limit: got number 2.5, want integer")},
        {"limit as text", toolCall(1, "list", {{"limit", "3"}}), toolError(1, v + "/limit: got string, want integer")},
        {"only lists take null", toolCall(1, "upload", {{"path", "a.mp4"}, {"title", nullptr}}), toolError(1, v + "/title: got null, want string")},
        {"tags hold strings", toolCall(1, "upload", {{"path", "a.mp4"}, {"tags", {"a", 1}}}), toolError(1, v + "/tags/1: got number 1, want string")},
        {"arguments not an object", toolCall(1, "list", "x"), toolError(1, v + "/: got string, want object")},
        {"password tier without password", toolCall(1, "upload", {{"path", "a.mp4"}, {"privacy", "password"}}), toolError(1, "--privacy password requires --password")},
        {"unknown tier", toolCall(1, "upload", {{"path", "a.mp4"}, {"privacy", "Public"}}), toolError(1, R"(invalid --privacy \"Public\" (want public | unlisted | password | private))")},
        {"no login", toolCall(1, "list", Value::object()), toolError(1, "not logged in — run `reelbox login` first")},
        {"no login, with a limit", toolCall(1, "list", {{"limit", 3.0}}), toolError(1, "not logged in — run `reelbox login` first")},
    });
    EXPECT_TRUE(session.close());
}

// What an agent reads back as a tool's result never holds a proxy's password.
TEST_F(MCPProtocol, AProxyRefusalReachesTheAgentWithoutItsCredentials) {
    ScopedEnv token("REELBOX_TOKEN", "tok");
    ScopedEnv server("REELBOX_SERVER", "http://videos.example");
    ScopedEnv lower("http_proxy", nullptr), noProxy("NO_PROXY", nullptr), noProxyLower("no_proxy", nullptr);
    const std::string request = R"(GET \"http://videos.example/api/videos\": )";
    struct Case {
        std::string setting, cause;
    } cases[] = {
        {"ftp://alice:s3cret@proxy.corp:21", R"(proxy \"ftp://proxy.corp:21\": unsupported proxy scheme \"ftp\")"},
        {"http://alice:s3cretPW@127.0.0.1:99999", R"(proxy \"http://127.0.0.1:99999\": invalid port \"99999\")"},
    };
    MCPSession session(newMCPServer());
    int id = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.setting);
        ScopedEnv proxy("HTTP_PROXY", tc.setting.c_str());
        std::string answer = session.exchange(toolCall(++id, "list", Value::object()));
        EXPECT_EQ(answer, toolError(id, request + tc.cause));
        EXPECT_EQ(answer.find("s3cret"), std::string::npos);
    }
    EXPECT_TRUE(session.close());
}

// Gives each test a running service with two known videos, a token that it accepts and an empty
// config home. The tests drive the tools through an MCPSession and then look at the service for
// what really arrived.
class MCPTools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        // The address is known only once the service has started, which is why this variable is
        // set here and not with the other members. The trailing slash must not double up in the
        // request targets.
        serverEnv.emplace("REELBOX_SERVER", (svc.baseURL() + "/").c_str());
        // v2 is added first and has the later date, yet the list test expects v1 before it.
        svc.addVideo({.ID = "v2", .Title = "Second", .Privacy = "unlisted", .Status = "processing", .CreatedAt = "2026-01-03T00:00:00Z"});
        svc.addVideo({.ID = "v1", .Title = "Tom & Jerry <live>", .Description = "cartoon", .Privacy = "public",
                      .Status = "ready", .Duration = 12.5, .Tags = {"a"}, .Chapters = {{0, "Intro"}, {3, "Chase"}},
                      .ViewCount = 7, .URL = "https://reel.example/v/v1", .CreatedAt = "2026-01-02T03:04:05Z"});
        // Starts the request log empty, so the tests can compare it in full.
        svc.clearRequests();
    }

    // Gives the recorded requests as "METHOD target" in log order, with query and escapes as sent,
    // so one comparison covers their number, order and encoding.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // True once the service has seen a request with this method.
    bool waitForRequest(const std::string& method) {
        // Polls for at most about 10 seconds (2000 x 5 ms), then reports false so that the
        // caller's assertion fails instead of hanging.
        for (int i = 0; i < 2000; ++i) {
            for (const auto& r : svc.requests())
                if (r.method == method) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    refservice::Service svc{refservice::Options{.tokens = {"tok"}}};
    TempDir home;
    ScopedEnv homeEnv{"REELBOX_HOME", home.path().c_str()};
    ScopedEnv tokenEnv{"REELBOX_TOKEN", "tok"};
    // Optional because it can be built only after the service has an address.
    std::optional<ScopedEnv> serverEnv;
};

const std::string v1Sorted =
    R"({"chapters":[{"timestamp":0,"title":"Intro"},{"timestamp":3,"title":"Chase"}],"createdAt":"2026-01-02T03:04:05Z","description":"cartoon","duration":12.5,"id":"v1","privacy":"public","status":"ready","tags":["a"],"title":"Tom \u0026 Jerry \u003clive\u003e","url":"https://reel.example/v/v1","viewCount":7})";
// The fields that v2 leaves unset, such as the duration, tags and URL, are absent here rather than
// null or zero.
const std::string v2Sorted =
    R"({"createdAt":"2026-01-03T00:00:00Z","id":"v2","privacy":"unlisted","status":"processing","title":"Second"})";

// The text item holds the same JSON as the structured content, as a string.
std::string success(int id, const std::string& sortedJSON) {
    // Passing the JSON as a string makes compact quote and escape it once more: {"a":1} becomes
    // "{\"a\":1}" in the text item, and stays an object in the structured content.
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":)" +
           json::compact(sortedJSON) + R"(}],"structuredContent":)" + sortedJSON + "}}";
}

TEST_F(MCPTools, ListAndShowReturnTheServiceRecords) {
    MCPSession session(newMCPServer());
    runExchanges(session, {
        {"list", toolCall(1, "list", Value::object()), success(1, R"({"videos":[)" + v1Sorted + "," + v2Sorted + "]}")},
        {"show", toolCall(2, "show", {{"id", "v1"}}), success(2, R"({"video":)" + v1Sorted + "}")},
        {"show unknown", toolCall(3, "show", {{"id", "a/b c"}}), toolError(3, "/api/videos/a/b c: 404 not found")},
    });
    // The id "a/b c" must travel as one path segment, so its slash and space are escaped in the
    // request. The error text shows the same id unescaped.
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/videos", "GET /api/videos/v1", "GET /api/videos/a%2Fb%20c"}));
    for (const auto& r : svc.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

// A list whose result would pass 32 MiB is refused, with a word on what to do,
// and the server goes on; one that just fits goes out whole.
TEST_F(MCPTools, AListPastTheResultCapIsRefused) {
    const size_t cap = size_t(32) << 20;
    // Each video's text is the same but for its title, which pads the last one.
    auto element = [](size_t titleSize) {
        json::RecordWriter w({.sortKeys = true});
        w.write(Video{.Title = std::string(titleSize, 't')});
        return w.text();
    };
    const size_t videos = 30 * 1024, title = 1000, prefix = std::string(R"({"videos":[)").size();
    size_t text = prefix + videos * element(title).size() + (videos - 1) + 2;
    ASSERT_LT(text, cap);
    size_t lastTitle = title + (cap - text);
    std::string answer;
    svc.setResponder([&](const refservice::RecordedRequest&) { return refservice::Reply{.body = answer}; });
    MCPSession session(newMCPServer());
    for (size_t over : {0, 1}) {
        SCOPED_TRACE(over ? "one byte over the cap" : "at the cap");
        answer = "[";
        for (size_t i = 0; i + 1 < videos; ++i) answer += R"({"title":")" + std::string(title, 't') + R"("},)";
        answer += R"({"title":")" + std::string(lastTitle + over, 't') + R"("}])";
        Value resp = session.request(toolCall(int(over) + 1, "list", Value::object()));
        if (over) {
            EXPECT_EQ(resp["result"]["content"][0]["text"],
                      fmt::format("the list is larger than a result may be (32 MiB) after {} videos: pass a smaller limit", videos));
            EXPECT_TRUE(resp["result"]["isError"].get<bool>());
        } else {
            EXPECT_FALSE(resp["result"].contains("isError"));
            EXPECT_EQ(resp["result"]["content"][0]["text"].get_ref<const std::string&>().size(), cap);
            EXPECT_EQ(resp["result"]["structuredContent"]["videos"].size(), videos);
        }
    }
    EXPECT_EQ(session.exchange(rpc(9, "ping")), R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

// Under a memory cap, an answer too big to hold costs its call only: the call
// fails, and the server answers the next request.
TEST_F(MCPTools, AnAnswerTooBigForAMemoryCapFailsItsCallOnly) {
    if (!childCapsWork) GTEST_SKIP() << "no memory cap for a child process here (Wine enforces none)";
    std::string empties = "[{}";
    while (empties.size() < (16 << 20)) empties += ",{}";
    empties += "]";
    const std::string title = R"({"id":"a","title":")" + std::string(60'000'000, 't') + R"("})";
    svc.setResponder([&](const refservice::RecordedRequest& r) {
        return refservice::Reply{.body = r.target == "/api/videos" ? empties : title};
    });
    const struct {
        const char* name;
        std::string call;
        uint64_t addressKiB;
        std::string text;  // of the tool error
    } cases[] = {
        {"a list whose result would pass the cap", toolCall(1, "list", Value::object()), 250000,
         "the list is larger than a result may be (32 MiB) after"},
        {"a 60 MB title", toolCall(1, "show", {{"id", "a"}}), 100000, "std::bad_alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = runCapped({"mcp"}, c.call + "\n" + rpc(2, "ping") + "\n", {.addressBytes = c.addressKiB << 10},
                                R"("id":1,)");
        EXPECT_EQ(r.status, 0) << r.err;
        // The ping is answered while the call runs.
        const std::string pong = R"({"jsonrpc":"2.0","id":2,"result":{}})";
        ASSERT_TRUE(r.out.starts_with(pong + "\n")) << r.out.substr(0, 300);
        auto answer = json::parse(std::string_view(r.out).substr(pong.size() + 1));
        ASSERT_TRUE(answer) << r.out.substr(0, 300);
        EXPECT_EQ((*answer)["id"], 1);
        EXPECT_TRUE((*answer)["result"].value("isError", false)) << r.out.substr(0, 300);
        EXPECT_TRUE((*answer)["result"]["content"][0].value("text", "").starts_with(c.text)) << r.out.substr(0, 300);
    }
}

TEST_F(MCPTools, ListSendsOnlyAPositiveLimit) {
    MCPSession session(newMCPServer());
    int id = 0;
    // An absent limit, 0 and -3 lead to a request without a query; 3.0 is sent as the integer 3.
    for (const Value& args : {Value::object(), Value{{"limit", 0}}, Value{{"limit", -3}}, Value{{"limit", 3.0}}, Value{{"limit", 1}}}) {
        Value resp = session.request(toolCall(++id, "list", args));
        // A successful result leaves isError out altogether, so its presence alone means failure.
        EXPECT_FALSE(resp["result"].contains("isError")) << resp.dump();
    }
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/videos", "GET /api/videos", "GET /api/videos",
                                                   "GET /api/videos?limit=3", "GET /api/videos?limit=1"}));
}

TEST_F(MCPTools, ListPassesNullEmptyAndUnknownFieldsAsTheRecordsHaveThem) {
    // The responder captures this by reference. Changing it between calls is sound because
    // exchange has already returned the answer to the previous call.
    std::string listBody = "null";
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        if (r.target == "/api/videos") return refservice::Reply{.body = listBody};
        if (r.target == "/api/videos/odd")
            return refservice::Reply{.body = R"({"id":"odd","title":"t","privacy":"public","status":"ready","createdAt":"c","secret":"s","duration":2.0})"};
        // An empty result leaves the request to the service's normal handling.
        return std::nullopt;
    });
    MCPSession session(newMCPServer());
    EXPECT_EQ(session.exchange(toolCall(1, "list", Value::object())), success(1, R"({"videos":null})"));
    listBody = "[]";
    EXPECT_EQ(session.exchange(toolCall(2, "list", Value::object())), success(2, R"({"videos":[]})"));
    // The tool passes on the decoded record and not the body: the unknown "secret" is dropped, the
    // keys are sorted and 2.0 is written as 2.
    EXPECT_EQ(session.exchange(toolCall(3, "show", {{"id", "odd"}})),
              success(3, R"({"video":{"createdAt":"c","duration":2,"id":"odd","privacy":"public","status":"ready","title":"t"}})"));
}

TEST_F(MCPTools, CancellingACallAbortsItsRequest) {
    // The delay of 60 seconds is far longer than the waits below, so the call can end in time only
    // by being aborted.
    svc.inject({.method = "GET", .pathPrefix = "/api/videos", .reply = {.body = "[]", .delay = std::chrono::seconds(60)}});
    MCPSession session(newMCPServer());
    session.send(toolCall(1, "list", Value::object()));
    // Once the service has the request, the call is surely in flight; cancelling sooner might hit
    // it before it had sent anything.
    ASSERT_TRUE(waitForRequest("GET"));
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    // Answered while the first call is being cancelled, which shows that the connection keeps
    // serving other calls.
    EXPECT_EQ(session.exchange(toolCall(2, "show", {{"id", "v2"}})), success(2, R"({"video":)" + v2Sorted + "}"));
    // Closing waits for the cancelled call, which must not sit out the service's delay.
    auto closed = std::async(std::launch::async, [&] { return session.close(); });
    // Closing runs on another thread so that the test can put a limit on it.
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    // The only line is the answer to the second call; a cancelled call gets none, not even an
    // error.
    EXPECT_EQ(session.out.lines().size(), 1u) << session.out.raw();
}

TEST_F(MCPTools, UploadReturnsTheCompletedVideo) {
    std::string path = home.file("clip.mp4");
    ASSERT_TRUE(platform::writeFileAtomic(path, std::string(1000, 'x'), 0644));
    MCPSession session(newMCPServer());
    // A password without a privacy tier selects the password tier, and null tags count as no tags.
    std::string line = session.exchange(
        toolCall(1, "upload", {{"path", path}, {"title", "Cats & dogs"}, {"password", "pw"}, {"tags", nullptr}}));
    Value resp = Value::parse(line);
    Value out = resp["result"]["structuredContent"];
    ASSERT_TRUE(out.is_object()) << line;
    // The id is made by the service, so the stored video is looked up through the answer.
    std::optional<Video> stored = svc.video(out["id"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Privacy, "password");
    EXPECT_TRUE(stored->Tags.empty());
    EXPECT_EQ(*platform::readFile(*svc.uploadedFile(stored->ID)), std::string(1000, 'x'));
    // Built from the stored record, because the id, status and URL are the service's own. The
    // order is again alphabetical, and an empty URL is left out of the answer.
    std::string want = R"({"id":")" + stored->ID + R"(","status":")" + stored->Status + R"(","title":"Cats \u0026 dogs")";
    if (!stored->URL.empty()) want += R"(,"url":")" + stored->URL + R"(")";
    want += "}";
    EXPECT_EQ(line, success(1, want));
}

// A missing file is named once, by its absolute path; a directory as it was given.
TEST_F(MCPTools, UploadRefusesADirectoryOrMissingFileBeforeAnyRequest) {
    ScopedCwd inHome(home.path());  // relative paths resolve against it
    std::string missing = *platform::absPath("missing.mp4");
    struct Case {
        std::string path, want;
    };
    std::vector<Case> cases = {
        {home.path(), home.path() + " is a directory, not a file"},
        {".", ". is a directory, not a file"},
        {home.file("missing.mp4"), "stat " + missing + ": " + thisSystem.notFound},
        {"missing.mp4", "stat " + missing + ": " + thisSystem.notFound},
        {nullDevice, std::string(nullDevice) + " is not a regular file"},
    };
    // A FIFO would hold the call, deaf to cancellation, past the end of its input.
    if (makeFifo(home.file("clip.fifo"))) cases.push_back({"clip.fifo", "clip.fifo is not a regular file"});
    MCPSession session(newMCPServer());
    for (const auto& c : cases) {
        EXPECT_EQ(session.exchange(toolCall(1, "upload", {{"path", c.path}})), toolError(1, escapedPath(c.want)));
    }
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(home.file("uploads"))) << "state was kept for a directory";
}

TEST_F(MCPTools, CancellingAnUploadStopsWithoutRetrying) {
    std::atomic<int> sleeps = 0;
    Context counted = Context::background().with(UploadTimers{.retrySleep = [&](const Context&, std::chrono::milliseconds) { ++sleeps; }});
    std::string path = home.file("clip.mp4");
    ASSERT_TRUE(platform::writeFileAtomic(path, std::string(1000, 'x'), 0644));
    svc.inject({.method = "PUT", .pathPrefix = "/api/uploads/", .reply = {.status = 503, .delay = std::chrono::seconds(60)}, .times = -1});
    MCPSession session(newMCPServer(), counted);
    session.send(toolCall(1, "upload", {{"path", path}}));
    ASSERT_TRUE(waitForRequest("PUT"));
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    auto closed = std::async(std::launch::async, [&] { return session.close(); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(session.out.raw(), "");
}

// Two agents' calls for one file make one video: the later call ends with the video
// the earlier one made, and nothing is left in the uploads folder.
TEST_F(MCPTools, ConcurrentUploadsOfOneFileMakeOneVideo) {
    std::string path = home.file("clip.mp4");
    std::string bytes(20000, 'y');
    ASSERT_TRUE(platform::writeFileAtomic(path, bytes, 0644));
    svc.setResponder([](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        // Holding each chunk back for 300 ms keeps the first upload unfinished long enough for the
        // second call to meet it.
        if (r.method == "PUT") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::nullopt;
    });
    MCPSession session(newMCPServer());
    session.send(toolCall(1, "upload", {{"path", path}}));
    // The second call comes while the first one's chunk is on its way.
    ASSERT_TRUE(waitForRequest("PUT"));
    session.send(toolCall(2, "upload", {{"path", path}}));
    // A set keeps equal ids once, so a size of one means that both calls returned the same video.
    std::set<std::string> ids;
    // Answers are picked by id, as either call may be answered first.
    for (int id : {1, 2}) {
        Value out = session.response(id)["result"]["structuredContent"];
        ASSERT_TRUE(out.is_object()) << session.out.raw();
        ids.insert(out["id"].get<std::string>());
    }
    ASSERT_EQ(ids.size(), 1u) << "two videos of one file";
    EXPECT_EQ(svc.videos().size(), 3u) << "beside the two there before";
    int sessions = 0;
    // Adds one for each request that opens an upload session. Exactly one is expected, so the
    // second call must reuse the first one's work and not upload again.
    for (const auto& r : svc.requests()) sessions += r.method == "POST" && r.target == "/api/uploads";
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(*platform::readFile(*svc.uploadedFile(*ids.begin())), bytes);
    // The folder must exist but hold nothing, so the state kept during the upload is removed at
    // the end.
    EXPECT_TRUE(std::filesystem::is_empty(home.file("uploads")));
}

// Calls that each refresh the saved login at once must leave the newest refresh token saved.
TEST(MCPSavedLogin, ConcurrentCallsKeepTheRotatedLogin) {
    TempDir tmp;
    ScopedEnv homeEnv{"REELBOX_HOME", tmp.path().c_str()};
    ScopedEnv tokenEnv{"REELBOX_TOKEN", nullptr};
    ScopedEnv serverEnv{"REELBOX_SERVER", nullptr};
    ScopedEnv issuerEnv{"REELBOX_ISSUER", nullptr};
    ScopedEnv clientEnv{"REELBOX_CLIENT_ID", nullptr};
    ScopedEnv aspireEnv{"USE_ASPIRE", nullptr};
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(svc.start());
    FakeOIDC idp;
    // Written after the service has started, because the saved login includes its address.
    writeCredFor(idp, tmp.path(), svc.baseURL());
    idp.setRotate(true);  // a refresh token works once
    MCPSession session(newMCPServer());
    constexpr int calls = 6;
    // The calls are sent before any answer is read, so several can find the login in need of a
    // refresh at the same moment. With tokens that work once, a call reusing a spent one would
    // fail.
    for (int id = 1; id <= calls; ++id) session.send(toolCall(id, "list", Value::object()));
    for (int id = 1; id <= calls; ++id) {
        Value resp = session.response(id);
        EXPECT_FALSE(resp["result"].contains("isError")) << resp.dump();
    }
    // Read back from the saved login: had an older refresh overwritten a newer one, the saved
    // token would be spent and the next run would have to sign in again.
    EXPECT_EQ(loadCred()->RefreshToken, idp.lastRefreshToken());
}

}  // namespace
