// Windows: byte-range locks on a lock file.
#include "platform.hpp"

#include "win_support.hpp"

#include <windows.h>

namespace platform {

namespace {

OVERLAPPED at(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

// A lock belongs to the handle it was taken through, so a second handle of the same
// process conflicts with it; the system drops it when the handle closes or the
// holder ends. The lock file is shared with every opener: only the ranges exclude.
Result<std::optional<RangeLock>> RangeLock::tryAcquire(const std::string& lockFile, uint64_t offset, Mode mode) {
    ScopedHandle file(RB_TRY(openPrivate(lockFile)));
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == Mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    OVERLAPPED range = at(offset);
    if (::LockFileEx(file.get(), flags, 0, 1, 0, &range)) return RangeLock(reinterpret_cast<Handle>(file.release()), offset);
    DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION) return std::optional<RangeLock>();
    return fail(sysError("lock", lockFile, err));
}

// Unlocked before the close: the system may take a while to drop the locks of a
// closed handle.
void RangeLock::release() {
    if (file_ == noHandle) return;
    OVERLAPPED range = at(offset_);
    ::UnlockFileEx(toHandle(file_), 0, 1, 0, &range);
    ::CloseHandle(toHandle(file_));
    file_ = noHandle;
}

}  // namespace platform
