// The POSIX coroutine's stack: a Windows fiber's ends in the system's own guard page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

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

// One line of /proc/self/maps: where a mapping lies and what it allows.
struct Mapping {
    uintptr_t start = 0, end = 0;
    std::string perms;
};

std::optional<Mapping> findMapping(const std::function<bool(const Mapping&)>& which) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        Mapping m;
        char dash = 0;
        fields >> std::hex >> m.start >> dash >> m.end >> m.perms;
        if (which(m)) return m;
    }
    return std::nullopt;
}

// Running past the stack is not enough to show the guard page: a fresh mapping
// usually has nothing mapped below it, so that faults with or without one. The
// page directly below the stack in use must be mapped and inaccessible.
TEST(Coroutine, TheStackEndsInOneInaccessiblePage) {
    uintptr_t local = 0;
    Coroutine co([&] {
        volatile char here = 0;
        local = reinterpret_cast<uintptr_t>(&here);
    }, 64 * 1024);
    co.resume();
    ASSERT_NE(local, 0u);
    auto stack = findMapping([&](const Mapping& m) { return m.start <= local && local < m.end; });
    ASSERT_TRUE(stack) << "no mapping holds the coroutine's stack";
    auto below = findMapping([&](const Mapping& m) { return m.end == stack->start; });
    ASSERT_TRUE(below) << "nothing is mapped directly below the stack";
    EXPECT_EQ(below->perms, "---p");
    EXPECT_EQ(below->end - below->start, static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace
