#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "context.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Context, CallbacksRunOnceOnCancelUnlessTheirRegistrationEnded) {
    Context ctx;
    int kept = 0, dropped = 0;
    auto keep = ctx.onCancel([&] { ++kept; });
    { auto gone = ctx.onCancel([&] { ++dropped; }); }
    ctx.cancel();
    ctx.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(ctx.cancelled());

    int late = 0;
    auto after = ctx.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "registering on a cancelled context runs at once";
}

// The registration's owner frees what the callback uses right after ending the
// registration, so ending it must wait for a callback that is already running.
TEST(Context, EndingARegistrationWaitsForItsRunningCallback) {
    Context ctx;
    std::promise<void> started, release;
    std::atomic<bool> finished = false;
    auto reg = std::make_optional(ctx.onCancel([&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
    }));
    std::thread canceller([&] { ctx.cancel(); });
    started.get_future().wait();

    std::atomic<bool> ended = false;
    std::thread owner([&] {
        reg.reset();
        ended = true;
        EXPECT_TRUE(finished) << "the registration ended while its callback ran";
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended);
    release.set_value();
    owner.join();
    canceller.join();
    EXPECT_TRUE(ended);
}

TEST(Context, ACallbackMayEndItsOwnRegistration) {
    Context ctx;
    std::optional<Context::Registration> reg;
    bool ran = false;
    reg = ctx.onCancel([&] {
        reg.reset();
        ran = true;
    });
    auto done = std::async(std::launch::async, [&] { ctx.cancel(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "cancel waits for itself";
    EXPECT_TRUE(ran);
}

TEST(Context, SleepEndsEarlyOnCancel) {
    Context ctx;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ctx.sleepFor(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    canceller.join();
    EXPECT_TRUE(Context().sleepFor(1ms));
}

}  // namespace
