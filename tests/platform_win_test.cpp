// What only the Windows side of the platform layer does: long paths, WTF-8,
// batch files through cmd, pipes, consoles and replacing a file held open.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "support/capture.hpp"
#include "support/scoped.hpp"
#include "support/sys.hpp"
#include "win_support.hpp"

namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Relative paths are resolved and "." and ".." removed before the prefix goes on,
// because the system takes an extended path literally; names lose the dots and
// spaces the system would drop. Paths past MAX_PATH, which the system's own
// resolver refuses on a stock Windows, come out the same way.
TEST(WindowsPaths, LongPathForm) {
    TempDir tmp;
    ScopedCwd in(tmp.path());
    std::string cwd = platform::absPath(".").value();
    std::string parent = platform::dirName(cwd);
    const std::string deep = std::string(150, 'd') + "\\" + std::string(150, 'e');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"C:\\Videos\\clip.mp4", "\\\\?\\C:\\Videos\\clip.mp4"},
        {"C:/Videos/./old/../clip.mp4", "\\\\?\\C:\\Videos\\clip.mp4"},
        {"\\\\nas\\share\\x\\..\\clip.mp4", "\\\\?\\UNC\\nas\\share\\clip.mp4"},
        {"//nas/share/clip.mp4", "\\\\?\\UNC\\nas\\share\\clip.mp4"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\?\\UNC\\nas\\share\\clip.mp4", "\\\\?\\UNC\\nas\\share\\clip.mp4"},
        {"clip.mp4", "\\\\?\\" + cwd + "\\clip.mp4"},
        {".\\sub\\..\\clip.mp4", "\\\\?\\" + cwd + "\\clip.mp4"},
        {"..\\clip.mp4", "\\\\?\\" + parent + "\\clip.mp4"},
        {"\\clip.mp4", "\\\\?\\" + cwd.substr(0, 2) + "\\clip.mp4"},
        {"C:\\" + deep + "\\.\\x\\..\\clip.mp4", "\\\\?\\C:\\" + deep + "\\clip.mp4"},
        {deep + "\\clip.mp4", "\\\\?\\" + cwd + "\\" + deep + "\\clip.mp4"},
        {"\\\\nas\\share\\" + deep, "\\\\?\\UNC\\nas\\share\\" + deep},
        {"C:\\Videos\\clip.mp4. .", "\\\\?\\C:\\Videos\\clip.mp4"},
        {"C:\\Videos.\\clip.mp4", "\\\\?\\C:\\Videos\\clip.mp4"},
        {"C:\\Videos\\clip..mp4", "\\\\?\\C:\\Videos\\clip..mp4"},
        {"C:\\my videos \\clip.mp4", "\\\\?\\C:\\my videos \\clip.mp4"},
        {"C:\\Videos\\ends in space \\", "\\\\?\\C:\\Videos\\ends in space "},
        {"C:\\Videos\\...", "\\\\?\\C:\\Videos"},
        {"C:\\..\\..\\clip.mp4", "\\\\?\\C:\\clip.mp4"},
        {"\\\\nas\\share\\..\\..\\clip.mp4", "\\\\?\\UNC\\nas\\share\\clip.mp4"},
        {"C://Videos\\\\clip.mp4", "\\\\?\\C:\\Videos\\clip.mp4"},
        {"C:\\", "\\\\?\\C:\\"},
        {cwd.substr(0, 2) + "clip.mp4", "\\\\?\\" + cwd + "\\clip.mp4"},
        {"NUL", "\\\\.\\NUL"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
        {"//./pipe/x", "\\\\.\\pipe\\x"},
        {"//?/C:/Videos/../clip.mp4", "\\\\?\\C:\\clip.mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::toUtf8(platform::longPath(c.in)), c.out) << c.in;
    EXPECT_EQ(platform::absPath(deep + "\\.\\clip.mp4 ").value(), cwd + "\\" + deep + "\\clip.mp4");
}

// Every file call goes through the extended form (Wine has no MAX_PATH limit, so
// this shows that the form works in each call, not that the limit is lifted).
TEST(WindowsPaths, FilesDeeperThanMaxPath) {
    TempDir tmp;
    std::string dir = tmp.path();
    for (int i = 0; dir.size() < 320; ++i) dir += "\\" + std::string(60, static_cast<char>('a' + i));
    std::string file = dir + "\\clip.mp4";
    ASSERT_TRUE(platform::makeDirs(dir, 0700));
    ASSERT_TRUE(platform::writeFileAtomic(file, "old", 0600));
    ASSERT_TRUE(platform::writeFileAtomic(file, "0123456789", 0600, true));
    EXPECT_EQ(platform::readFile(file).value(), "0123456789");
    EXPECT_EQ(platform::statFile(file).value().size, 10);
    char buf[3];
    EXPECT_EQ(platform::InputFile::open(file).value().readAt(buf, 3, 7).value(), 3u);
    EXPECT_TRUE(platform::removeFile(file));
    EXPECT_FALSE(platform::statFile(file));
}

// Unpaired surrogates (legal in Windows names) survive UTF-16 to UTF-8 and back.
TEST(WindowsText, Wtf8RoundTrip) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"caf\u00e9", "caf\xC3\xA9"},
        {L"a\xD83D\xDE00", "a\xF0\x9F\x98\x80"},
        {L"x\xD800", "x\xED\xA0\x80"},
        {L"\xDC00y", "\xED\xB0\x80y"},
        {L"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},
        {L"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::toUtf8(c.wide), c.utf8) << c.utf8;
        EXPECT_EQ(platform::toWide(c.utf8), c.wide) << c.utf8;
    }
    struct Invalid {
        std::string utf8;
        std::wstring wide;
    } invalid[] = {
        {"a\xFF" "b", L"a\uFFFDb"},
        {"\xC0\x80", L"\uFFFD\uFFFD"},
        {"\xF8\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE2\x82", L"\uFFFD\uFFFD"},
    };
    for (const auto& c : invalid) EXPECT_EQ(platform::toWide(c.utf8), c.wide);
}

// A child without a console of its own writes in the OEM code page.
TEST(WindowsText, ChildOutputFromTheOemCodePage) {
    struct Case {
        std::string bytes;
        UINT codePage;
        std::string utf8;
    } cases[] = {
        {"{\"name\": \"api\"}", 437, "{\"name\": \"api\"}"},
        {"caf\xC3\xA9", 437, "caf\xC3\xA9"},
        {"caf\x82", 437, "caf\xC3\xA9"},
        {"\x8F\xE0\xA8\xA2\xA5\xE2", 866, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::childTextToUtf8(c.bytes, c.codePage), c.utf8) << c.utf8;
}

// An aspire.bat found on PATH runs through cmd with its full path; the program
// it hands %* to reads every argument back as given, or the argument is refused.
// An aspire.bat in the working directory never runs.
TEST(WindowsProcesses, BatchFileArgumentsArriveVerbatim) {
    TempDir bin, work;
    fs::copy_file(ARGV_ECHO, bin.file("argv_echo.exe"));
    writeText(bin.file("aspire.bat"), "@\"%~dp0argv_echo.exe\" %*\r\n");
    writeText(work.file("aspire.bat"), "@echo planted> \"%~dp0ran.txt\"\r\n");
    ScopedCwd in(work.path());
    ScopedEnv path("PATH", nullptr), pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    auto missing = platform::runCaptured({"aspire", "describe"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "exec: \"aspire\": executable file not found in %PATH%");

    ScopedEnv onPath("PATH", bin.path().c_str());
    for (std::string arg : {"describe", "x&calc", "a b", "&echo pwned>pwned.txt", "^|<>()!", "a,b;c=d", "",
                            "dir\\", "dir with space\\", "a b\\\\", "a b\\\\\\", "caf\u00e9", "--format"}) {
        auto got = platform::runCaptured({"aspire", arg, "end"});
        ASSERT_TRUE(got) << arg << ": " << got.error().message;
        EXPECT_EQ(got->out, arg + "\nend\n") << arg;
    }
    for (std::string arg : {"%PATH%", "%OS", "say \"hi\"", "a\nb"}) {
        auto got = platform::runCaptured({"aspire", arg});
        ASSERT_FALSE(got) << arg;
        EXPECT_NE(got.error().message.find("cannot be passed safely to a batch file"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(work.file("ran.txt"))) << "the working directory's aspire.bat ran";
    EXPECT_FALSE(fs::exists(work.file("pwned.txt"))) << "an argument ran as a command";
}

// A PATH entry that is not fully qualified leads back into the working directory,
// so it is passed over like the working directory itself: an aspire.bat there or
// below it never runs, and the one in an absolute entry after it does.
TEST(WindowsProcesses, RelativePathEntriesAreSkipped) {
    TempDir bin, work;
    fs::copy_file(ARGV_ECHO, bin.file("argv_echo.exe"));
    writeText(bin.file("aspire.bat"), "@\"%~dp0argv_echo.exe\" %*\r\n");
    fs::create_directory(work.file("tools"));
    for (const std::string& dir : {work.path(), work.file("tools")})
        writeText(dir + "\\aspire.bat", "@echo planted> \"%~dp0ran.txt\"\r\n");
    ScopedCwd in(work.path());
    ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    const std::string& cwd = work.path();
    for (const std::string& relative : {std::string("."), std::string(".\\"), std::string("tools"),
                                        "..\\" + platform::baseName(cwd) + "\\tools", cwd.substr(2) + "\\tools",
                                        cwd.substr(0, 2) + "tools"}) {
        ScopedEnv path("PATH", (relative + ";" + bin.path()).c_str());
        auto got = platform::runCaptured({"aspire", "describe"});
        ASSERT_TRUE(got) << relative << ": " << got.error().message;
        EXPECT_EQ(got->out, "describe\n") << relative;
    }
    EXPECT_FALSE(fs::exists(work.file("ran.txt"))) << "the working directory's aspire.bat ran";
    EXPECT_FALSE(fs::exists(work.file("tools/ran.txt"))) << "the aspire.bat below the working directory ran";
}

// An empty write on a pipe reaches the reader as an empty read; only the closed
// pipe is the end.
TEST(WindowsConsole, EmptyWriteOnAPipeIsNotTheEnd) {
    Pipe pipe;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(platform::toHandle(pipe.writeEnd), "", 0, &n, nullptr));
    ASSERT_TRUE(WriteFile(platform::toHandle(pipe.writeEnd), "abc", 3, &n, nullptr));
    char buf[8];
    auto got = platform::readSome(pipe.readEnd, buf, sizeof buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), "abc");
}

// The console-mode query needs read access; a console opened for writing only is
// still a console, and the null device opened that way still is none.
TEST(WindowsConsole, WriteOnlyHandles) {
    platform::ScopedHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(nul.valid());
    EXPECT_FALSE(platform::isTerminal(reinterpret_cast<platform::Handle>(nul.get())));
    Pipe pipe;
    EXPECT_FALSE(platform::isTerminal(pipe.writeEnd));
    platform::ScopedHandle console(CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    if (!console.valid()) GTEST_SKIP() << "no console in this test run";
    EXPECT_TRUE(platform::isTerminal(reinterpret_cast<platform::Handle>(console.get())));
}

// A reader holding the file (with delete sharing, as ours do) does not hold up
// the replace, and goes on reading the old content.
TEST(WindowsFiles, ReplaceDoesNotWaitForAReader) {
    TempDir tmp;
    std::string path = tmp.file("cred.json");
    ASSERT_TRUE(platform::writeFileAtomic(path, "old", 0600));
    auto reader = platform::InputFile::open(path).value();
    auto replaced = platform::writeFileAtomic(path, "new", 0600);
    if (!replaced && underWine()) GTEST_SKIP() << "wine: a file held open cannot be replaced until it is closed";
    ASSERT_TRUE(replaced) << replaced.error().message;
    char buf[3];
    EXPECT_EQ(reader.readAt(buf, 3, 0).value(), 3u);
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(platform::readFile(path).value(), "new");
}

// The replacement of cred.json lets readers in from its creation on: renamed by
// handle, it is cred.json until the writer closes it, and a reader shut out then
// would take the login for missing. A reader thread opens the file and every
// replacement it finds while replaces run.
TEST(WindowsFiles, ReadersGetInWhileAFileIsReplaced) {
    TempDir tmp;
    std::string path = tmp.file("cred.json");
    ASSERT_TRUE(platform::writeFileAtomic(path, "old", 0600));
    std::atomic<bool> done{false};
    std::atomic<int> replacementsOpened{0};
    std::vector<std::string> faults;  // the reader's alone until it is joined
    std::thread reader([&] {
        std::wstring pattern = platform::toWide(path + ".tmp-*");
        while (!done) {
            auto got = platform::readFile(path);
            if (!got) faults.push_back(got.error().message);
            else if (*got != "old" && *got != "new") faults.push_back("torn: " + *got);
            WIN32_FIND_DATAW found;
            HANDLE search = FindFirstFileW(pattern.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) continue;
            do {
                std::string name = tmp.file(platform::toUtf8(found.cFileName));
                platform::ScopedHandle h(platform::openShared(name, GENERIC_READ, OPEN_EXISTING));
                if (h.valid()) ++replacementsOpened;
                else if (GetLastError() == ERROR_SHARING_VIOLATION) faults.push_back("shut out of " + name);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    });
    for (int i = 0; i < 400 && (i < 40 || replacementsOpened < 3); ++i) {
        auto written = platform::writeFileAtomic(path, i % 2 ? "old" : "new", 0600);
        EXPECT_TRUE(written) << written.error().message;
    }
    done = true;
    reader.join();
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GT(replacementsOpened, 0) << "the reader never met a replacement";
}

}  // namespace
