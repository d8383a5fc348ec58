#pragma once

#include "commands.hpp"

Status cmdUpload(const Context& ctx, const Args& args);
