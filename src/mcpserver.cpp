#include "mcpserver.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "jsonescape.hpp"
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

// A longer line is answered unread rather than held in memory: requests are small,
// and a line's value can take some twenty-five times its size.
constexpr size_t maxMessageSize = size_t(1) << 20;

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

// A member of an object, or null: looked up in place, as a copy of a wide value
// sent by the client would cost its size again.
const Value& member(const Value& obj, const char* key) {
    static const Value none;
    auto it = obj.find(key);
    return it != obj.end() ? *it : none;
}

// The answer to one tool call: a whole message, or a success's output text, which
// goes out as it is held rather than built into a message.
struct CallAnswer {
    Value message;
    std::optional<OutputText> output;
};

CallAnswer runTool(const Tool& tool, const Context& ctx, const Value& id, Value arguments) {
    json::ReleasedAtExit releaseArguments(arguments);
    auto toolError = [&](std::string text) { return CallAnswer{resultMessage(id, toolErrorResult(std::move(text)))}; };
    if (auto st = jsonschema::validate(tool.inputSchema, arguments); !st)
        return toolError("validating \"arguments\": " + st.error().message);
    jsonschema::normalizeIntegers(tool.inputSchema, arguments);
    OutputText text;  // keys in byte order
    if (tool.callText) {
        auto out = tool.callText(ctx, arguments);
        if (!out) return toolError(out.error().message);
        text = std::move(*out);
    } else {
        auto out = tool.call(ctx, arguments);
        if (!out) return toolError(out.error().message);
        if (auto st = jsonschema::validate(tool.outputSchema, *out); !st)
            return {errorMessage(id, {internalError, "validating tool output: " + st.error().message})};
        text = OutputText(json::write(*out, {.sortKeys = true}));
    }
    if (text.size() > maxResultSize) return toolError(fmt::format("result larger than {} bytes", maxResultSize));
    return {Value(), std::move(text)};
}

// A call's arguments on their way to its worker, released as they go (should the
// worker not start, say).
struct Arguments {
    Value value;
    explicit Arguments(Value v) : value(std::move(v)) {}
    Arguments(Arguments&&) noexcept = default;
    ~Arguments() { json::release(value); }
};

}  // namespace

// "2025-03-26" comes back unchanged; a version not in knownVersions gets the latest one, and the
// client decides whether to go on.
std::string negotiateProtocolVersion(const std::string& requested) {
    bool known = std::find(knownVersions.begin(), knownVersions.end(), requested) != knownVersions.end();
    return known ? requested : std::string(latestProtocolVersion);
}

// One connection: the reading loop, the calls in flight and the serialised writer.
struct Server::Session {
    const Server& server;
    const Context& base;  // whose settings every call's context carries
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

    Session(const Server& s, const Context& c, Reader& r, Writer& w) : server(s), base(c), in(r), out(w) {}

    Status run();
    void send(const Value& msg);
    void sendOutput(const Value& id, const OutputText& text);
    void deliver(const Value& id, const CallAnswer& answer);
    void sendInternalError(const Value& id, const std::exception_ptr& caught) noexcept;
    void answerCall(const Tool& tool, const Context& ctx, const Value& id, const std::string& key, Value arguments);
    bool takeCall(const std::string& key);
    std::string failedWrite();
    void handleLine(std::string_view line);
    void answerOversized();
    void dispatchLine(std::string_view line, Value& replyID);
    void handleNotification(const std::string& method, const Value& params);
    void handleRequest(const Value& id, const std::string& method, Value& params);
    Value initialize(const Value& params) const;
    Value listTools() const;
    void startCall(const Value& id, Value& params);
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

// A success result whose text goes out twice: escaped as the text content, and as
// it is as the structured content. Written piece by piece, the line is never held.
void Server::Session::sendOutput(const Value& id, const OutputText& text) {
    std::string head = R"({"jsonrpc":"2.0","id":)" + json::compact(id) + R"(,"result":{"content":[{"type":"text","text":")";
    std::string escaped;
    std::lock_guard lock(writeMu);
    if (!writeFailure.empty()) return;
    out.write(head);
    try {
        for (std::string_view piece : text.pieces()) {
            for (size_t at = 0; at < piece.size();) {
                size_t cut = std::max(json::characterCut(piece, at + 64 * 1024), at + 1);
                escaped.clear();
                json::appendEscaped(escaped, piece.substr(at, cut - at));
                out.write(escaped);
                at = cut;
            }
        }
        out.write(R"("}],"structuredContent":)");
        for (std::string_view piece : text.pieces()) out.write(piece);
    } catch (...) {
        out.write("\n");  // the broken line ends here, so the next message can be read
        throw;
    }
    out.write("}}\n");
    writeFailure = out.failure();
}

void Server::Session::deliver(const Value& id, const CallAnswer& answer) {
    if (answer.output) sendOutput(id, *answer.output);
    else send(answer.message);
}

// When even the answer cannot be made or written (no memory for it, a writer that
// throws), the message goes unanswered: nothing may leave a worker or the loop.
void Server::Session::sendInternalError(const Value& id, const std::exception_ptr& caught) noexcept {
    try {
        send(errorMessage(id, {internalError, "internal error: " + caughtError(caught).message}));
    } catch (...) {
    }
}

std::string Server::Session::failedWrite() {
    std::lock_guard lock(writeMu);
    return writeFailure;
}

Status Server::Session::run() {
    std::array<char, 64 * 1024> chunk{};
    std::string buf;
    buf.reserve(maxMessageSize + chunk.size());  // once: a line never needs more
    bool oversized = false;  // dropping the rest of a line that is too long
    for (;;) {
        size_t n = in.read(chunk.data(), chunk.size());
        joinFinished();
        if (n == 0) break;
        std::string_view data(chunk.data(), n);
        while (!data.empty()) {
            size_t nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            if (!oversized) buf.append(piece);
            if (!oversized && buf.size() > maxMessageSize) {
                oversized = true;
                buf.clear();
            }
            if (nl == std::string_view::npos) break;
            data.remove_prefix(nl + 1);
            if (oversized) answerOversized();
            else handleLine(buf);
            oversized = false;
            buf.clear();
        }
        if (std::string f = failedWrite(); !f.empty()) break;
    }
    std::string readFailure = in.failure();
    if (readFailure.empty() && failedWrite().empty()) {  // a last line without newline
        if (oversized) answerOversized();
        else handleLine(buf);
    }
    cancelAll();
    joinAll();
    if (std::string f = failedWrite(); !f.empty()) return failf("writing output: {}", f);
    if (!readFailure.empty()) return failf("reading input: {}", readFailure);
    return {};
}

// A failure inside one message (out of memory, a writer that throws) costs that
// message only: it is answered with its id once that is known, and serving goes on.
void Server::Session::handleLine(std::string_view line) {
    Value replyID;  // null until the message's id is known
    try {
        dispatchLine(line, replyID);
    } catch (...) {
        sendInternalError(replyID, std::current_exception());
    }
}

void Server::Session::answerOversized() {
    try {
        send(errorMessage(nullptr, {parseError, fmt::format("invalid JSON: message longer than {} bytes", maxMessageSize)}));
    } catch (...) {
        sendInternalError(nullptr, std::current_exception());
    }
}

void Server::Session::dispatchLine(std::string_view line, Value& replyID) {
    line = trimSpace(line);
    if (line.empty()) return;
    auto parsed = json::parse(line);
    if (!parsed) return send(errorMessage(nullptr, {parseError, "invalid JSON: " + parsed.error().message}));
    // A line can hold a wide value; none of it is copied, and it is freed the way
    // that allocates nothing.
    Value& msg = *parsed;
    json::ReleasedAtExit releaseMsg(msg);
    if (msg.is_array()) return send(errorMessage(nullptr, {invalidRequest, "invalid request: batches are not supported"}));
    if (!msg.is_object()) return send(errorMessage(nullptr, {invalidRequest, "invalid request: not an object"}));
    auto method = msg.find("method");
    if (method == msg.end() && (msg.contains("result") || msg.contains("error"))) return;  // a reply; we ask nothing
    auto id = msg.find("id");
    if (id != msg.end() && validID(*id)) replyID = *id;
    if (member(msg, "jsonrpc") != "2.0")
        return send(errorMessage(replyID, {invalidRequest, "invalid request: jsonrpc must be \"2.0\""}));
    if (method == msg.end() || !method->is_string())
        return send(errorMessage(replyID, {invalidRequest, "invalid request: method must be a string"}));
    if (id != msg.end() && !validID(*id))
        return send(errorMessage(nullptr, {invalidRequest, "invalid request: id must be a string or an integer"}));
    auto given = msg.find("params");
    Value params = given != msg.end() ? std::move(*given) : Value::object();
    json::ReleasedAtExit releaseParams(params);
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

void Server::Session::handleRequest(const Value& id, const std::string& method, Value& params) {
    if (method == "initialize") return send(resultMessage(id, initialize(params)));
    if (method == "ping") return send(resultMessage(id, Value::object()));
    if (method == "tools/list") return send(resultMessage(id, listTools()));
    if (method == "tools/call") return startCall(id, params);
    if (method == "logging/setLevel") {
        const Value& level = member(params, "level");
        if (!level.is_string() || std::find(logLevels.begin(), logLevels.end(), level.get<std::string>()) == logLevels.end())
            return send(errorMessage(id, {invalidParams, "invalid params: unknown log level " + json::compact(level)}));
        return send(resultMessage(id, Value::object()));
    }
    send(errorMessage(id, {methodNotFound, "method not found: " + quote(method)}));
}

Value Server::Session::initialize(const Value& params) const {
    const Value& requested = member(params, "protocolVersion");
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

void Server::Session::startCall(const Value& id, Value& params) {
    const Value& nameValue = member(params, "name");
    if (!nameValue.is_string()) return send(errorMessage(id, {invalidParams, "invalid params: tool name must be a string"}));
    const std::string& name = nameValue.get_ref<const std::string&>();
    auto tool = std::find_if(server.tools_.begin(), server.tools_.end(), [&](const Tool& t) { return t.name == name; });
    if (tool == server.tools_.end()) return send(errorMessage(id, {invalidParams, "unknown tool " + quote(name)}));
    auto given = params.find("arguments");
    Value arguments = given != params.end() ? std::move(*given) : Value();
    if (arguments.is_null()) arguments = Value::object();

    std::string key = json::compact(id);
    std::lock_guard lock(mu);
    if (calls.contains(key)) return send(errorMessage(id, {invalidRequest, "invalid request: id " + key + " is already in use"}));
    Context ctx = calls[key].ctx = base.withoutCancel();
    uint64_t worker = nextWorker++;
    try {
        workers.emplace(worker, std::thread([this, &tool = *tool, ctx, id, key, args = Arguments(std::move(arguments)), worker]() mutable {
            answerCall(tool, ctx, id, key, std::move(args.value));
            std::lock_guard done(mu);
            finished.push_back(worker);
        }));
    } catch (const std::exception& e) {  // no thread, or no memory for its copy of the call
        calls.erase(key);
        send(errorMessage(id, {internalError, std::string("internal error: ") + e.what()}));
    }
}

// The call leaves the calls in flight; whether anybody still waits for its answer.
bool Server::Session::takeCall(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = calls.find(key);
    if (it == calls.end()) return false;
    bool answered = it->second.answered;
    calls.erase(it);
    return answered;
}

// Runs a call on its worker and answers it. An exception, from the tool or from
// writing its answer, is answered as an internal error with the call's id.
void Server::Session::answerCall(const Tool& tool, const Context& ctx, const Value& id, const std::string& key,
                                 Value arguments) {
    bool taken = false, answered = false;
    try {
        CallAnswer answer = runTool(tool, ctx, id, std::move(arguments));
        taken = true;
        answered = takeCall(key);
        if (answered) deliver(id, answer);
    } catch (...) {
        if (!taken) answered = takeCall(key);
        if (answered) sendInternalError(id, std::current_exception());
    }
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

Status Server::serve(const Context& ctx, Reader& in, Writer& out) {
    Session session(*this, ctx, in, out);
    return session.run();
}

}  // namespace mcp
