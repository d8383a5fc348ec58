// Helpers shared by the Windows side of the platform layer: handles that close
// themselves, and errors worded from the system's own text.
#pragma once

#include "platform.hpp"
#include "unicode_win.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

namespace platform {

inline HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// The system's reason for a Windows error code, lower-case first like every message.
std::string systemText(DWORD err);
Error sysError(std::string_view op, std::string_view path, DWORD err);
inline Error lastError(std::string_view op, std::string_view path) { return sysError(op, path, ::GetLastError()); }

// The extended form of a path (\\?\C:\..., \\?\UNC\server\share\...), which
// no MAX_PATH limit applies to. The system takes that form literally, so the path
// is made absolute and cleaned first, as it would do itself, but without its help:
// its own call for that is bound to MAX_PATH on a stock system. Every file call
// gets its path from here.
std::wstring longPath(std::string_view path);

// "C:\..." or "\\server\share...": a path that no working directory takes part in.
bool isFullyQualified(std::string_view path);

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { close(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }
    void close() { reset(); }
private:
    HANDLE h_;
};

// Our readers share everything, so a replace or a removal never waits on them.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE openShared(const std::string& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* sa = nullptr,
                         DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return ::CreateFileW(longPath(path).c_str(), access, shareAll, sa, disposition, flags, nullptr);
}

// The current user's SID in string form, for security descriptors; empty when it
// cannot be read.
std::wstring currentUserSid();

// Opens path for reading and writing, shared with every other opener; a missing file
// is made with access for the current user alone. Fails like "open PATH: reason".
Result<HANDLE> openPrivate(const std::string& path);

// How a final path (GetFinalPathNameByHandleW) stands for its file in derived
// names: without the "\\?\" prefix, and in lower case, as names compare without case.
std::string identityOfFinalPath(std::wstring_view finalPath);

}  // namespace platform
