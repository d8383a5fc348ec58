// POSIX: standard handles, terminals and pipes.
#include "platform.hpp"

#include <cerrno>

#include <unistd.h>

namespace platform {

// Standard streams are plain descriptor numbers here, and both transfer loops restart a call that
// a signal cut short, so callers see only real failures.
Handle standardHandle(int n) { return n; }

bool isTerminal(Handle h) { return h >= 0 && ::isatty(static_cast<int>(h)) == 1; }

Status writeAll(Handle h, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(static_cast<int>(h), s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error(errnoText(errno)));
        }
        // A pipe may take only part: of 10 bytes with 4 accepted, the next pass writes the other
        // 6.
        s.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<size_t> readSome(Handle h, char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(h), buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return fail(Error(errnoText(errno)));
    }
}

}  // namespace platform
