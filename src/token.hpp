#pragma once

#include "commands.hpp"

Status cmdToken(const Context& ctx, const Args& args);
