// The POSIX coroutine's stack: a Windows fiber's ends in the system's own guard page.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "coroutine.hpp"

namespace {

// Each frame takes a kibibyte of the stack.
int deeper(int n) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(n);
    return n == 0 ? 0 : deeper(n - 1) + frame[0];
}

// A body that runs a little past its stack is stopped where the stack ends,
// instead of writing over the memory below it and running on.
TEST(CoroutineDeathTest, RunningPastTheStackFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, SIG_DFL);  // a sanitizer's own handler would end it otherwise
            Coroutine co([] { deeper(96); }, 64 * 1024);
            co.resume();
            std::fprintf(stderr, "ran on past the stack\n");
            std::exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
