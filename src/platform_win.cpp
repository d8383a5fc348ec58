#include "platform.hpp"

#include "cmdline_win.hpp"
#include "textfmt.hpp"
#include "unicode_win.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

namespace platform {

namespace {

HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// The system's reason for a Windows error code, lower-case first like every message.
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
    return e;
}

Error lastError(std::string_view op, std::string_view path) { return sysError(op, path, ::GetLastError()); }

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

HANDLE openShared(const std::string& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* sa = nullptr,
                  DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return ::CreateFileW(toWide(path).c_str(), access, shareAll, sa, disposition, flags, nullptr);
}

// The current user's SID in string form, for security descriptors.
std::wstring currentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    ScopedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
    std::wstring sid = text;
    ::LocalFree(text);
    return sid;
}

// Security attributes for what POSIX makes with 0700 or 0600: the current user
// alone has access and nothing is inherited from the parent folder. Other modes
// take the folder's defaults.
class Protection {
public:
    Protection(unsigned mode, bool folder) {
        if (mode & 077) return;
        std::wstring sid = currentUserSid();
        // Folders pass the same rule on to everything created inside them.
        std::wstring sddl = L"D:P(A;" + std::wstring(folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
        if (sid.empty() ||
            !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
            failed_ = ::GetLastError();
            if (!failed_) failed_ = ERROR_INVALID_SID;
            return;
        }
        sa_.nLength = sizeof sa_;
        sa_.lpSecurityDescriptor = sd_;
        sa_.bInheritHandle = FALSE;
    }
    Protection(const Protection&) = delete;
    Protection& operator=(const Protection&) = delete;
    ~Protection() { ::LocalFree(sd_); }
    SECURITY_ATTRIBUTES* attributes() { return sd_ ? &sa_ : nullptr; }
    // Fails rather than leave a private file open to others.
    Status check(std::string_view path) const {
        if (failed_) return fail(sysError("protect", path, failed_));
        return {};
    }
private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
    DWORD failed_ = 0;
};

// Strips the "\\?\" prefix that final paths carry.
std::string withoutLongPrefix(std::string p) {
    if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
    if (p.starts_with("\\\\?\\")) return p.substr(4);
    return p;
}

// The file a symbolic link ends at; other paths unchanged.
std::string followLinks(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(toWide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    ScopedHandle h(openShared(path, 0, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) return path;
    wchar_t buf[MAX_PATH * 4];
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf, static_cast<DWORD>(std::size(buf)), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= std::size(buf)) return path;
    return withoutLongPrefix(toUtf8(std::wstring_view(buf, n)));
}

// Gives the temporary file the target's access rules, as keepMode asks.
void copyAccessRules(const std::string& from, HANDLE to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(toWide(from).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION |
                                ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                               : UNPROTECTED_DACL_SECURITY_INFORMATION);
    ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(sd);
}

// Errors that mean another process holds the file for the moment.
bool heldByOther(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

// How long a replace waits out another process holding the target: long enough
// for a reader to finish, short enough not to hang a command.
constexpr int replaceAttempts = 100;
constexpr DWORD replacePauseMs = 20;

std::string tempName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return fmt::format("{}.tmp-{:x}-{:x}", target, ::GetCurrentProcessId(), counter.fetch_add(1) ^ ::GetTickCount());
}

Status writeHandleWhole(HANDLE h, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        if (!::WriteFile(h, data.data(), want, &n, nullptr)) return fail(lastError("write", path));
        data.remove_prefix(n);
    }
    return {};
}

std::vector<std::wstring> pathExtensions() {
    std::string list = getEnv("PATHEXT");
    if (list.empty()) list = ".COM;.EXE;.BAT;.CMD";
    std::vector<std::wstring> exts;
    for (std::string_view rest = list; !rest.empty();) {
        size_t semi = rest.find(';');
        std::string_view ext = rest.substr(0, semi);
        if (!ext.empty()) exts.push_back(toWide(toLower(ext)));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    }
    return exts;
}

bool isProgramFile(const std::wstring& path) {
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// base itself when it already ends in one of the extensions, else base with each.
std::optional<std::wstring> withProgramExtension(const std::wstring& base, const std::vector<std::wstring>& exts) {
    std::string lower = toLower(toUtf8(base));
    for (const auto& ext : exts) {
        if (lower.ends_with(toUtf8(ext)) && isProgramFile(base)) return base;
    }
    for (const auto& ext : exts) {
        if (isProgramFile(base + ext)) return base + ext;
    }
    return std::nullopt;
}

// Finds a program the way Windows users expect: a name with a folder part as given,
// a bare name in each PATH folder, trying the PATHEXT extensions. The working
// directory is not searched, so a file dropped there cannot stand in for a tool.
std::optional<std::wstring> findProgram(const std::string& name) {
    auto exts = pathExtensions();
    if (name.find_first_of("/\\:") != std::string::npos) return withProgramExtension(toWide(name), exts);
    std::string path = getEnv("PATH");
    for (std::string_view rest = path; !rest.empty();) {
        size_t semi = rest.find(';');
        std::string_view dir = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        if (auto found = withProgramExtension(toWide(joinPath(dir, name)), exts)) return found;
    }
    return std::nullopt;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoteArgument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == a.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out += a[i];
    }
    return out + L"\"";
}

HANDLE openNullDevice() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                         0, nullptr);
}

struct ChildStreams {
    HANDLE in, out, err;  // inheritable
};

// Starts program with exactly the given standard streams inherited, nothing else.
Result<PROCESS_INFORMATION> startProcess(const std::wstring& program, const std::vector<std::string>& argv,
                                         ChildStreams streams, DWORD flags) {
    std::vector<HANDLE> inherit;
    for (HANDLE h : {streams.in, streams.out, streams.err}) {
        if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string storage(size, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(lastError("fork/exec", argv[0]));
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = streams.in;
    si.StartupInfo.hStdOutput = streams.out;
    si.StartupInfo.hStdError = streams.err;
    si.lpAttributeList = attrs;
    std::wstring line = windowsCommandLine(argv);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                               flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                               &si.StartupInfo, &pi);
    DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) return fail(sysError("fork/exec", argv[0], err));
    return pi;
}

Error notFoundOnPath(const std::string& name) {
    return errorf("exec: {}: executable file not found in %PATH%", quote(name));
}

}  // namespace

std::wstring windowsCommandLine(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line += L' ';
        line += quoteArgument(toWide(a));
    }
    return line;
}

void claimPortExclusively(int64_t nativeSocket) {
    // Windows otherwise lets another socket bind the same port with SO_REUSEADDR
    // and take over the sign-in callback.
    BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

Handle standardHandle(int n) {
    static constexpr DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE h = ::GetStdHandle(ids[n]);
    return h ? reinterpret_cast<Handle>(h) : noHandle;
}

bool isTerminal(Handle h) {
    DWORD mode = 0;
    return h != noHandle && ::GetConsoleMode(toHandle(h), &mode);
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
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(toHandle(h), buf, want, &got, nullptr)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // the writer closed its end
        return fail(Error(systemText(err)));
    }
    return got;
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

Result<std::string> absPath(std::string_view p) {
    std::wstring wide = toWide(p.empty() ? "." : p);
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    DWORD n = size ? ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
    if (n == 0 || n >= size) return fail(lastError("getwd", p));
    full.resize(n);
    return cleanPath(toUtf8(full));
}

Result<FileInfo> statFile(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) return fail(lastError("stat", path));
    // Windows counts 100 ns ticks from 1601-01-01.
    constexpr int64_t ticksFrom1601To1970 = 116444736000000000;
    int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    FileInfo info;
    info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modTimeNs = (ticks - ticksFrom1601To1970) * 100;
    info.isDir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    return info;
}

Result<std::string> readFile(const std::string& path) {
    ScopedHandle h(openShared(path, GENERIC_READ, OPEN_EXISTING, nullptr, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!h.valid()) return fail(lastError("open", path));
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(lastError("read", path));
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

Status makeDirs(const std::string& path, unsigned mode) {
    DWORD attrs = ::GetFileAttributesW(toWide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(sysError("mkdir", path, ERROR_DIRECTORY));
    }
    std::string parent = dirName(path);
    if (parent != path && parent != ".") RB_TRY(makeDirs(parent, mode));
    Protection protection(mode, true);
    RB_TRY(protection.check(path));
    if (!::CreateDirectoryW(toWide(path).c_str(), protection.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(lastError("mkdir", path));
    }
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool keepMode) {
    std::string target = followLinks(path);
    bool keepRules = keepMode && ::GetFileAttributesW(toWide(target).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (keepRules) {
        // A file its owner may not write is refused, not replaced behind its back.
        ScopedHandle existing(openShared(target, GENERIC_WRITE, OPEN_EXISTING, nullptr));
        if (!existing.valid() && ::GetLastError() != ERROR_FILE_NOT_FOUND) return fail(lastError("open", path));
    }
    Protection protection(keepRules ? 0644 : mode, false);
    RB_TRY(protection.check(path));

    std::string tmp;
    ScopedHandle h;
    for (int tries = 0; !h.valid(); ++tries) {
        tmp = tempName(target);
        h.reset(::CreateFileW(toWide(tmp).c_str(), GENERIC_WRITE | WRITE_DAC, 0, protection.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid() && (::GetLastError() != ERROR_FILE_EXISTS || tries > 100)) return fail(lastError("open", path));
    }
    std::wstring wtmp = toWide(tmp);
    auto abandon = [&](Error e) {
        h.close();
        ::DeleteFileW(wtmp.c_str());
        return fail(std::move(e));
    };
    if (keepRules) copyAccessRules(target, h.get());
    if (auto written = writeHandleWhole(h.get(), data, path); !written) return abandon(written.error());
    if (!::FlushFileBuffers(h.get())) return abandon(lastError("sync", path));
    h.close();
    std::wstring wtarget = toWide(target);
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(wtmp.c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        DWORD err = ::GetLastError();
        if (!heldByOther(err) || attempt == replaceAttempts) return abandon(sysError("rename", path, err));
        ::Sleep(replacePauseMs);
    }
}

Status removeFile(const std::string& path) {
    if (!::DeleteFileW(toWide(path).c_str())) return fail(lastError("remove", path));
    return {};
}

Result<InputFile> InputFile::open(const std::string& path) {
    HANDLE h = openShared(path, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    return InputFile(reinterpret_cast<Handle>(h), path);
}

InputFile::InputFile(InputFile&& o) noexcept : h_(std::exchange(o.h_, noHandle)), path_(std::move(o.path_)) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        if (h_ != noHandle) ::CloseHandle(toHandle(h_));
        h_ = std::exchange(o.h_, noHandle);
        path_ = std::move(o.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (h_ != noHandle) ::CloseHandle(toHandle(h_));
}

Result<size_t> InputFile::readAt(char* buf, size_t n, int64_t offset) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(toHandle(h_), buf, want, &got, &at)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        return fail(sysError("read", path_, err));
    }
    return got;
}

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

void spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    auto program = findProgram(argv[0]);
    ScopedHandle null(openNullDevice());
    if (!program || !null.valid()) return;
    // A hidden console of its own and its own process group: our Ctrl+C never reaches it.
    auto started =
        startProcess(*program, argv, {null.get(), null.get(), null.get()}, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
    if (!started) return;
    ::CloseHandle(started->hThread);
    ::CloseHandle(started->hProcess);
}

std::vector<std::string> browserOpener(const std::string& url) { return {"cmd", "/c", "start", "", escapeForCmd(url)}; }

Result<Captured> runCaptured(const std::vector<std::string>& argv) {
    auto program = findProgram(argv[0]);
    if (!program) return fail(notFoundOnPath(argv[0]));
    ScopedHandle null(openNullDevice());
    if (!null.valid()) return fail(lastError("open", "NUL"));
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return fail(lastError("pipe", ""));
    ScopedHandle reader(readEnd), writer(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    auto started = startProcess(*program, argv, {null.get(), writer.get(), null.get()}, CREATE_NO_WINDOW);
    writer.close();  // the child's copy is the only writer left, so its exit ends the reads
    if (!started) return fail(started.error());
    ScopedHandle process(started->hProcess);
    ::CloseHandle(started->hThread);
    Captured result;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) result.out.append(buf, n);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return fail(lastError("wait", argv[0]));
    if (code != 0) return failf("exit status {}", code);
    return result;
}

}  // namespace platform
