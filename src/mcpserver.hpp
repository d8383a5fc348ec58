// A Model Context Protocol server: JSON-RPC 2.0 messages, one per line, over a
// reader/writer pair (standard input and output in production). It negotiates the
// protocol version, lists typed tools whose JSON Schemas come from their record
// declarations, validates arguments and results against them, runs every tool call
// on its own thread and cancels a call when the client asks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "json.hpp"
#include "jsonwrite.hpp"
#include "streams.hpp"

namespace mcp {

struct Implementation {
    std::string name;
    std::string version;
};

// The largest tool result the server sends: the output's text goes out twice in
// one line (as text and as structured content), and no agent takes more.
inline constexpr size_t maxResultSize = size_t(32) << 20;

// A tool's output as compact JSON with keys in byte order, held in pieces so that a
// long one never moves; a piece ends between two characters.
class OutputText {
public:
    OutputText() = default;
    explicit OutputText(std::string whole) { pieces_.push_back(std::move(whole)); }
    void append(std::string_view s) {
        if (pieces_.empty() || pieces_.back().size() >= pieceSize) pieces_.emplace_back().reserve(pieceSize + s.size());
        pieces_.back() += s;
        size_ += s.size();
    }
    size_t size() const { return size_; }
    const std::vector<std::string>& pieces() const { return pieces_; }

private:
    static constexpr size_t pieceSize = 64 * 1024;
    std::vector<std::string> pieces_;
    size_t size_ = 0;
};

// A tool with untyped input and output; addTool builds one from records.
struct Tool {
    std::string name;
    std::string description;
    json::Value inputSchema;
    json::Value outputSchema;
    // Gets validated arguments; returns the output object, or an error that the
    // client receives as a tool error result.
    std::function<Result<json::Value>(const Context&, const json::Value& arguments)> call;
    // Typed tools instead: the output record's text, written from its fields (a
    // record always fits the schema made from it). One longer than maxResultSize
    // is refused; a tool whose output can grow long stops writing it there.
    std::function<Result<OutputText>(const Context&, const json::Value& arguments)> callText;
};

// The protocol versions this server speaks, newest first.
inline constexpr std::string_view latestProtocolVersion = "2025-11-25";
std::string negotiateProtocolVersion(const std::string& requested);

class Server {
public:
    explicit Server(Implementation impl);

    void addTool(Tool tool);

    template <json::Record In, json::Record Out>
    void addTool(std::string name, std::string description,
                 std::function<Result<Out>(const Context&, const In&)> handler) {
        addTextTool<In, Out>(std::move(name), std::move(description),
                             [handler = std::move(handler)](const Context& ctx, const In& in) -> Result<OutputText> {
                                 Out out = RB_TRY(handler(ctx, in));
                                 json::RecordWriter writer({.sortKeys = true});
                                 writer.write(out);
                                 return OutputText(std::move(writer.text()));
                             });
    }

    // A typed tool whose handler writes the text of its Out record itself.
    template <json::Record In, json::Record Out>
    void addTextTool(std::string name, std::string description,
                     std::function<Result<OutputText>(const Context&, const In&)> handler) {
        addTool(Tool{
            .name = std::move(name),
            .description = std::move(description),
            .inputSchema = json::schema<In>(),
            .outputSchema = json::schema<Out>(),
            .callText = [handler = std::move(handler)](const Context& ctx, const json::Value& arguments) -> Result<OutputText> {
                return handler(ctx, RB_TRY(json::decodeAs<In>(arguments)));
            },
        });
    }

    // Serves one client until its input ends; calls still running then are
    // cancelled and awaited. Each call runs in a context with ctx's settings and a
    // cancellation of its own. Fails when reading or writing fails.
    Status serve(const Context& ctx, Reader& in, Writer& out);

private:
    struct Session;
    Implementation impl_;
    std::vector<Tool> tools_;  // ordered by name
};

}  // namespace mcp
