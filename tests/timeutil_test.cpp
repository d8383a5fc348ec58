#include <gtest/gtest.h>

#include "timeutil.hpp"

namespace {

TEST(TimeFormats, RFC3339AndDate) {
    using namespace std::chrono;
    SysTime t = sys_days(year(2026) / 7 / 19) + hours(20) + minutes(49) + seconds(7) + milliseconds(900);
    EXPECT_EQ(formatRFC3339(t), "2026-07-19T20:49:07Z");
    EXPECT_EQ(formatDate(t), "2026-07-19");
    EXPECT_EQ(parseRFC3339("2026-07-19T20:49:07Z"), Timestamp{floor<seconds>(t)});
    EXPECT_FALSE(parseRFC3339("2026-13-01T00:00:00Z"));
    EXPECT_FALSE(parseRFC3339("2026-07-19T20:49:07"));
}

}  // namespace
