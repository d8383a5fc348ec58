#pragma once

#include "commands.hpp"

Status cmdLogin(const Context& ctx, const Args& args);
