// Locks between runs: what a refused lock call means, and who counts as waiting.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "locks.hpp"
#include "platform.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

// The system refusing the lock call itself (here an offset it cannot lock at, as a
// file system without locks would refuse any) is an error, never a lock held by
// another run, nor a lock taken.
TEST(Locks, RefusedLockCallIsAnError) {
    // Windows takes a one-byte lock at any 64-bit offset, the last one included.
    if (thisSystem.windows) GTEST_SKIP() << "windows: no lock call that the system refuses can be made here";
    using platform::RangeLock;
    TempDir tmp;
    std::string file = tmp.file("lock");
    for (auto mode : {RangeLock::Mode::exclusive, RangeLock::Mode::shared}) {
        auto lock = RangeLock::tryAcquire(file, UINT64_MAX, mode);
        ASSERT_FALSE(lock && *lock) << "a lock was taken";
        ASSERT_FALSE(lock) << "taken for held by another run";
        EXPECT_TRUE(lock.error().message.starts_with("lock " + file + ": ")) << lock.error().message;
    }
}

// Each waiting run holds its own place: one that gives up leaves the others counted.
TEST(Locks, WaiterThatGivesUpLeavesTheOthersWaiting) {
    TempDir tmp;
    std::string file = tmp.file("lock");
    const Context bg = Context::background();
    auto held = locks::acquire(bg, file, "upload k");
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_FALSE(held->othersWaiting());
    Context first, second;
    std::atomic<int> waiting = 0;
    auto wait = [&](const Context& ctx) { return locks::acquire(ctx, file, "upload k", [&] { ++waiting; }); };
    auto a = std::async(std::launch::async, wait, first);
    auto b = std::async(std::launch::async, wait, second);
    for (int i = 0; i < 10000 && waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting, 2) << "the runs did not wait for the held lock";
    EXPECT_TRUE(held->othersWaiting());
    first.cancel();
    EXPECT_FALSE(a.get());
    EXPECT_TRUE(held->othersWaiting()) << "the run still waiting went unseen";
    second.cancel();
    EXPECT_FALSE(b.get());
    EXPECT_FALSE(held->othersWaiting()) << "runs that gave up still count";
}

// Every lock opens the file anew: two locks of one process conflict as they would in
// two processes, on the same thread or another.
TEST(Locks, RangeLocksConflictWithinOneProcess) {
    using platform::RangeLock;
    TempDir tmp;
    std::string file = tmp.file("lock");
    constexpr uint64_t at = (uint64_t{1} << 48) - 1;
    auto take = [&](uint64_t offset, RangeLock::Mode mode) { return RangeLock::tryAcquire(file, offset, mode).value(); };
    {
        auto held = take(at, RangeLock::Mode::exclusive);
        ASSERT_TRUE(held);
        EXPECT_FALSE(take(at, RangeLock::Mode::exclusive)) << "taken twice";
        EXPECT_FALSE(take(at, RangeLock::Mode::shared)) << "shared while held";
        std::thread([&] { EXPECT_FALSE(take(at, RangeLock::Mode::exclusive)) << "taken on another thread"; }).join();
        EXPECT_TRUE(take(at - 1, RangeLock::Mode::exclusive)) << "the byte before is another lock";
    }
    EXPECT_TRUE(take(at, RangeLock::Mode::exclusive)) << "not let go";
    {
        auto first = take(at, RangeLock::Mode::shared);
        auto second = take(at, RangeLock::Mode::shared);
        EXPECT_TRUE(first && second) << "shared locks share";
        EXPECT_FALSE(take(at, RangeLock::Mode::exclusive)) << "taken outright while shared";
    }
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(file), 0600u);
}

// A lock that cannot be taken is an error, never a lock that was free.
TEST(Locks, LockFileThatCannotBeOpenedIsAnError) {
    using platform::RangeLock;
    TempDir tmp;
    std::string missing = platform::joinPath(tmp.path(), platform::joinPath("no", "lock"));
    auto noFolder = RangeLock::tryAcquire(missing, 0, RangeLock::Mode::exclusive);
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().message, "open " + missing + ": " + thisSystem.pathNotFound);
    auto folder = RangeLock::tryAcquire(tmp.path(), 0, RangeLock::Mode::exclusive);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().message.starts_with("open " + tmp.path() + ": ")) << folder.error().message;
}

// A lock file this user may not write counts as a folder that refuses writes only
// where its folder does refuse them: then the error says so, and a lock there goes on
// without one, nobody waiting for it. In a folder that takes writes it is an error,
// as is a folder in the lock file's place.
TEST(Locks, ReadOnlyLockFileIsARefusalOnlyWhereItsFolderRefusesWrites) {
    using platform::RangeLock;
    namespace fs = std::filesystem;
    TempDir tmp;
    const Context bg = Context::background();
    std::string folder = platform::joinPath(tmp.path(), "folder");
    fs::create_directory(folder);
    auto notAFile = RangeLock::tryAcquire(folder, 0, RangeLock::Mode::exclusive);
    ASSERT_FALSE(notAFile);
    EXPECT_FALSE(platform::isAccessRefused(notAFile.error())) << notAFile.error().message;
    EXPECT_FALSE(locks::acquire(bg, folder, "what"));

    if (!modesBindUs()) GTEST_SKIP() << "root writes through a read-only mode (so does Wine run as root)";
    struct Case {
        std::string name;
        bool folderWritable;
        bool refusal;  // and so unlocked
    } cases[] = {
        {"in a folder that takes writes", true, false},
        {"in a folder that takes none", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.folderWritable && thisSystem.windows)
            GTEST_SKIP() << "a folder's read-only mode does not stop new files on Windows; only its ACL would";
        std::string home = platform::joinPath(tmp.path(), c.folderWritable ? "writable" : "readonly");
        fs::create_directory(home);
        std::string file = platform::joinPath(home, "lock");
        std::ofstream(file).put('\0');
        fs::permissions(file, fs::perms::owner_read);
        if (!c.folderWritable) fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
        auto refused = RangeLock::tryAcquire(file, 0, RangeLock::Mode::exclusive);
        auto unlocked = locks::acquire(bg, file, "what");
        fs::permissions(home, fs::perms::owner_all);  // so that they can be removed
        fs::permissions(file, fs::perms::owner_all);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with("open " + file + ": ")) << refused.error().message;
        EXPECT_EQ(platform::isAccessRefused(refused.error()), c.refusal) << refused.error().message;
        if (!c.refusal) {
            EXPECT_FALSE(unlocked) << "went on without the lock";
            continue;
        }
        ASSERT_TRUE(unlocked) << unlocked.error().message;
        EXPECT_FALSE(unlocked->othersWaiting());
    }
}

}  // namespace
