// POSIX only: byte-range locks across processes (with fork).
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

using platform::RangeLock;

// What another process finds: whether it could take the lock. The children here
// run library code without exec, which is safe only while these tests start no
// threads: no lock can be held across the fork.
bool childCanTake(const std::string& file, uint64_t at, RangeLock::Mode mode = RangeLock::Mode::exclusive) {
    pid_t pid = fork();
    if (pid == 0) {
        auto lock = RangeLock::tryAcquire(file, at, mode);
        _exit(lock && *lock ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(Locks, RangeLockExcludesOtherProcessesAndEndsWithItsHolder) {
    TempDir tmp;
    std::string file = tmp.file("lock");
    constexpr uint64_t at = uint64_t{1} << 47;
    {
        auto held = RangeLock::tryAcquire(file, at, RangeLock::Mode::exclusive);
        ASSERT_TRUE(held && *held);
        EXPECT_FALSE(childCanTake(file, at)) << "another process took a held lock";
        EXPECT_FALSE(childCanTake(file, at, RangeLock::Mode::shared)) << "another process shared a held lock";
        EXPECT_TRUE(childCanTake(file, at + 1)) << "the next byte is another lock";
    }
    EXPECT_TRUE(childCanTake(file, at)) << "a released lock stays taken";
    {
        auto shared = RangeLock::tryAcquire(file, at, RangeLock::Mode::shared);
        ASSERT_TRUE(shared && *shared);
        EXPECT_TRUE(childCanTake(file, at, RangeLock::Mode::shared));
        EXPECT_FALSE(childCanTake(file, at)) << "taken outright while shared";
    }
    EXPECT_EQ(permissionBits(file), 0600u);

    // A holder killed outright lets go as well.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        auto lock = RangeLock::tryAcquire(file, at, RangeLock::Mode::exclusive);
        char ok = lock && *lock ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_FALSE(RangeLock::tryAcquire(file, at, RangeLock::Mode::exclusive).value());
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(RangeLock::tryAcquire(file, at, RangeLock::Mode::exclusive).value()) << "a killed holder left the lock taken";
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
