#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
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

struct Limit {
    int value = 1;
};
struct Name {
    std::string text = "default";
};

TEST(Context, SettingsHandedInReachOnlyTheContextsMadeWithThem) {
    Context base;
    EXPECT_EQ(base.get<Limit>().value, 1) << "nothing handed in: the defaults";
    Context limited = base.with(Limit{5});
    Context named = limited.with(Name{"clip"});
    Context replaced = named.with(Limit{7});
    EXPECT_EQ(base.get<Limit>().value, 1) << "with() changed the context it was called on";
    EXPECT_EQ(limited.get<Limit>().value, 5);
    EXPECT_EQ(limited.get<Name>().text, "default");
    EXPECT_EQ(named.get<Limit>().value, 5);
    EXPECT_EQ(named.get<Name>().text, "clip");
    EXPECT_EQ(replaced.get<Limit>().value, 7);
    EXPECT_EQ(replaced.get<Name>().text, "clip");
}

TEST(Context, WithSharesTheCancellationAndWithoutCancelHasItsOwn) {
    Context base;
    Context limited = base.with(Limit{5});
    Context own = limited.withoutCancel();
    EXPECT_EQ(own.get<Limit>().value, 5);
    limited.cancel();
    EXPECT_TRUE(base.cancelled());
    EXPECT_FALSE(own.cancelled());
    Context other;
    other.with(Limit{2}).cancel();
    EXPECT_TRUE(other.cancelled());
}

}  // namespace
