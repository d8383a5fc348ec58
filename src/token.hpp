// Machine bearer tokens for CI and agents: mint, list, revoke.
#pragma once

#include <string>

#include "args.hpp"
#include "client.hpp"
#include "timeutil.hpp"

Status cmdToken(const Context& ctx, const Args& args);
// now decides the default label's date.
Status cmdTokenMint(const Context& ctx, const Args& args, SysTime now = std::chrono::system_clock::now());
Status cmdTokenList(const Context& ctx, const Args& args);
Status cmdTokenRevoke(const Context& ctx, const Args& args);
