/*
 * Serves MCP over a byte stream, one JSON-RPC message per line. The serving thread cuts the input
 * into lines, parses each and answers simple requests itself, while a tools/call gets its own
 * thread, so a slow tool holds up neither a ping nor a cancellation. A call in flight has an entry
 * in calls; a cancellation marks it, and the worker looks there before it answers. mu guards calls
 * and threads, writeMu the output; where both are held, mu is taken first. When reading ends,
 * leftover calls are cancelled and their threads joined before serve returns.
 */
#include "mcpserver.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>

#include "jsonschema.hpp"
#include "textfmt.hpp"

namespace mcp {

namespace {

using json::Value;

// JSON-RPC error codes.
constexpr int parseError = -32700;
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;
constexpr int internalError = -32603;

// A longer line is dropped unread rather than held in memory.
constexpr size_t maxMessageSize = size_t(16) << 20;

constexpr std::array<std::string_view, 4> knownVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::array<std::string_view, 8> logLevels = {"debug",    "info",  "notice", "warning",
                                                       "error",    "critical", "alert", "emergency"};

// A failure of the protocol, sent as the message's error member; a tool's own failure travels
// inside a result instead (toolErrorResult).
struct RpcError {
    int code;
    std::string message;
};

Value errorMessage(const Value& id, const RpcError& err) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", err.code}, {"message", err.message}}}};
}

Value resultMessage(const Value& id, Value result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Value textContent(std::string text) { return Value::array({{{"type", "text"}, {"text", std::move(text)}}}); }

Value toolErrorResult(std::string message) {
    return {{"content", textContent(std::move(message))}, {"isError", true}};
}

// Both 7 and "7" pass and stay different ids; null and 1.5 are refused.
bool validID(const Value& id) { return id.is_string() || id.is_number_integer(); }

// The result of one tool call, or a protocol error when the output breaks its schema.
std::expected<Value, RpcError> runTool(const Tool& tool, const Context& ctx, Value arguments) {
    // Bad arguments come back as a failed tool result, so the caller can read what was wrong and
    // call again; the tool is not run.
    if (auto st = jsonschema::validate(tool.inputSchema, arguments); !st)
        return toolErrorResult("validating \"arguments\": " + st.error().message);
    jsonschema::normalizeIntegers(tool.inputSchema, arguments);
    std::string text;  // keys in byte order
    // callText gives finished JSON text, which is not checked against outputSchema here; call
    // gives a Value, which is checked and then written out.
    if (tool.callText) {
        auto out = tool.callText(ctx, arguments);
        if (!out) return toolErrorResult(out.error().message);
        text = std::move(*out);
    } else {
        auto out = tool.call(ctx, arguments);
        if (!out) return toolErrorResult(out.error().message);
        if (auto st = jsonschema::validate(tool.outputSchema, *out); !st)
            return std::unexpected(RpcError{internalError, "validating tool output: " + st.error().message});
        text = json::write(*out, {.sortKeys = true});
    }
    // The structured copy is the same text, written into the message as it is.
    Value structured = Value::binary(Value::binary_t::container_type(text.begin(), text.end()));
    // structured already holds its own copy of the text, so the original can be moved away here.
    return Value{{"content", textContent(std::move(text))}, {"structuredContent", std::move(structured)}};
}

}  // namespace

// "2025-03-26" comes back unchanged; a version not in knownVersions gets the latest one, and the
// client decides whether to go on.
std::string negotiateProtocolVersion(const std::string& requested) {
    bool known = std::find(knownVersions.begin(), knownVersions.end(), requested) != knownVersions.end();
    return known ? requested : std::string(latestProtocolVersion);
}

// One connection: the reading loop, the calls in flight and the serialised writer.
struct Server::Session {
    // The server and both streams belong to serve's caller and must outlive the session.
    const Server& server;
    Reader& in;
    Writer& out;

    std::mutex writeMu;
    std::string writeFailure;  // guarded by writeMu

    struct Call {
        Context ctx;
        bool answered = true;  // false once cancelled: nobody waits for the answer
    };
    // Guards calls, workers, finished and nextWorker, which the serving thread shares with the
    // workers.
    std::mutex mu;
    std::map<std::string, Call> calls;  // in flight, by the id's JSON text
    // A thread stays here until it is moved out and joined: destroying a std::thread that is still
    // joinable ends the process.
    std::map<uint64_t, std::thread> workers;
    std::vector<uint64_t> finished;  // workers whose thread may be joined
    // Workers are not numbered by request id, since a client may reuse an id while the old thread
    // still waits to be joined.
    uint64_t nextWorker = 0;

    Session(const Server& s, Reader& r, Writer& w) : server(s), in(r), out(w) {}

    Status run();
    void send(const Value& msg);
    std::string failedWrite();
    void handleLine(std::string_view line);
    void dispatchLine(std::string_view line, Value& replyID);
    void handleNotification(const std::string& method, const Value& params);
    void handleRequest(const Value& id, const std::string& method, const Value& params);
    Value initialize(const Value& params) const;
    Value listTools() const;
    void startCall(const Value& id, const Value& params);
    void finishCall(const std::string& key, const Value& msg);
    void joinFinished();
    void cancelAll();
    void joinAll();
};

// The text is built before the lock is taken, and written whole under it, so lines from different
// threads never mix. After the first failure, later messages are dropped.
void Server::Session::send(const Value& msg) {
    std::string line = json::compact(msg);
    line += '\n';
    std::lock_guard lock(writeMu);
    if (!writeFailure.empty()) return;
    out.write(line);
    writeFailure = out.failure();
}

std::string Server::Session::failedWrite() {
    std::lock_guard lock(writeMu);
    return writeFailure;
}

// buf carries an unfinished line from one read to the next: after the chunks "ab" and "c\nd",
// "abc" has been handled and "d" is waiting.
Status Server::Session::run() {
    std::string buf;
    bool oversized = false;  // dropping the rest of a line that is too long
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        size_t n = in.read(chunk.data(), chunk.size());
        joinFinished();
        if (n == 0) break;
        std::string_view data(chunk.data(), n);
        while (!data.empty()) {
            size_t nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            if (!oversized) buf.append(piece);
            // Checked after each piece, so buf passes the limit by one chunk at most.
            if (!oversized && buf.size() > maxMessageSize) {
                oversized = true;
                buf.clear();
            }
            if (nl == std::string_view::npos) break;
            data.remove_prefix(nl + 1);
            // The error goes out once the long line ends, with a null id as the line was never
            // parsed. The next line is read normally.
            if (oversized) {
                send(errorMessage(nullptr, {parseError, fmt::format("invalid JSON: message longer than {} bytes", maxMessageSize)}));
                oversized = false;
            } else {
                handleLine(buf);
            }
            buf.clear();
        }
        // A worker may have met the failure, so it is looked for after every read.
        if (std::string f = failedWrite(); !f.empty()) break;
    }
    std::string readFailure = in.failure();
    // After a read failure the rest may be half a message, so it is not handled.
    if (readFailure.empty() && failedWrite().empty() && !oversized) handleLine(buf);  // a last line without newline
    // Must come before joinAll, which waits for every tool to return, however long an uncancelled
    // one would take.
    cancelAll();
    joinAll();
    if (std::string f = failedWrite(); !f.empty()) return failf("writing output: {}", f);
    if (!readFailure.empty()) return failf("reading input: {}", readFailure);
    return {};
}

// A failure inside one message (out of memory reading a huge line) costs that
// message only: it is answered, and serving goes on.
void Server::Session::handleLine(std::string_view line) {
    Value replyID;  // null until the message's id is known
    try {
        // replyID is filled in by reference, so it survives an exception and the error can still
        // name the request.
        dispatchLine(line, replyID);
    } catch (const std::exception& e) {
        send(errorMessage(replyID, {internalError, std::string("internal error: ") + e.what()}));
    }
}

void Server::Session::dispatchLine(std::string_view line, Value& replyID) {
    line = trimSpace(line);
    if (line.empty()) return;
    auto parsed = json::parse(line);
    if (!parsed) return send(errorMessage(nullptr, {parseError, "invalid JSON: " + parsed.error().message}));
    const Value& msg = *parsed;
    if (msg.is_array()) return send(errorMessage(nullptr, {invalidRequest, "invalid request: batches are not supported"}));
    if (!msg.is_object()) return send(errorMessage(nullptr, {invalidRequest, "invalid request: not an object"}));
    auto method = msg.find("method");
    // Has to stand before the checks below, which would answer a reply with an error.
    if (method == msg.end() && (msg.contains("result") || msg.contains("error"))) return;  // a reply; we ask nothing
    auto id = msg.find("id");
    if (id != msg.end() && validID(*id)) replyID = *id;
    if (msg.value("jsonrpc", Value()) != "2.0")
        return send(errorMessage(replyID, {invalidRequest, "invalid request: jsonrpc must be \"2.0\""}));
    if (method == msg.end() || !method->is_string())
        return send(errorMessage(replyID, {invalidRequest, "invalid request: method must be a string"}));
    if (id != msg.end() && !validID(*id))
        return send(errorMessage(nullptr, {invalidRequest, "invalid request: id must be a string or an integer"}));
    // Missing params count as {}; an explicit null stays null, which a request is refused for.
    Value params = msg.value("params", Value::object());
    // Notifications branch off before the params check, as they get no answer even when params are
    // malformed.
    if (id == msg.end()) return handleNotification(method->get<std::string>(), params);
    if (!params.is_object()) return send(errorMessage(replyID, {invalidParams, "invalid params: not an object"}));
    handleRequest(*id, method->get<std::string>(), params);
}

void Server::Session::handleNotification(const std::string& method, const Value& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    std::lock_guard lock(mu);
    // Looked up by JSON text, as startCall stores it: requestId 7 does not cancel the call "7". An
    // id not found is ignored, as its call may have finished already.
    if (auto it = calls.find(json::compact(*id)); it != calls.end()) {
        it->second.answered = false;
        it->second.ctx.cancel();
    }
}

void Server::Session::handleRequest(const Value& id, const std::string& method, const Value& params) {
    if (method == "initialize") return send(resultMessage(id, initialize(params)));
    if (method == "ping") return send(resultMessage(id, Value::object()));
    if (method == "tools/list") return send(resultMessage(id, listTools()));
    if (method == "tools/call") return startCall(id, params);
    if (method == "logging/setLevel") {
        Value level = params.value("level", Value());
        // The type is tested first because get throws on a value that is not a string.
        if (!level.is_string() || std::find(logLevels.begin(), logLevels.end(), level.get<std::string>()) == logLevels.end())
            return send(errorMessage(id, {invalidParams, "invalid params: unknown log level " + json::compact(level)}));
        return send(resultMessage(id, Value::object()));
    }
    send(errorMessage(id, {methodNotFound, "method not found: " + quote(method)}));
}

Value Server::Session::initialize(const Value& params) const {
    Value requested = params.value("protocolVersion", Value());
    return {
        {"protocolVersion", negotiateProtocolVersion(requested.is_string() ? requested.get<std::string>() : "")},
        {"capabilities", {{"logging", Value::object()}, {"tools", {{"listChanged", true}}}}},
        {"serverInfo", {{"name", server.impl_.name}, {"version", server.impl_.version}}},
    };
}

Value Server::Session::listTools() const {
    Value tools = Value::array();
    for (const Tool& t : server.tools_) {
        tools.push_back({{"name", t.name},
                         {"description", t.description},
                         {"inputSchema", t.inputSchema},
                         {"outputSchema", t.outputSchema}});
    }
    return {{"tools", std::move(tools)}};
}

void Server::Session::startCall(const Value& id, const Value& params) {
    Value nameValue = params.value("name", Value());
    if (!nameValue.is_string()) return send(errorMessage(id, {invalidParams, "invalid params: tool name must be a string"}));
    const std::string& name = nameValue.get_ref<const std::string&>();
    auto tool = std::find_if(server.tools_.begin(), server.tools_.end(), [&](const Tool& t) { return t.name == name; });
    if (tool == server.tools_.end()) return send(errorMessage(id, {invalidParams, "unknown tool " + quote(name)}));
    Value arguments = params.value("arguments", Value());
    if (arguments.is_null()) arguments = Value::object();

    std::string key = json::compact(id);
    // Held until the thread is in workers. The worker needs mu to finish, so it cannot appear in
    // finished before joinFinished can find its entry with at.
    std::lock_guard lock(mu);
    if (calls.contains(key)) return send(errorMessage(id, {invalidRequest, "invalid request: id " + key + " is already in use"}));
    // Creates the entry that finishCall later expects to find.
    Context ctx = calls[key].ctx;
    uint64_t worker = nextWorker++;
    try {
        // The worker has its own copies of the call's data, but tool points into server.tools_, so
        // addTool must not run while a connection is served.
        workers.emplace(worker, std::thread([this, &tool = *tool, ctx, id, key, arguments = std::move(arguments), worker] {
            Value msg;
            try {
                auto result = runTool(tool, ctx, arguments);
                msg = result ? resultMessage(id, std::move(*result)) : errorMessage(id, result.error());
            } catch (const std::exception& e) {
                msg = errorMessage(id, {internalError, std::string("internal error: ") + e.what()});
            }
            // The answer goes out before the worker reports itself finished; otherwise
            // joinFinished could block reading on a thread that is still writing.
            finishCall(key, msg);
            std::lock_guard lock(mu);
            finished.push_back(worker);
        }));
    } catch (const std::exception& e) {  // no thread, or no memory for its copy of the call
        // No worker will call finishCall for this entry, so it is dropped here and the id becomes
        // free again.
        calls.erase(key);
        send(errorMessage(id, {internalError, std::string("internal error: ") + e.what()}));
    }
}

// Reads the mark and removes the entry under one lock: a cancellation either silences the answer
// or finds no call. mu is released before send, so slow output doesn't block others who need it.
void Server::Session::finishCall(const std::string& key, const Value& msg) {
    bool answered;
    {
        std::lock_guard lock(mu);
        auto it = calls.find(key);
        answered = it->second.answered;
        calls.erase(it);
    }
    if (answered) send(msg);
}

// Called once per read, so ended threads don't pile up over a long connection. The joins happen
// outside the lock.
void Server::Session::joinFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mu);
        for (uint64_t w : finished) {
            done.push_back(std::move(workers.at(w)));
            workers.erase(w);
        }
        finished.clear();
    }
    for (auto& t : done) t.join();
}

void Server::Session::cancelAll() {
    std::lock_guard lock(mu);
    for (auto& [key, call] : calls) {
        // A tool that completes in spite of the cancellation then sends nothing.
        call.answered = false;
        call.ctx.cancel();
    }
}

void Server::Session::joinAll() {
    std::map<uint64_t, std::thread> all;
    {
        std::lock_guard lock(mu);
        // Moved out first because running workers still need mu in finishCall; joining them under
        // the lock would deadlock.
        all.swap(workers);
        finished.clear();
    }
    for (auto& [w, t] : all) t.join();
}

Server::Server(Implementation impl) : impl_(std::move(impl)) {}

// Keeps tools_ sorted by name, the order tools/list shows. A second tool of the same name goes
// after the first, and startCall finds the first.
void Server::addTool(Tool tool) {
    auto pos = std::upper_bound(tools_.begin(), tools_.end(), tool.name, [](const std::string& name, const Tool& t) { return name < t.name; });
    tools_.insert(pos, std::move(tool));
}

Status Server::serve(Reader& in, Writer& out) {
    Session session(*this, in, out);
    return session.run();
}

}  // namespace mcp
