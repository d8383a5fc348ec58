#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <csignal>
#include <future>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.hpp"
#include "support/capture.hpp"

namespace {

unsigned modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(Paths, CleanJoinBase) {
    EXPECT_EQ(platform::cleanPath("a//b/./c/../d/"), "a/b/d");
    EXPECT_EQ(platform::cleanPath("/../x"), "/x");
    EXPECT_EQ(platform::cleanPath("../x"), "../x");
    EXPECT_EQ(platform::cleanPath(""), ".");
    EXPECT_EQ(platform::joinPath("", ".reelbox"), ".reelbox");
    EXPECT_EQ(platform::joinPath("/home/ann/", ".reelbox"), "/home/ann/.reelbox");
    EXPECT_EQ(platform::baseName("/home/ann/clip.final.mp4"), "clip.final.mp4");
    EXPECT_EQ(platform::baseName("clip.mp4"), "clip.mp4");
    EXPECT_EQ(platform::dirName("/home/ann/clip.mp4"), "/home/ann");
}

TEST(Paths, AbsPathJoinsTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(platform::absPath("a/../b.mp4").value(), std::string(cwd) + "/b.mp4");
    EXPECT_EQ(platform::absPath("/x//y").value(), "/x/y");
}

TEST(Files, OwnerOnlyFromCreation) {
    TempDir tmp;
    std::string dir = tmp.file("a/b/c");
    mode_t old = umask(0);  // modes must not depend on a permissive umask
    ASSERT_TRUE(platform::makeDirs(dir, 0700));
    ASSERT_TRUE(platform::writeFileAtomic(dir + "/cred.json", "secret", 0600));
    umask(old);
    EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/cred.json"), 0600u);
    EXPECT_EQ(platform::readFile(dir + "/cred.json").value(), "secret");
}

TEST(Files, AtomicReplaceKeepsModeAndFollowsSymlinks) {
    TempDir tmp;
    std::string target = tmp.file("real.json"), link = tmp.file("link.json");
    ASSERT_TRUE(platform::writeFileAtomic(target, "old content that is longer", 0640));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(platform::writeFileAtomic(link, "new", 0644, true));
    EXPECT_EQ(platform::readFile(target).value(), "new");
    EXPECT_EQ(modeOf(target), 0640u);
    struct stat st{};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays a link";
    // No temporary files are left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST(Files, NewFileHonoursTheUmask) {
    TempDir tmp;
    mode_t old = umask(027);
    ASSERT_TRUE(platform::writeFileAtomic(tmp.file("new.json"), "{}", 0644, true));
    ASSERT_TRUE(platform::writeFileAtomic(tmp.file("cred.json"), "{}", 0600));
    umask(old);
    EXPECT_EQ(modeOf(tmp.file("new.json")), 0640u);
    EXPECT_EQ(modeOf(tmp.file("cred.json")), 0600u);
}

TEST(Files, ErrorsNameTheOperationAndPath) {
    TempDir tmp;
    auto r = platform::readFile(tmp.file("missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + tmp.file("missing") + ": no such file or directory");
    auto st = platform::statFile(tmp.file("missing"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "stat " + tmp.file("missing") + ": no such file or directory");
    ASSERT_FALSE(platform::writeFileAtomic(tmp.file("no/dir/f"), "x", 0600));
}

TEST(Files, StatAndPositionalReads) {
    TempDir tmp;
    std::string path = tmp.file("f");
    std::ofstream(path) << "0123456789";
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

TEST(Processes, RunCapturedReportsNotFoundExitStatusAndOutput) {
    auto missing = platform::runCaptured({"reelbox-no-such-program-xyz"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "exec: \"reelbox-no-such-program-xyz\": executable file not found in $PATH");
    auto failed = platform::runCaptured({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "exit status 3");
    auto ok = platform::runCaptured({"sh", "-c", "read x || echo no-stdin; echo 'a b'; echo hidden >&2"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->out, "no-stdin\na b\n");
}

TEST(Processes, SpawnDetachedDoesNotWait) {
    TempDir tmp;
    std::string marker = tmp.file("ran");
    auto start = std::chrono::steady_clock::now();
    platform::spawnDetached({"sh", "-c", "sleep 0.3; touch '" + marker + "'"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) usleep(20'000);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

// What another process finds: whether it could take the lock.
bool childCanTake(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = platform::NamedLock::tryAcquire(name);
        _exit(lock && *lock ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(Locks, NamedLockIsExclusiveAndEndsWithItsHolder) {
    std::string name = "test-" + std::to_string(getpid());
    {
        auto held = platform::NamedLock::tryAcquire(name);
        ASSERT_TRUE(held && *held);
        auto otherThread = std::async(std::launch::async, [&] { return platform::NamedLock::tryAcquire(name); }).get();
        ASSERT_TRUE(otherThread);
        EXPECT_FALSE(*otherThread) << "another thread took a held lock";
        EXPECT_FALSE(childCanTake(name)) << "another process took a held lock";
    }
    EXPECT_TRUE(childCanTake(name)) << "a released lock stays taken";

    // A holder killed outright lets go as well.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        auto lock = platform::NamedLock::tryAcquire(name);
        char ok = lock && *lock ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_FALSE(platform::NamedLock::tryAcquire(name).value());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(platform::NamedLock::tryAcquire(name).value()) << "a killed holder left the lock taken";
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
