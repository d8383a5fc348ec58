// POSIX: locks between runs of the program.
#include "platform.hpp"

#include "posix_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

// A socket bound in Linux's abstract namespace: nothing on disk, and the kernel
// unbinds it when the last descriptor closes, also when the holder is killed.
Result<std::optional<NamedLock>> NamedLock::tryAcquire(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket", name, errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The user id keeps users apart; the namespace is shared by the whole machine.
    std::string id = fmt::format("reelbox-lock/{}/{}", ::getuid(), name);
    size_t len = std::min(id.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, id.data(), len);
    auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) return NamedLock(fd);
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::optional<NamedLock>();
    return fail(sysError("lock", name, err));
}

void NamedLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = noHandle;
}

}  // namespace platform
