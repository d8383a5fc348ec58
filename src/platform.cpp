// Platform helpers that are the same on every system.
#include "platform.hpp"

namespace platform {

std::string escapeForCmd(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("^&|<>()%!\"").find(c) != std::string_view::npos) out += '^';
        out += c;
    }
    return out;
}

}  // namespace platform
