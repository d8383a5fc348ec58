// Stands in for a program that leaves a child behind holding its output, as .NET
// tools leave build servers running: writes its first argument, starts itself again
// with the second, and ends. The child writes that a moment later, then stays for a
// minute.
#include <string>

#include <windows.h>
#include <shellapi.h>

namespace {

void writeLine(const wchar_t* text) {
    if (!*text) return;
    int len = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, line.data(), len, nullptr, nullptr);
    line.back() = '\r';
    line += '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

int main() {
    int n = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &n);
    if (n >= 2 && std::wstring(args[1]) == L"--later") {
        Sleep(200);
        writeLine(n >= 3 ? args[2] : L"");
        Sleep(60000);
        return 0;
    }
    writeLine(n >= 2 ? args[1] : L"");
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --later \"" + (n >= 3 ? args[2] : L"") + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}
