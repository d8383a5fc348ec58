#include <gtest/gtest.h>

#include "leftovers.hpp"

namespace {

using soak::Leftover;

TEST(SoakLeftovers, OnlyTheWritesOfKilledProcessesAreExpected) {
    const std::set<pid_t> killed{1305, 42};
    struct Case {
        const char* name;
        Leftover kind;
    } cases[] = {
        {"d4786077cd603996.json", Leftover::state},
        {"d4786077cd603996.json.tmp-1305-0", Leftover::killedWrite},
        {"d4786077cd603996.json.tmp-42-17", Leftover::killedWrite},
        {"d4786077cd603996.json.tmp-1306-0", Leftover::stray},   // a writer the soak did not kill
        {"d4786077cd603996.json.tmp-13050-0", Leftover::stray},  // the killed PID only as a prefix
        {"d4786077cd603996.json.tmp-1305-", Leftover::stray},
        {"d4786077cd603996.json.tmp-1305-0x", Leftover::stray},
        {"cred.json.tmp-1305-0", Leftover::stray},
        {"D4786077CD603996.json.tmp-1305-0", Leftover::stray},
        {"d4786077cd603996.json.tmp-99999999999-0", Leftover::stray},
        {"d4786077cd603996.lock", Leftover::stray},
    };
    for (const auto& c : cases) EXPECT_EQ(soak::leftoverOf(c.name, killed), c.kind) << c.name;
    EXPECT_EQ(soak::leftoverOf("d4786077cd603996.json.tmp-1305-0", {}), Leftover::stray);
}

}  // namespace
