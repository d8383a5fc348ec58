#pragma once

#include "commands.hpp"

Status cmdInstall(const Context& ctx, const Args& args);
