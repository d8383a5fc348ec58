// Machine bearer tokens for CI and agents: mint, list, revoke.
#pragma once

#include <string>

#include "client.hpp"
#include "commands.hpp"
#include "timeutil.hpp"

Status cmdToken(const Context& ctx, const Args& args);
// now decides the default label's date.
Status cmdTokenMint(const Context& ctx, const Args& args, SysTime now = std::chrono::system_clock::now());
Status cmdTokenList(const Context& ctx, const Args& args);
Status cmdTokenRevoke(const Context& ctx, const Args& args);

// "reelbox token YYYY-MM-DD" with the UTC date of now.
std::string defaultTokenLabel(SysTime now);
// One listing line: id, label padded to 24 code points, activity.
std::string tokenLine(const TokenInfo& t, SysTime now);
