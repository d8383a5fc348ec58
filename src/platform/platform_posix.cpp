// POSIX: the shared helpers, process start-up, environment and paths.
#include "platform.hpp"

#include "posix_support.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

// Maps POSIX errors, sockets, environment and paths onto the program's own types. sysError pairs
// the message with a typed detail that callers can branch on, as the lock code does: EROFS gives
// AccessRefused{true}, EACCES and EPERM give AccessRefused{false}, and other codes except ENOENT
// carry text only. Socket errors carry text alone, and homeDir builds on getEnv.
Error sysError(std::string_view op, std::string_view path, int err) {
    Error e = errorf("{} {}: {}", op, path, errnoText(err));
    if (err == ENOENT) e.detail = NotExist{};
    if (err == EACCES || err == EPERM || err == EROFS) e.detail = AccessRefused{err == EROFS};
    return e;
}

// Without SO_REUSEPORT, which nothing here sets, Linux refuses a second bind.
void claimPortExclusively(int64_t) {}

Result<int64_t> openSocket(int family, int type, int protocol) {
    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could inherit the socket.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(Error(errnoText(errno)));
    return fd;
}

void keepFromChildren(int64_t nativeSocket) { ::fcntl(static_cast<int>(nativeSocket), F_SETFD, FD_CLOEXEC); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    // With argc 0 the range is empty; a plain argv + 1 would start past its end.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void initProcess() {
    // A closed output pipe must surface as a write error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty variables look the same to callers.
    return v ? v : "";
}

std::optional<std::string> homeDir() {
    std::string h = getEnv("HOME");
    if (!h.empty()) return h;
    // The passwd record is static storage that later lookups may overwrite, so the path is copied.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

const char pathSeparator = '/';
bool isPathSeparator(char c) { return c == '/'; }
size_t volumeNameLength(std::string_view) { return 0; }

Result<std::string> absPath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return cleanPath(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(sysError("getwd", "", errno));
    return joinPath(buf, p);
}

}  // namespace platform
