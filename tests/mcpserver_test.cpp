// The MCP protocol layer with test tools: concurrency, cancellation, result
// formatting and stream failures.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "mcpserver.hpp"
#include "support/mcp_session.hpp"

namespace {

using json::Value;
using namespace std::chrono_literals;

// Each field is optional on input: omitEmpty keeps it out of the schema's required list. A call
// with {} therefore reaches its handler, which sees an empty Text and zeros.
struct echoIn {
    std::string Text;
    int64_t N = 0;
    double F = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("text", &echoIn::Text, json::omitEmpty, "echoed"),
                          json::field("n", &echoIn::N, json::omitEmpty), json::field("f", &echoIn::F, json::omitEmpty)};
    }
};

// Field order differs from byte order on purpose.
struct echoOut {
    std::string Text;
    int64_t N = 0;
    double F = 0;

    static constexpr auto jsonFields() {
        // text and n carry no omitEmpty, so the schema requires them and they are written even
        // when empty or zero, while f drops out at 0. The "broken" tool below depends on n being
        // required.
        return std::tuple{json::field("text", &echoOut::Text), json::field("n", &echoOut::N),
                          json::field("f", &echoOut::F, json::omitEmpty)};
    }
};

// Lets a test hold tool calls until they are cancelled, and see how many are running.
struct Gate {
    // Guards both counters. A handler changes them only with mu held and then notifies cv, so a
    // waiting test can't miss a change.
    std::mutex mu;
    std::condition_variable cv;
    // Counts the "hold" calls that have started. It is never lowered, so waitRunning(n) stays true
    // once n calls have got in.
    int running = 0;
    int cancelled = 0;

    // The condition is checked before the first wait, so a call that started earlier still counts.
    // After 10 s the result is false, and the test fails instead of hanging.
    bool waitRunning(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return running >= n; });
    }
    bool waitCancelled(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return cancelled >= n; });
    }
};

// The "hold" handler keeps a reference to gate, so the gate must outlive the server. The tests
// declare the gate first, which makes it the last to be destroyed.
mcp::Server testServer(Gate& gate) {
    mcp::Server s({.name = "test", .version = "1"});
    s.addTool<echoIn, echoOut>("echo", "echoes", [](const Context&, const echoIn& in) -> Result<echoOut> {
        // The & in the message shows that error text is escaped in the JSON line like any other
        // string.
        if (in.Text == "fail") return failf("tool says no & stops");
        return echoOut{.Text = in.Text, .N = in.N, .F = in.F};
    });
    // Runs until cancelled; with "meet" it ends instead once two calls run together.
    s.addTool<echoIn, echoOut>("hold", "holds", [&gate](const Context& ctx, const echoIn& in) -> Result<echoOut> {
        {
            // The lock must be released before the long sleep below. Held through it, it would
            // keep a second call from entering and a test from reading the counters.
            std::unique_lock lock(gate.mu);
            ++gate.running;
            gate.cv.notify_all();
            if (in.Text == "meet") {
                // The first call waits here with running at 1, and wait_for gives up the mutex
                // meanwhile. The second call raises it to 2 and wakes the first, so both answer
                // "met". A server running calls one after another would get "ran alone" after 10
                // s.
                if (!gate.cv.wait_for(lock, 10s, [&] { return gate.running >= 2; })) return failf("ran alone");
                return echoOut{.Text = "met"};
            }
        }
        // A false result means the sleep was cut short by cancellation. Only that raises
        // cancelled, so a call that slept its full 30 s isn't counted.
        bool slept = ctx.sleepFor(30s);
        std::lock_guard lock(gate.mu);
        if (!slept) ++gate.cancelled;
        gate.cv.notify_all();
        return failf("held");
    });
    // Registered in the untyped form, whose handler returns a bare Value. The typed form would
    // build the answer from an echoOut and could not produce a text of 5 or leave n out.
    s.addTool(mcp::Tool{
        .name = "broken",
        .description = "answers outside its schema",
        .inputSchema = json::schema<echoIn>(),
        .outputSchema = json::schema<echoOut>(),
        .call = [](const Context&, const Value&) -> Result<Value> { return Value{{"text", 5}}; },
    });
    return s;
}

// Compares whole output lines byte for byte. The handler's output appears twice: as a JSON string
// inside "text", where quotes and backslashes are escaped once more, and as plain JSON in
// structuredContent.
TEST(MCPServer, ResultsAreCompactSortedEscapedAndShortest) {
    Gate gate;
    MCPSession session(testServer(gate));
    struct Case {
        std::string name;
        Value arguments;
        std::string want;
    };
    // Numbers for n meet two checks. 3.0 is whole, passes the schema and comes out as 3; 2.5 is
    // stopped by the schema; 1e300 is whole too, so it passes the schema and fails only when it
    // must fit an int64.
    const std::vector<Case> cases = {
        {"sorted keys, escapes, shortest float", {{"text", "a&b<c>"}, {"f", 12.5}, {"n", 7}},
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"f\":12.5,\"n\":7,\"text\":\"a\\u0026b\\u003cc\\u003e\"}"}],"structuredContent":{"f":12.5,"n":7,"text":"a\u0026b\u003cc\u003e"}}})"},
        {"whole float counts as integer", {{"n", 3.0}},
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"n\":3,\"text\":\"\"}"}],"structuredContent":{"n":3,"text":""}}})"},
        {"fraction is no integer", {{"n", 2.5}},
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"validating \"arguments\": /n: got number 2.5, want integer"}],"isError":true}})"},
        {"whole number too big for the field", {{"n", 1e300}},
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"json: cannot unmarshal number 1e+300 into field \"n\" of type int64"}],"isError":true}})"},
        {"handler error passes unchanged", {{"text", "fail"}},
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"tool says no \u0026 stops"}],"isError":true}})"},
        {"arguments must be an object", Value::array({1}),
         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"validating \"arguments\": /: got array, want object"}],"isError":true}})"},
    };
    // The cases share one session and reuse id 1, which works because each call is answered before
    // the next is sent.
    for (const auto& c : cases) {
        EXPECT_EQ(session.exchange(toolCall(1, "echo", c.arguments)), c.want) << c.name;
    }
    EXPECT_TRUE(session.close());
}

// A handler's own failure comes back as a result with isError. Output that breaks the declared
// schema becomes a JSON-RPC error object instead, with code -32603 and no result.
TEST(MCPServer, OutputThatBreaksItsSchemaIsAProtocolError) {
    Gate gate;
    MCPSession session(testServer(gate));
    EXPECT_EQ(session.exchange(toolCall(4, "broken", Value::object())),
              R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"validating tool output: /: missing required property \"n\""}})");
}

TEST(MCPServer, CallsRunConcurrentlyAndPingAnswersMeanwhile) {
    Gate gate;
    MCPSession session(testServer(gate));
    session.send(toolCall(1, "hold", {{"text", "meet"}}));
    // Without this wait the ping could be answered before the first call had even started, and
    // would prove nothing about answering during a call.
    ASSERT_TRUE(gate.waitRunning(1));
    EXPECT_EQ(session.request(rpc(2, "ping"))["result"], Value::object());
    // This second call is what releases the first. Their answers may come in either order, so each
    // is picked out by its id.
    Value second = session.request(toolCall(3, "hold", {{"text", "meet"}}));
    Value first = session.response(1);
    EXPECT_EQ(second["result"]["structuredContent"]["text"], "met") << second.dump();
    EXPECT_EQ(first["result"]["structuredContent"]["text"], "met") << first.dump();
}

TEST(MCPServer, CancelledCallStopsAndGetsNoAnswer) {
    Gate gate;
    MCPSession session(testServer(gate));
    session.send(toolCall(7, "hold", Value::object()));
    ASSERT_TRUE(gate.waitRunning(1));
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
    // Waits until the handler itself has seen the cancellation, so the ping below is sent when the
    // call is already on its way out.
    ASSERT_TRUE(gate.waitCancelled(1));
    EXPECT_EQ(session.exchange(rpc(8, "ping")), R"({"jsonrpc":"2.0","id":8,"result":{}})");
    EXPECT_TRUE(session.close());
    // The ping's answer must be the only line written. A reply to call 7, even an error, would
    // make it two.
    EXPECT_EQ(session.out.lines().size(), 1u) << session.out.raw();
}

// A cancellation that finds nothing in flight (late, or for an id never used) leaves
// nothing behind: a later call may use the id.
TEST(MCPServer, CancellationOfNoCallInFlightChangesNothing) {
    Gate gate;
    MCPSession session(testServer(gate));
    struct Case {
        const char* name;
        int id;
    } cases[] = {{"an id never used", 9}, {"a call already answered", 10}};
    EXPECT_EQ(session.request(toolCall(10, "echo", {{"text", "first"}}))["result"]["structuredContent"]["text"], "first");
    // Id 9 is cancelled before its first use, id 10 after its answer. A server that remembered
    // either cancellation would apply it to the echo call that follows with the same id.
    for (const auto& c : cases) {
        session.send(json::compact({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", c.id}}}}));
        std::string answer = session.exchange(toolCall(c.id, "echo", {{"text", "again"}}));
        // n was not sent, yet it appears as 0 because echoOut always writes it.
        EXPECT_NE(answer.find(R"("structuredContent":{"n":0,"text":"again"})"), std::string::npos) << c.name << ": " << answer;
    }
}

TEST(MCPServer, EndOfInputCancelsCallsInFlightAndSucceeds) {
    Gate gate;
    MCPSession session(testServer(gate));
    session.send(toolCall(1, "hold", Value::object()));
    session.send(toolCall(2, "hold", Value::object()));
    // Both handlers must be inside "hold" before the input ends, or the count of 2 below would
    // depend on timing.
    ASSERT_TRUE(gate.waitRunning(2));
    EXPECT_TRUE(session.close());
    // Read without the mutex: the test counts on close() returning only once both handlers are
    // done.
    EXPECT_EQ(gate.cancelled, 2);
    EXPECT_EQ(session.out.raw(), "");
}

// Hands each write on in small pieces, yielding between them, so unguarded
// concurrent writes would mix their bytes.
class TricklingWriter : public LineWriter {
public:
    // An echo answer with 20000 characters of text holds them twice, so it is over 40000 bytes
    // long. Handed over in one write, it goes out in at least 79 pieces, each followed by a chance
    // for another thread to cut in.
    void write(std::string_view s) override {
        while (!s.empty()) {
            size_t n = std::min<size_t>(s.size(), 512);
            LineWriter::write(s.substr(0, n));
            s.remove_prefix(n);
            std::this_thread::yield();
        }
    }
};

// The default differs from the "hi" the test serves with, so an answer of "hi" can only have come
// through the served context.
struct Greeting {
    std::string text = "hello";
};

// Each call runs with the settings the server was served with, and a cancellation of
// its own: ending the calls at the end of the input leaves the served context alone.
TEST(MCPServer, CallsCarryTheSettingsServedWith) {
    mcp::Server server({.name = "test", .version = "1"});
    server.addTool<echoIn, echoOut>("greet", "greets", [](const Context& ctx, const echoIn&) -> Result<echoOut> {
        return echoOut{.Text = ctx.get<Greeting>().text};
    });
    server.addTool<echoIn, echoOut>("hold", "holds", [](const Context& ctx, const echoIn&) -> Result<echoOut> {
        ctx.sleepFor(30s);
        return failf("held");
    });
    Context served = Context::background().with(Greeting{"hi"});
    MCPSession session(std::move(server), served);
    Value answer = session.request(toolCall(1, "greet", Value::object()));
    EXPECT_EQ(answer["result"]["structuredContent"]["text"], "hi") << answer.dump();
    session.send(toolCall(2, "hold", Value::object()));
    // The "hold" call would sleep for 30 s. Closing the session ends it early by cancelling that
    // call's own context, and the check below shows that the cancellation does not climb to the
    // parent.
    EXPECT_TRUE(session.close());
    EXPECT_FALSE(served.cancelled());
}

TEST(MCPServer, ConcurrentResponsesAreWrittenWholeOneLineEach) {
    Gate gate;
    mcp::Server server = testServer(gate);
    std::string input;
    const int calls = 16;
    for (int i = 1; i <= calls; ++i) input += toolCall(i, "echo", {{"text", std::string(20000, 'a' + i % 26)}}) + "\n";
    // The input ends only after every answer is out, so no call is cancelled.
    PipeReader in;
    TricklingWriter out;
    // serve() blocks the test's thread, so another one has to feed it. out.line(calls - 1) waits
    // for the sixteenth line, index 15, before the input is closed.
    std::thread feeder([&] {
        in.send(input);
        out.line(calls - 1);
        in.close();
    });
    EXPECT_TRUE(server.serve(Context::background(), in, out));
    feeder.join();
    // Answers may come in any order. Sixteen different ids show that each call got its answer, and
    // parsing each line shows that no two were mixed.
    std::set<int64_t> ids;
    for (const auto& line : out.lines()) {
        auto msg = json::parse(line);
        ASSERT_TRUE(msg) << line.substr(0, 200);
        ids.insert((*msg)["id"].get<int64_t>());
        EXPECT_EQ((*msg)["result"]["structuredContent"]["text"].get<std::string>().size(), 20000u);
    }
    EXPECT_EQ(ids.size(), size_t(calls));
}

// Throws at its first write, as a writer out of memory would, then writes.
class ThrowingOnceWriter : public LineWriter {
public:
    void write(std::string_view s) override {
        // exchange sets the flag and returns its old value in one step, so exactly one write
        // throws even if two threads arrive together.
        if (!thrown_.exchange(true)) throw std::runtime_error("no room to write");
        LineWriter::write(s);
    }

private:
    std::atomic<bool> thrown_{false};
};

// An exception while a request is answered is answered in its place, with the
// request's id, whether the reading loop or a call's worker answers; the next
// request is served as usual.
TEST(MCPServer, AnExceptionWhileAnsweringIsAnsweredWithTheRequestsID) {
    Gate gate;
    const struct {
        const char* name;
        std::string request;
    } cases[] = {{"ping, answered as it is read", rpc(1, "ping")},
                 {"tool call, answered by its worker", toolCall(1, "echo", {{"text", "x"}})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh writer, since one throws only once. The server is rebuilt with
        // it, so neither case starts from what the other left.
        mcp::Server server = testServer(gate);
        PipeReader in;
        ThrowingOnceWriter out;
        std::thread serving([&] { EXPECT_TRUE(server.serve(Context::background(), in, out)); });
        in.send(c.request + "\n");
        EXPECT_EQ(out.line(0), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"internal error: no room to write"}})");
        in.send(rpc(2, "ping") + "\n");
        EXPECT_EQ(out.line(1), R"({"jsonrpc":"2.0","id":2,"result":{}})");
        in.close();
        serving.join();
    }
}

class FailingReader : public Reader {
public:
    // Returning 0 looks just like the normal end of input. Only failure() tells the two apart, so
    // the server has to ask for it after the last read.
    size_t read(char*, size_t) override { return 0; }
    std::string failure() const override { return "input/output error"; }
};

class FailingWriter : public Writer {
public:
    // The write itself reports nothing; the error shows only through failure().
    void write(std::string_view) override {}
    std::string failure() const override { return "broken pipe"; }
};

TEST(MCPServer, StreamFailuresEndServingWithAnError) {
    Gate gate;
    mcp::Server server = testServer(gate);
    FailingReader badIn;
    StringWriter out;
    auto st = server.serve(Context::background(), badIn, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "reading input: input/output error");

    StringReader in(rpc(1, "ping") + "\n" + rpc(2, "ping") + "\n");
    FailingWriter badOut;
    // The same server object is served a second time, now with good input and a failing output.
    st = server.serve(Context::background(), in, badOut);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "writing output: broken pipe");
}

}  // namespace
