// Helpers shared by the POSIX side of the platform layer.
#pragma once

#include "platform.hpp"

#include <string_view>

namespace platform {

// "OP PATH: reason", carrying NotExist for ENOENT.
Error sysError(std::string_view op, std::string_view path, int err);

}  // namespace platform
