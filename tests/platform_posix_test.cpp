// POSIX only: named locks across processes (with fork), and the umask.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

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

TEST(Files, NewFileHonoursTheUmask) {
    TempDir tmp;
    mode_t old = umask(027);
    ASSERT_TRUE(platform::writeFileAtomic(tmp.file("new.json"), "{}", 0644, true));
    ASSERT_TRUE(platform::writeFileAtomic(tmp.file("cred.json"), "{}", 0600));
    umask(old);
    EXPECT_EQ(permissionBits(tmp.file("new.json")), 0640u);
    EXPECT_EQ(permissionBits(tmp.file("cred.json")), 0600u);
}

}  // namespace
