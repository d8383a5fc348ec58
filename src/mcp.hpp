// `reelbox mcp`: the MCP stdio server with the upload, list and show tools.
#pragma once

#include "args.hpp"
#include "mcpserver.hpp"

Status cmdMCP(const Context& ctx, const Args& args);

// The server with its three tools, ready to serve a connection.
mcp::Server newMCPServer();
