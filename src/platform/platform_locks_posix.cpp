// POSIX: byte-range locks on a lock file.
#include "platform.hpp"

#include "fd_posix.hpp"
#include "posix_support.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool refusesNewFiles(const std::string& dir) {
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

// A read-only file system refuses everyone. Missing permission is the folder's
// refusal only where the lock file is missing, or is a file of our own in a folder
// that takes no writes: a read-only lock file in a writable folder, one of another
// owner, or something else in its place, is no read-only home.
Error openError(const std::string& lockFile, int err) {
    Error e = sysError("open", lockFile, err);
    struct stat st{};
    const auto* refused = e.find<AccessRefused>();
    if (!refused || refused->readOnlyMedium || ::stat(lockFile.c_str(), &st) != 0) return e;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !refusesNewFiles(dirName(lockFile))) e.detail.reset();
    return e;
}

}  // namespace

// Open-file-description locks: owned by this open of the file, not by the process,
// so threads exclude each other too, and the kernel drops them when the descriptor
// closes, also when the holder is killed.
Result<std::optional<RangeLock>> RangeLock::tryAcquire(const std::string& lockFile, uint64_t offset, Mode mode) {
    Fd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return fail(openError(lockFile, errno));
    struct flock range{};
    range.l_type = mode == Mode::exclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    if (::fcntl(fd.get(), F_OFD_SETLK, &range) == 0) return RangeLock(fd.release(), offset);
    if (errno == EAGAIN || errno == EACCES) return std::optional<RangeLock>();
    return fail(sysError("lock", lockFile, errno));
}

void RangeLock::release() {
    if (file_ >= 0) ::close(static_cast<int>(file_));
    file_ = noHandle;
}

}  // namespace platform
