// Windows: standard handles, consoles and pipes.
#include "platform.hpp"

#include "win_support.hpp"

#include <algorithm>

#include <windows.h>

namespace platform {

Handle standardHandle(int n) {
    static constexpr DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE h = ::GetStdHandle(ids[n]);
    return h ? reinterpret_cast<Handle>(h) : noHandle;
}

bool isTerminal(Handle h) {
    if (h == noHandle) return false;
    DWORD mode = 0;
    if (::GetConsoleMode(toHandle(h), &mode)) return true;
    // The query needs read access; a console handle opened for writing only is
    // refused with "access denied", where a file, pipe or NUL is an invalid handle.
    return ::GetLastError() == ERROR_ACCESS_DENIED && ::GetFileType(toHandle(h)) == FILE_TYPE_CHAR;
}

Status writeAll(Handle h, std::string_view s) {
    // A console takes UTF-16; bytes written to it would show in its code page.
    if (isTerminal(h)) {
        std::wstring text = toWide(s);
        for (size_t at = 0; at < text.size();) {
            DWORD n = 0;
            DWORD want = static_cast<DWORD>(std::min<size_t>(text.size() - at, 16384));
            if (!::WriteConsoleW(toHandle(h), text.data() + at, want, &n, nullptr)) {
                return fail(Error(systemText(::GetLastError())));
            }
            at += n;
        }
        return {};
    }
    while (!s.empty()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(s.size(), 1u << 30));
        if (!::WriteFile(toHandle(h), s.data(), want, &n, nullptr)) return fail(Error(systemText(::GetLastError())));
        s.remove_prefix(n);
    }
    return {};
}

Result<size_t> readSome(Handle h, char* buf, size_t n) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    bool pipe = ::GetFileType(toHandle(h)) == FILE_TYPE_PIPE;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(toHandle(h), buf, want, &got, nullptr)) {
            DWORD err = ::GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // the writer closed its end
            return fail(Error(systemText(err)));
        }
        if (got > 0 || !pipe || want == 0) return got;
        // On a pipe an empty read is the writer's empty write while the pipe is
        // still open. A pipe that cannot be peeked at is at its end: broken, or one
        // Wine makes of a Unix pipe, which reads empty at its end.
        DWORD avail = 0;
        if (!::PeekNamedPipe(toHandle(h), nullptr, 0, nullptr, &avail, nullptr)) return 0;
    }
}

}  // namespace platform
