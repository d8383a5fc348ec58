#pragma once

#include "commands.hpp"

Status cmdMCP(const Context& ctx, const Args& args);
