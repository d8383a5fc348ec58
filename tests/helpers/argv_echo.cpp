// Stands in for the program behind a batch file: writes each argument it reads
// from its command line (the C runtime's rules) on a line of its own, as UTF-8.
#include <string>

#include <windows.h>
#include <shellapi.h>

int main() {
    int n = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string out;
    for (int i = 1; i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, args[i], -1, arg.data(), len, nullptr, nullptr);
        arg.resize(static_cast<size_t>(len) - 1);
        out += arg + "\n";
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return 0;
}
