// Windows: byte-range locks on a lock file.
#include "platform.hpp"

#include "win_support.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace platform {

namespace {

// Whether the folder refuses new files: asked of the system by opening the folder
// for that right alone, which creates nothing.
bool refusesNewFiles(const std::string& dir) {
    ScopedHandle folder(openShared(dir, FILE_ADD_FILE, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (folder.valid()) return false;
    DWORD err = ::GetLastError();
    return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT;
}

// Missing permission is the folder's refusal only where the lock file is missing, or
// is a file of the current user's in a folder that takes no new files: a read-only
// lock file in a writable folder, one of another owner, or a folder in its place
// (which opens as "access denied" too), is no read-only home.
bool refusedByTheFolder(const std::string& lockFile) {
    std::wstring path = longPath(lockFile);
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return true;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t* text = nullptr;
    bool mine = ::ConvertSidToStringSidW(owner, &text) && text == currentUserSid();
    ::LocalFree(text);
    ::LocalFree(sd);
    return mine && refusesNewFiles(dirName(lockFile));
}

Error openError(const std::string& lockFile, Error e) {
    const auto* refused = e.find<AccessRefused>();
    if (refused && !refused->readOnlyMedium && !refusedByTheFolder(lockFile)) e.detail.reset();
    return e;
}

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
    auto opened = openPrivate(lockFile);
    if (!opened) return fail(openError(lockFile, std::move(opened).error()));
    ScopedHandle file(*opened);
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
