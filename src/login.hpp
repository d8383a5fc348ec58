#pragma once

#include "args.hpp"

Status cmdLogin(const Context& ctx, const Args& args);
