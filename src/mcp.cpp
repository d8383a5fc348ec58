#include "mcp.hpp"

Status cmdMCP(const Context&, const Args&) { return failf("the {} command is not available yet", "mcp"); }
