#include "support/capture.hpp"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <windows.h>

#include "cmdline_win.hpp"
#include "platform.hpp"
#include "unicode_win.hpp"

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    had_ = GetEnvironmentVariableW(platform::toWide(name_).c_str(), nullptr, 0) != 0;
    old_ = platform::getEnv(name_.c_str());
    SetEnvironmentVariableW(platform::toWide(name_).c_str(), value ? platform::toWide(value).c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    SetEnvironmentVariableW(platform::toWide(name_).c_str(), had_ ? platform::toWide(old_).c_str() : nullptr);
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        auto dir = std::filesystem::temp_directory_path() /
                   ("reelbox-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        if (CreateDirectoryW(dir.wstring().c_str(), nullptr)) {
            path_ = platform::cleanPath(platform::toUtf8(dir.wstring()));
            return;
        }
    }
    throw std::runtime_error("CreateDirectory failed");
}

namespace {

std::string drain(HANDLE h) {
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    CloseHandle(h);
    return s;
}

// This process's environment with the given NAME=value entries put on top.
std::wstring environmentWith(const std::vector<std::string>& env) {
    std::wstring block;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* p = current; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        bool replaced = false;
        for (const auto& kv : env) {
            std::wstring name = platform::toWide(kv.substr(0, kv.find('=') + 1));
            replaced = replaced || _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
        }
        if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(current);
    for (const auto& kv : env) block += platform::toWide(kv) + L'\0';
    return block + L'\0';
}

}  // namespace

RunResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    std::vector<std::string> argv{REELBOX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = platform::windowsCommandLine(argv);
    std::wstring environment = environmentWith(env);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(platform::toWide(REELBOX_BIN).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    CloseHandle(null);
    if (!ok) throw std::runtime_error("CreateProcess failed");
    RunResult r;
    std::thread errReader([&] { r.err = drain(errRead); });
    r.out = drain(outRead);
    errReader.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    r.status = static_cast<int>(code);
    return r;
}

const bool childCapsWork = false;

RunResult runCapped(const std::vector<std::string>&, const std::string&, ChildCaps, const std::string&) {
    throw std::logic_error("runCapped: no caps on a Windows child (check childCapsWork)");
}
