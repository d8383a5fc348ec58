// Windows: the shared helpers, process start-up, environment and paths.
#include "platform.hpp"

#include "textfmt.hpp"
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
    if (!text.empty()) text[0] = asciiLower(text[0]);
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

bool isFullyQualified(std::string_view p) {
    bool driveRoot = p.size() >= 3 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])) && isPathSeparator(p[2]);
    return driveRoot || volumeNameLength(p) > 2;  // or a UNC share
}

namespace {

bool startsWith(std::wstring_view s, std::wstring_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What the system makes of a path, empty on failure. Limited to MAX_PATH on a stock
// system, so only short paths go here.
std::wstring fullPathName(const std::wstring& wide) {
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD n = size ? ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
    if (n == 0 || n >= size) return {};
    full.resize(n);
    return full;
}

std::string workingDirectory() {
    DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring dir(size, L'\0');
    DWORD n = size ? ::GetCurrentDirectoryW(size, dir.data()) : 0;
    if (n == 0 || n >= size) return {};
    dir.resize(n);
    if (startsWith(dir, L"\\\\?\\UNC\\")) return "\\\\" + toUtf8(dir.substr(8));
    if (startsWith(dir, L"\\\\?\\")) return toUtf8(dir.substr(4));
    return toUtf8(dir);
}

// p with the working directory it depends on put in front; empty on failure.
std::string withWorkingDirectory(std::string_view p) {
    if (isFullyQualified(p)) return std::string(p);
    bool drive = p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]));
    if (drive) {
        // "D:rest" is relative to D's own working directory, which only the system knows.
        std::wstring dir = fullPathName(toWide(p.substr(0, 2)));
        return dir.empty() ? std::string() : toUtf8(dir) + pathSeparator + std::string(p.substr(2));
    }
    std::string cwd = workingDirectory();
    if (cwd.empty()) return {};
    if (!p.empty() && isPathSeparator(p[0])) return cwd.substr(0, volumeNameLength(cwd)) + std::string(p);
    return cwd + pathSeparator + std::string(p);
}

// The dots and spaces that the system drops from names, as it would drop them
// (https://learn.microsoft.com/en-us/dotnet/standard/io/file-path-formats#trim-characters):
// a single trailing dot from every name, and all trailing dots and spaces from the
// last one unless the path ends in a separator.
std::string trimNames(const std::string& clean, bool endsInSeparator) {
    size_t root = volumeNameLength(clean);
    if (root < clean.size() && isPathSeparator(clean[root])) ++root;
    std::string out = clean.substr(0, root);
    std::string_view rest = std::string_view(clean).substr(root);
    while (!rest.empty()) {
        size_t sep = rest.find(pathSeparator);
        std::string name(rest.substr(0, sep));
        rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        if (rest.empty() && !endsInSeparator) {
            while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
        } else if (name.size() >= 2 && name.back() == '.' && name[name.size() - 2] != '.') {
            name.pop_back();
        }
        if (name.empty()) continue;
        if (out.size() > root) out += pathSeparator;
        out += name;
    }
    return out;
}

// A device path in another spelling ("//./pipe/x") or CON, NUL, COM1 and the like,
// which name a device in any folder: the system says what they stand for.
bool mayNameDevice(std::string_view p) {
    if (p.size() >= 4 && isPathSeparator(p[0]) && isPathSeparator(p[1]) && (p[2] == '.' || p[2] == '?') &&
        isPathSeparator(p[3]))
        return true;
    std::string name = toLower(baseName(p));
    name = name.substr(0, name.find_first_of(".: "));
    for (std::string_view device : {"con", "prn", "aux", "nul"}) {
        if (name == device) return true;
    }
    return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) && name[3] >= '1' && name[3] <= '9';
}

// p made absolute and cleaned as the system would (which takes an extended path
// literally), without handing long paths to the system; empty on failure.
std::string fullPath(std::string_view p) {
    std::string joined = withWorkingDirectory(p.empty() ? "." : p);
    if (joined.empty()) return {};
    return trimNames(cleanPath(joined), isPathSeparator(joined.back()));
}

}  // namespace

Result<std::string> absPath(std::string_view p) {
    std::string full = fullPath(p);
    if (full.empty()) return fail(lastError("getwd", p));
    return full;
}

std::wstring longPath(std::string_view path) {
    std::wstring wide = toWide(path);
    // Already extended, or a device ("\\.\NUL"): taken as it is.
    if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\")) return wide;
    if (mayNameDevice(path)) {
        std::wstring device = fullPathName(wide);
        if (startsWith(device, L"\\\\.\\") || startsWith(device, L"\\\\?\\")) return device;
    }
    std::wstring full = toWide(fullPath(path));
    if (full.empty()) return wide;  // the call itself then reports the fault
    if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace platform
