// Windows: files, owner-only access lists and whole-file replacement.
#include "platform.hpp"

#include "win_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace platform {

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

namespace {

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

// The file a symbolic link ends at, in extended form; other paths as they are.
std::string followLinks(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(longPath(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    ScopedHandle h(openShared(path, 0, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) return path;
    DWORD size = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
    std::wstring final(size, L'\0');
    DWORD n = size ? ::GetFinalPathNameByHandleW(h.get(), final.data(), size, FILE_NAME_NORMALIZED) : 0;
    if (n == 0 || n >= size) return path;
    final.resize(n);
    return toUtf8(final);
}

// Gives the temporary file the target's access rules, as keepMode asks.
void copyAccessRules(const std::string& from, HANDLE to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(longPath(from).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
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

// Runs op (which returns a Windows error code) again while another process holds
// the file, for a while.
template <class Op>
DWORD retryWhileHeld(Op op) {
    for (int attempt = 1;; ++attempt) {
        DWORD err = op();
        if (err == ERROR_SUCCESS || !heldByOther(err) || attempt == replaceAttempts) return err;
        ::Sleep(replacePauseMs);
    }
}

// Windows 10 1607 and later; the headers declare it only for a newer target.
constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file h over target. With POSIX semantics the replace goes
// through while others hold the target with delete sharing (they keep reading
// the old file); MoveFileExW waits until every handle on it is closed.
DWORD renameByHandle(HANDLE h, const std::wstring& target) {
    size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<char> buf(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, target.c_str(), nameBytes + sizeof(wchar_t));
    if (::SetFileInformationByHandle(h, fileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) return ERROR_SUCCESS;
    return ::GetLastError();
}

// Errors of a system or file system that cannot replace by handle (Windows 10
// before 1607, FAT, some network shares).
bool renameUnsupported(DWORD err) {
    return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
           err == ERROR_CALL_NOT_IMPLEMENTED;
}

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

// Size, time and kind of an open file. Windows counts 100 ns ticks from 1601-01-01.
Result<FileInfo> infoOf(HANDLE h, std::string_view path) {
    // Consoles, NUL and pipes are character or pipe handles, with no file information
    // to read: neither folders nor regular files.
    if (::GetFileType(h) != FILE_TYPE_DISK) return FileInfo{};
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(h, &data)) return fail(lastError("stat", path));
    constexpr int64_t ticksFrom1601To1970 = 116444736000000000;
    int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    FileInfo info;
    info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.modTimeNs = (ticks - ticksFrom1601To1970) * 100;
    info.isDir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    info.isRegular = !info.isDir && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    return info;
}

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
    // A handle on the file itself, so that a symbolic link is described by its
    // target as readers see it (the attribute query describes the link). Reading
    // attributes takes no share access, so holders of the file do not stand in the way.
    ScopedHandle h(openShared(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) return fail(lastError("stat", path));
    return infoOf(h.get(), path);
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
    DWORD attrs = ::GetFileAttributesW(longPath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(sysError("mkdir", path, ERROR_DIRECTORY));
    }
    std::string parent = dirName(path);
    if (parent != path && parent != ".") RB_TRY(makeDirs(parent, mode));
    Protection protection(mode, true);
    RB_TRY(protection.check(path));
    if (!::CreateDirectoryW(longPath(path).c_str(), protection.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(lastError("mkdir", path));
    }
    return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool keepMode) {
    std::string target = followLinks(path);
    bool keepRules = keepMode && ::GetFileAttributesW(longPath(target).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (keepRules) {
        // A file its owner may not write is refused, not replaced behind its back.
        ScopedHandle existing(openShared(target, GENERIC_WRITE, OPEN_EXISTING, nullptr));
        if (!existing.valid() && ::GetLastError() != ERROR_FILE_NOT_FOUND) return fail(lastError("open", path));
    }
    Protection protection(keepRules ? 0644 : mode, false);
    RB_TRY(protection.check(path));

    std::wstring wtmp;
    ScopedHandle h;
    for (int tries = 0; !h.valid(); ++tries) {
        wtmp = longPath(tempName(target));
        // Once renamed by handle this handle is the file until it closes: readers
        // must get in meanwhile, or they would take the login for missing.
        h.reset(::CreateFileW(wtmp.c_str(), GENERIC_WRITE | WRITE_DAC | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              protection.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid() && (::GetLastError() != ERROR_FILE_EXISTS || tries > 100)) return fail(lastError("open", path));
    }
    auto abandon = [&](Error e) {
        h.close();
        ::DeleteFileW(wtmp.c_str());
        return fail(std::move(e));
    };
    if (keepRules) copyAccessRules(target, h.get());
    if (auto written = writeHandleWhole(h.get(), data, path); !written) return abandon(written.error());
    if (!::FlushFileBuffers(h.get())) return abandon(lastError("sync", path));
    std::wstring wtarget = longPath(target);
    DWORD err = retryWhileHeld([&] { return renameByHandle(h.get(), wtarget); });
    if (renameUnsupported(err)) {
        h.close();
        err = retryWhileHeld([&] {
            return ::MoveFileExW(wtmp.c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                       ? ERROR_SUCCESS
                       : ::GetLastError();
        });
    }
    if (err != ERROR_SUCCESS) return abandon(sysError("rename", path, err));
    return {};
}

Status rewriteFileInPlace(const std::string& path, std::string_view data) {
    ScopedHandle h(openShared(path, GENERIC_WRITE, OPEN_EXISTING));
    if (!h.valid()) return fail(lastError("open", path));
    RB_TRY(writeHandleWhole(h.get(), data, path));
    // The end moves to where the new text ends, only once it is all written.
    if (!::SetEndOfFile(h.get())) return fail(lastError("truncate", path));
    if (!::FlushFileBuffers(h.get())) return fail(lastError("sync", path));
    return {};
}

Status removeFile(const std::string& path) {
    if (!::DeleteFileW(longPath(path).c_str())) return fail(lastError("remove", path));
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

namespace {

// Locale-independent, so a name maps the same way on every machine and every run.
std::string lowerCase(std::string_view s) {
    std::wstring wide = toWide(s);
    if (wide.empty()) return {};
    int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), nullptr,
                            0, nullptr, nullptr, 0);
    std::wstring lower(static_cast<size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), lower.data(), n,
                    nullptr, nullptr, 0);
    return toUtf8(lower);
}

// Strips the "\\?\" prefix that final paths carry.
std::string withoutLongPrefix(std::string p) {
    if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
    if (p.starts_with("\\\\?\\")) return p.substr(4);
    return p;
}

}  // namespace

Result<FileInfo> InputFile::info() const { return infoOf(toHandle(h_), path_); }

std::string identityOfFinalPath(std::wstring_view finalPath) { return lowerCase(withoutLongPrefix(toUtf8(finalPath))); }

Result<std::string> identityPath(const std::string& absPath) {
    // No access to the data is needed to learn the name; backup semantics open folders too.
    ScopedHandle h(openShared(absPath, 0, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) return fail(lastError("open", absPath));
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        // A volume without a drive letter has no such path: the name as given stands for it.
        if (n == 0) return lowerCase(absPath);
        if (n < buf.size()) return identityOfFinalPath(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating null
    }
}

Result<HANDLE> openPrivate(const std::string& path) {
    Protection protection(0600, false);
    RB_TRY(protection.check(path));
    HANDLE h = openShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, protection.attributes());
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    return h;
}

}  // namespace platform
