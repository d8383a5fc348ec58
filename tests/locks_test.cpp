// Locks between runs: what a refused lock call means, and who counts as waiting.
#include <atomic>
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

}  // namespace
