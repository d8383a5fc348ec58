// Windows: the shared helpers, process start-up, environment and paths.
#include "platform.hpp"

#include "win_support.hpp"

#include <algorithm>
#include <cctype>

#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace platform {

std::string systemText(DWORD err) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? toUtf8(std::wstring_view(buf, n)) : "windows error " + std::to_string(err);
    ::LocalFree(buf);
    // Messages end in ".\r\n"; ours go on after a colon or end a line themselves.
    while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.')) text.pop_back();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error sysError(std::string_view op, std::string_view path, DWORD err) {
    Error e = errorf("{} {}: {}", op, path, systemText(err));
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) e.detail = NotExist{};
    if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) e.detail = AccessRefused{err == ERROR_WRITE_PROTECT};
    return e;
}

void claimPortExclusively(int64_t nativeSocket) {
    // Windows otherwise lets another socket bind the same port with SO_REUSEADDR
    // and take over the sign-in callback.
    BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

Result<int64_t> openSocket(int family, int type, int protocol) {
    // Overlapped, as Asio's own sockets are.
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(Error(systemText(static_cast<DWORD>(::WSAGetLastError()))));
    return static_cast<int64_t>(s);
}

void keepFromChildren(int64_t nativeSocket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(nativeSocket)), HANDLE_FLAG_INHERIT, 0);
}

std::vector<std::string> commandLineArgs(int, char**) {
    // The narrow argv is in the ANSI code page; the wide command line has every character.
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(toUtf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

void initProcess() {
    // No "insert a disk" or crash dialog, which nobody may be there to close (an
    // agent would hang); children inherit the mode.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Output goes through handles, never the C runtime's streams; should anything
    // still use those, no "\r" may creep in.
    for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
}

std::string getEnv(const char* name) {
    std::wstring wname = toWide(name);
    DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) return "";
    std::wstring value(size, L'\0');
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    value.resize(std::min(n, size));
    return toUtf8(value);
}

std::optional<std::string> homeDir() {
    std::string h = getEnv("USERPROFILE");
    if (h.empty()) return std::nullopt;
    return h;
}

const char pathSeparator = '\\';
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

size_t volumeNameLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
    // \\server\share
    if (p.size() < 5 || !isPathSeparator(p[0]) || !isPathSeparator(p[1]) || isPathSeparator(p[2])) return 0;
    size_t server = 2;
    while (server < p.size() && !isPathSeparator(p[server])) ++server;
    if (server + 1 >= p.size() || isPathSeparator(p[server + 1])) return 0;
    size_t share = server + 1;
    while (share < p.size() && !isPathSeparator(p[share])) ++share;
    return share;
}

namespace {

// The path made absolute against the working directory, with "." and ".." gone
// and "/" turned into "\"; empty on failure.
std::wstring fullPathName(const std::wstring& wide) {
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD n = size ? ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
    if (n == 0 || n >= size) return {};
    full.resize(n);
    return full;
}

bool startsWith(std::wstring_view s, std::wstring_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<std::string> absPath(std::string_view p) {
    std::wstring full = fullPathName(toWide(p.empty() ? "." : p));
    if (full.empty()) return fail(lastError("getwd", p));
    return cleanPath(toUtf8(full));
}

std::wstring longPath(std::string_view path) {
    std::wstring wide = toWide(path);
    // Already extended, or a device ("\\.\NUL"): taken as it is.
    if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\")) return wide;
    std::wstring full = fullPathName(wide);
    if (full.empty()) return wide;  // the call itself then reports the fault
    if (startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\")) return full;
    if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace platform
