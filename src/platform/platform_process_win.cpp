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
// directory is not searched, so a file dropped there cannot stand in for a tool;
// nor are relative PATH entries ("." or "bin"), which lead back into it.
std::optional<std::wstring> findProgram(const std::string& name) {
    auto exts = pathExtensions();
    if (name.find_first_of("/\\:") != std::string::npos) return withProgramExtension(toWide(name), exts);
    std::string path = getEnv("PATH");
    for (std::string_view rest = path; !rest.empty();) {
        size_t semi = rest.find(';');
        std::string_view dir = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (!isFullyQualified(dir)) continue;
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

// What CreateProcessW is given: the program file and the whole command line.
struct Launch {
    std::wstring program;
    std::wstring commandLine;
};

// The system's own cmd.exe: a bare "cmd" would be looked up in the working
// directory first.
std::wstring systemCmd() {
    wchar_t dir[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
    return std::wstring(dir, n) + L"\\cmd.exe";
}

bool isBatchFile(const std::wstring& program) {
    std::string lower = toLower(toUtf8(program));
    return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

// CreateProcessW would run a batch file through cmd by itself, with a command line
// quoted for the C runtime that cmd reads differently, so we build cmd's ourselves.
Result<Launch> launchFor(const std::vector<std::string>& argv) {
    auto program = findProgram(argv[0]);
    if (!program) return fail(errorf("exec: {}: executable file not found in %PATH%", quote(argv[0])));
    if (!isBatchFile(*program)) return Launch{*program, windowsCommandLine(argv)};
    std::wstring cmd = systemCmd();
    auto line = batchCommandLine(toUtf8(cmd), toUtf8(*program), {argv.begin() + 1, argv.end()});
    if (!line) return fail(errorf("exec: {}: {}", quote(argv[0]), line.error().message));
    return Launch{cmd, toWide(*line)};
}

// Starts the program with exactly the given standard streams inherited, nothing else.
Result<PROCESS_INFORMATION> startProcess(const Launch& launch, ChildStreams streams, DWORD flags) {
    std::string name = toUtf8(launch.program);
    std::vector<HANDLE> inherit;
    for (HANDLE h : {streams.in, streams.out, streams.err}) {
        if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string storage(size, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(lastError("fork/exec", name));
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = streams.in;
    si.StartupInfo.hStdOutput = streams.out;
    si.StartupInfo.hStdError = streams.err;
    si.lpAttributeList = attrs;
    std::wstring line = launch.commandLine;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(launch.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                               flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                               &si.StartupInfo, &pi);
    DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) return fail(sysError("fork/exec", name, err));
    return pi;
}

// Starts launch with its standard streams on the null device; never waits.
void startDetached(const Launch& launch) {
    ScopedHandle null(openNullDevice());
    if (!null.valid()) return;
    // A hidden console of its own and its own process group: our Ctrl+C never reaches it.
    auto started =
        startProcess(launch, {null.get(), null.get(), null.get()}, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
    if (!started) return;
    ::CloseHandle(started->hThread);
    ::CloseHandle(started->hProcess);
}

// Reads the child's output from pipe into out until every writer has closed it, or
// until capturedAfterExit after process ended. Only what is there is read, so that
// no read blocks past that point.
Status readUntilExited(HANDLE pipe, HANDLE process, std::string& out) {
    constexpr DWORD sliceMs = 50;  // how often a running child is looked at
    std::optional<ULONGLONG> stopAt;
    char buf[65536];
    for (;;) {
        DWORD avail = 0;
        // Fails once every writer is gone (a broken pipe).
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return {};
        if (avail > 0) {
            size_t n = RB_TRY(readSome(reinterpret_cast<Handle>(pipe), buf, std::min<size_t>(avail, sizeof buf)));
            if (n == 0) return {};
            out.append(buf, n);
        }
        if (!stopAt && ::WaitForSingleObject(process, avail > 0 ? 0 : sliceMs) == WAIT_OBJECT_0) {
            stopAt = ::GetTickCount64() + std::chrono::milliseconds(capturedAfterExit).count();
        }
        if (stopAt) {
            if (::GetTickCount64() >= *stopAt) return {};
            if (avail == 0) ::Sleep(sliceMs);
        }
    }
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
    if (auto launch = launchFor(argv)) startDetached(*launch);
}

void openBrowser(const std::string& url) {
    std::wstring cmd = systemCmd();
    startDetached({cmd, toWide(browserCommandLine(toUtf8(cmd), url))});
}

Result<Captured> runCaptured(const std::vector<std::string>& argv) {
    auto launch = launchFor(argv);
    if (!launch) return fail(launch.error());
    ScopedHandle null(openNullDevice());
    if (!null.valid()) return fail(lastError("open", "NUL"));
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // Room for a burst while the reader looks at the process between reads.
    if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 20)) return fail(lastError("pipe", ""));
    ScopedHandle reader(readEnd), writer(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    auto started = startProcess(*launch, {null.get(), writer.get(), null.get()}, CREATE_NO_WINDOW);
    writer.close();  // the child's copy is the only writer left, so its exit ends the reads
    if (!started) return fail(started.error());
    ScopedHandle process(started->hProcess);
    ::CloseHandle(started->hThread);
    std::string out;
    RB_TRY(readUntilExited(reader.get(), process.get(), out));
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return fail(lastError("wait", argv[0]));
    if (code != 0) return failf("exit status {}", code);
    return Captured{childTextToUtf8(std::move(out), ::GetOEMCP())};
}

}  // namespace platform
