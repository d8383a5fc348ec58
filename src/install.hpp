// `reelbox install`: wires the MCP server into the project's .mcp.json, for the
// production service or for a local development server run by .NET Aspire.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "args.hpp"

Status cmdInstall(const Context& ctx, const Args& args);

// Variables for the server entry's environment; empty for the production target.
using EntryEnv = std::map<std::string, std::string>;
// Merges the `reelbox` server entry into .mcp.json, keeping everything else.
Status writeMcpEntry(const EntryEnv& env);

struct AspireTarget {
    std::string endpoint;  // never empty, no trailing slash
    std::string issuer;    // empty when the AppHost publishes none
};
// Asks `aspire describe` where the running AppHost serves resource.
Result<AspireTarget> aspireResolve(const Context& ctx, const std::string& resource);
// Reads what `aspire describe` printed for resource.
Result<AspireTarget> aspireTargetFrom(std::string_view describeOutput, const std::string& resource);

// The user's home directory, or "." when it cannot be found.
std::string userHome();
