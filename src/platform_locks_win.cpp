// Windows: locks between runs of the program.
#include "platform.hpp"

#include "win_support.hpp"

#include <windows.h>

namespace platform {

// A mutex named in this logon session: nothing on disk, and the system abandons it
// when the holder ends, however it ends.
Result<std::optional<NamedLock>> NamedLock::tryAcquire(const std::string& name) {
    HANDLE m = ::CreateMutexW(nullptr, FALSE, toWide("Local\\reelbox-lock-" + name).c_str());
    if (!m) return fail(lastError("lock", name));
    switch (::WaitForSingleObject(m, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:
            return NamedLock(reinterpret_cast<Handle>(m));
        case WAIT_TIMEOUT:
            ::CloseHandle(m);
            return std::optional<NamedLock>();
        default: {
            Error e = lastError("lock", name);
            ::CloseHandle(m);
            return fail(std::move(e));
        }
    }
}

void NamedLock::release() {
    if (handle_ == noHandle) return;
    ::ReleaseMutex(toHandle(handle_));
    ::CloseHandle(toHandle(handle_));
    handle_ = noHandle;
}

}  // namespace platform
