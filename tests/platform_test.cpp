#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>



#include "platform.hpp"
#include "support/capture.hpp"
#include "textfmt.hpp"
#include "support/sys.hpp"

namespace {

// Each row gives the result on POSIX and on Windows, which also knows "\",
// drive letters and UNC volumes.
TEST(Paths, CleanJoinBase) {
    struct Case {
        std::string got, posix, windows;
    } cases[] = {
        {platform::cleanPath("a//b/./c/../d/"), "a/b/d", "a\\b\\d"},
        {platform::cleanPath("/../x"), "/x", "\\x"},
        {platform::cleanPath("../x"), "../x", "..\\x"},
        {platform::cleanPath(""), ".", "."},
        {platform::joinPath("", ".reelbox"), ".reelbox", ".reelbox"},
        {platform::joinPath("/home/ann/", ".reelbox"), "/home/ann/.reelbox", "\\home\\ann\\.reelbox"},
        {platform::baseName("/home/ann/clip.final.mp4"), "clip.final.mp4", "clip.final.mp4"},
        {platform::baseName("clip.mp4"), "clip.mp4", "clip.mp4"},
        {platform::dirName("/home/ann/clip.mp4"), "/home/ann", "\\home\\ann"},
        {platform::cleanPath("C:\\Users\\ann\\..\\bob\\.\\clip.mp4"), "C:\\Users\\ann\\..\\bob\\.\\clip.mp4",
         "C:\\Users\\bob\\clip.mp4"},
        {platform::cleanPath("C:/Users//ann/"), "C:/Users/ann", "C:\\Users\\ann"},
        {platform::cleanPath("C:\\..\\x"), "C:\\..\\x", "C:\\x"},
        {platform::cleanPath("C:"), "C:", "C:."},
        {platform::cleanPath("\\\\server\\share\\..\\x"), "\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
        {platform::joinPath("C:\\Users\\ann", ".reelbox"), "C:\\Users\\ann/.reelbox", "C:\\Users\\ann\\.reelbox"},
        {platform::baseName("C:\\Videos\\clip.mp4"), "C:\\Videos\\clip.mp4", "clip.mp4"},
        {platform::baseName("\\\\nas\\videos\\clip.mp4"), "\\\\nas\\videos\\clip.mp4", "clip.mp4"},
        {platform::dirName("C:\\Videos\\clip.mp4"), ".", "C:\\Videos"},
        {platform::dirName("C:\\clip.mp4"), ".", "C:\\"},
        {platform::dirName("\\\\nas\\videos\\clip.mp4"), ".", "\\\\nas\\videos\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, thisSystem.windows ? c.windows : c.posix);
}

TEST(Paths, AbsPathJoinsTheWorkingDirectory) {
    std::string cwd = platform::cleanPath(std::filesystem::current_path().string());
    std::string sep(1, platform::pathSeparator);
    EXPECT_EQ(platform::absPath("a/../b.mp4").value(), cwd + sep + "b.mp4");
    if (thisSystem.windows) {
        EXPECT_EQ(platform::absPath("C:\\x\\\\y").value(), "C:\\x\\y");
        EXPECT_EQ(platform::absPath("\\\\nas\\videos\\a\\..\\clip.mp4").value(), "\\\\nas\\videos\\clip.mp4");
    } else {
        EXPECT_EQ(platform::absPath("/x//y").value(), "/x/y");
    }
}

TEST(Files, OwnerOnlyFromCreation) {
    TempDir tmp;
    std::string dir = tmp.file("a/b/c");
    ScopedUmask permissive(0);  // modes must not depend on a permissive umask
    ASSERT_TRUE(platform::makeDirs(dir, 0700));
    ASSERT_TRUE(platform::writeFileAtomic(dir + "/cred.json", "secret", 0600));
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(tmp.file("a")), 0700u);
    EXPECT_EQ(permissionBits(dir), 0700u);
    EXPECT_EQ(permissionBits(dir + "/cred.json"), 0600u);
    EXPECT_EQ(platform::readFile(dir + "/cred.json").value(), "secret");
}

TEST(Files, AtomicReplaceKeepsModeAndFollowsSymlinks) {
    TempDir tmp;
    std::string target = tmp.file("real.json"), link = tmp.file("link.json");
    ASSERT_TRUE(platform::writeFileAtomic(target, "old content that is longer", 0640));
    SYMLINK_OR_SKIP(target, link);
    ASSERT_TRUE(platform::writeFileAtomic(link, "new", 0644, true));
    EXPECT_EQ(platform::readFile(target).value(), "new");
    EXPECT_EQ(permissionBits(target), thisSystem.windows ? 0644u : 0640u);  // Windows has no group bits
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link itself stays a link";
    // No temporary files are left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(Files, ErrorsNameTheOperationAndPath) {
    TempDir tmp;
    auto r = platform::readFile(tmp.file("missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + tmp.file("missing") + ": " + thisSystem.notFound);
    EXPECT_TRUE(platform::isNotExist(r.error()));
    auto st = platform::statFile(tmp.file("missing"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "stat " + tmp.file("missing") + ": " + thisSystem.notFound);
    ASSERT_FALSE(platform::writeFileAtomic(tmp.file("no/dir/f"), "x", 0600));
}

TEST(Files, StatAndPositionalReads) {
    TempDir tmp;
    std::string path = tmp.file("f");
    std::ofstream(path, std::ios::binary) << "0123456789";
    auto info = platform::statFile(path).value();
    EXPECT_EQ(info.size, 10);
    EXPECT_FALSE(info.isDir);
    EXPECT_GT(info.modTimeNs, int64_t(1'600'000'000) * 1'000'000'000);
    EXPECT_TRUE(platform::statFile(tmp.path()).value().isDir);
    auto f = platform::InputFile::open(path).value();
    char buf[4];
    EXPECT_EQ(f.readAt(buf, 4, 6).value(), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(f.readAt(buf, 4, 10).value(), 0u);
}

// The open file's size and time follow every change made through any path.
TEST(Files, OpenFileInfoFollowsChanges) {
    TempDir tmp;
    std::string path = tmp.file("f");
    std::ofstream(path, std::ios::binary) << "0123456789";
    auto old = std::filesystem::last_write_time(path) - std::chrono::hours(1);
    std::filesystem::last_write_time(path, old);
    auto f = platform::InputFile::open(path).value();
    auto opened = f.info().value();
    auto stat = platform::statFile(path).value();
    EXPECT_EQ(opened.size, 10);
    EXPECT_EQ(opened.modTimeNs, stat.modTimeNs);

    std::ofstream(path, std::ios::binary | std::ios::app) << "ab";
    EXPECT_EQ(f.info().value().size, 12) << "appended";
    std::filesystem::resize_file(path, 4);
    EXPECT_EQ(f.info().value().size, 4) << "truncated";
    std::filesystem::last_write_time(path, old + std::chrono::seconds(1));
    EXPECT_NE(f.info().value().modTimeNs, opened.modTimeNs) << "touched";
}

// A linked file reads as its target, as the uploader's reader sees it.
TEST(Files, StatDescribesALinksTarget) {
    TempDir tmp;
    std::string target = tmp.file("clip.mp4"), link = tmp.file("link.mp4");
    std::ofstream(target, std::ios::binary) << "0123456789";
    SYMLINK_OR_SKIP(target, link);
    auto viaLink = platform::statFile(link).value();
    auto direct = platform::statFile(target).value();
    EXPECT_EQ(viaLink.size, 10);
    EXPECT_EQ(viaLink.modTimeNs, direct.modTimeNs);
    EXPECT_FALSE(viaLink.isDir);
}

TEST(Files, NonAsciiNamesRoundTrip) {
    TempDir tmp;
    std::string dir = platform::joinPath(tmp.path(), "Vid\u00e9os \u65e5\u672c");
    std::string path = platform::joinPath(dir, "r\u00e9sum\u00e9 \u2014 clip.mp4");
    ASSERT_TRUE(platform::makeDirs(dir, 0700));
    ASSERT_TRUE(platform::writeFileAtomic(path, "0123456789", 0644));
    EXPECT_EQ(platform::statFile(path).value().size, 10);
    EXPECT_EQ(platform::readFile(path).value(), "0123456789");
    char buf[3];
    EXPECT_EQ(platform::InputFile::open(path).value().readAt(buf, 3, 7).value(), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(platform::baseName(platform::absPath(path).value()), "r\u00e9sum\u00e9 \u2014 clip.mp4");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())))) << "the name on disk is the same text";
}

// A reader that has the file open while it is replaced sees the old content whole,
// and the replace still lands once the reader lets go (Wine refuses it until then).
TEST(Files, AtomicReplaceWhileAReaderHoldsTheFile) {
    TempDir tmp;
    std::string path = tmp.file("state.json");
    const std::string before(100000, 'a'), after(50000, 'b');
    ASSERT_TRUE(platform::writeFileAtomic(path, before, 0600));
    auto reader = std::make_optional(platform::InputFile::open(path).value());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string seen(before.size(), '\0');
        size_t got = 0;
        while (size_t n = reader->readAt(seen.data() + got, seen.size() - got, static_cast<int64_t>(got)).value_or(0)) got += n;
        EXPECT_EQ(seen.substr(0, got), before);
        reader.reset();
    });
    auto replaced = platform::writeFileAtomic(path, after, 0600);
    release.join();
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(platform::readFile(path).value(), after);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file left";
}

// Where a folder takes no new files, a file in it is rewritten in place: the new
// text whole, nothing left of a longer old one, its mode kept.
TEST(Files, RewriteInPlace) {
    TempDir tmp;
    std::string path = platform::joinPath(tmp.path(), "cred.json");
    ASSERT_TRUE(platform::writeFileAtomic(path, "{}", 0600));
    for (std::string text : {std::string("a longer text than before"), std::string("short"), std::string(100000, 'x'), std::string()}) {
        ASSERT_TRUE(platform::rewriteFileInPlace(path, text));
        EXPECT_EQ(platform::readFile(path).value(), text);
    }
    auto missing = platform::rewriteFileInPlace(platform::joinPath(tmp.path(), "missing.json"), "{}");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::isNotExist(missing.error())) << missing.error().message;
    EXPECT_FALSE(std::filesystem::exists(platform::joinPath(tmp.path(), "missing.json")));
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(path), 0600u);
}

TEST(Processes, RunCapturedReportsNotFoundExitStatusAndOutput) {
    auto missing = platform::runCaptured({"reelbox-no-such-program-xyz"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "exec: \"reelbox-no-such-program-xyz\": executable file not found in " + thisSystem.pathVariable);
    struct Script {
        std::string posix, windows;
    };
    Script failing{"echo out; echo err >&2; exit 3", "echo out& echo err 1>&2& exit /b 3"};
    auto failed = platform::runCaptured(shellCommand(thisSystem.windows ? failing.windows : failing.posix));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "exit status 3");
    Script printing{"read x || echo no-stdin; echo 'a b'; echo hidden >&2",
                    "set /p x=|| echo no-stdin& echo a b& echo hidden 1>&2"};
    auto ok = platform::runCaptured(shellCommand(thisSystem.windows ? printing.windows : printing.posix));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->out, thisSystem.windows ? "no-stdin\r\na b\r\n" : "no-stdin\na b\n");
}

// A program may leave children running that hold its output open (.NET tools leave
// build servers behind). Once it has exited, what comes within a moment is read,
// and then the capture ends without waiting for them.
TEST(Processes, RunCapturedDoesNotWaitForChildrenLeftBehind) {
    Lingering lingering("early", "late");
    auto start = std::chrono::steady_clock::now();
    auto run = platform::runCaptured(lingering.command());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->out, thisSystem.windows ? "early\r\nlate\r\n" : "early\nlate\n");
    EXPECT_LT(took, std::chrono::seconds(30)) << "waited for the child left behind";
}

// A batch file runs through cmd, which acts on &|<>^ and %VAR% even in arguments:
// every argument that is not a plain word goes in quotes, and what quoting cannot
// make safe is refused.
TEST(Processes, BatchCommandLineQuotesOrRefuses) {
    const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
    const std::string script = "C:\\Program Files\\Aspire\\aspire.cmd";
    const std::string head = "\"" + cmd + "\" /d /v:off /s /c \"\"" + script + "\"";
    struct Case {
        std::string arg, quoted;
    } cases[] = {
        {"describe", "describe"},
        {"--format", "--format"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"", "\"\""},
        {"x&calc", "\"x&calc\""},
        {"a b", "\"a b\""},
        {"^|<>()!,;=", "\"^|<>()!,;=\""},
        {"dir with space\\", "\"dir with space\\\\\""},
        {"a b\\\\", "\"a b\\\\\\\\\""},
        {"a b\\\\\\", "\"a b\\\\\\\\\\\\\""},
        {"caf\u00e9", "\"caf\u00e9\""},
    };
    for (const auto& c : cases) {
        auto line = platform::batchCommandLine(cmd, script, {c.arg});
        ASSERT_TRUE(line) << c.arg;
        EXPECT_EQ(*line, head + " " + c.quoted + "\"") << c.arg;
    }
    EXPECT_EQ(platform::batchCommandLine(cmd, script, {"describe", "api"}).value(), head + " describe api\"");
    for (const std::string& refused : std::vector<std::string>{"%PATH%", "say \"hi\"", "a\nb", "a\rb", std::string("a\0b", 3)}) {
        auto line = platform::batchCommandLine(cmd, script, {"describe", refused});
        ASSERT_FALSE(line) << refused;
        EXPECT_EQ(line.error().message, "argument " + quote(refused) + " cannot be passed safely to a batch file");
    }
    EXPECT_FALSE(platform::batchCommandLine(cmd, "C:\\100%\\aspire.bat", {}));
}

TEST(Processes, SpawnDetachedDoesNotWait) {
    TempDir tmp;
    std::string marker = tmp.file("ran");
    auto start = std::chrono::steady_clock::now();
    std::string posix = "sleep 0.3; touch '" + marker + "'";
    // No quotes: the whole script goes out as one argument quoted for the C runtime,
    // whose \" cmd does not read back (the test folder's path has no spaces).
    std::string windows = "ping -n 2 127.0.0.1 >NUL & echo x>" + marker;
    platform::spawnDetached(shellCommand(thisSystem.windows ? windows : posix));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
