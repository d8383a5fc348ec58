// Windows: finding programs, building their command lines and starting them.
#include "platform.hpp"

#include "cmdline_win.hpp"
#include "textfmt.hpp"
#include "win_support.hpp"

#include <algorithm>
#include <optional>

#include <windows.h>

namespace platform {

namespace {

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
