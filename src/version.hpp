// The program's version: what `reelbox version` prints and the MCP server reports.
#pragma once

#include <string_view>

inline constexpr std::string_view version = REELBOX_VERSION;
