// A Model Context Protocol server: JSON-RPC 2.0 messages, one per line, over a
// reader/writer pair (standard input and output in production). It negotiates the
// protocol version, lists typed tools whose JSON Schemas come from their record
// declarations, validates arguments and results against them, runs every tool call
// on its own thread and cancels a call when the client asks.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// A tool with untyped input and output; addTool builds one from records.
struct Tool {
    std::string name;
    std::string description;
    json::Value inputSchema;
    json::Value outputSchema;
    // Gets validated arguments; returns the output object, or an error that the
    // client receives as a tool error result.
    std::function<Result<json::Value>(const Context&, const json::Value& arguments)> call;
    // Typed tools instead: the output record as compact JSON with keys in byte order,
    // written from its fields (a record always fits the schema made from it).
    std::function<Result<std::string>(const Context&, const json::Value& arguments)> callText;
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
        addTool(Tool{
            .name = std::move(name),
            .description = std::move(description),
            .inputSchema = json::schema<In>(),
            .outputSchema = json::schema<Out>(),
            .callText = [handler = std::move(handler)](const Context& ctx, const json::Value& arguments) -> Result<std::string> {
                In in = RB_TRY(json::decodeAs<In>(arguments));
                Result<Out> out = handler(ctx, in);
                if (!out) return fail(std::move(out).error());
                json::RecordWriter writer({.sortKeys = true});
                writer.write(*out);
                return std::move(writer.text());
            },
        });
    }

    // Serves one client until its input ends; calls still running then are
    // cancelled and awaited. Fails when reading or writing fails.
    Status serve(Reader& in, Writer& out);

private:
    struct Session;
    Implementation impl_;
    std::vector<Tool> tools_;  // ordered by name
};

}  // namespace mcp
