#include <gtest/gtest.h>

#include "progress.hpp"
#include "timeutil.hpp"

namespace {

constexpr int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(HumanBytes, Table) {
    struct Case {
        int64_t n;
        std::string want;
    } cases[] = {
        {0, "0B"},           {-5, "-5B"},           {1023, "1023B"},         {1024, "1.0KiB"},
        {1536, "1.5KiB"},    {1280, "1.2KiB"},      {1792, "1.8KiB"},        {MiB - 1, "1024.0KiB"},
        {MiB, "1.0MiB"},     {5 * GiB, "5.0GiB"},   {80 * MiB, "80.0MiB"},   {GiB * 1024, "1.0TiB"},
        {INT64_MAX, "8.0EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(HumanDuration, Table) {
    constexpr int64_t s = 1'000'000'000;
    struct Case {
        int64_t ns;
        std::string want;
    } cases[] = {
        {0, "0s"},           {s * 3 / 2, "2s"},      {59 * s + s * 4 / 10, "59s"}, {59 * s + s / 2, "1m0s"},
        {125 * s, "2m5s"},   {3600 * s, "1h0m"},     {3725 * s, "1h2m"},           {25 * 3600 * s, "25h0m"},
        {-5 * s, "0s"},      {s / 2 - 1, "0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanDuration(c.ns), c.want) << c.ns;
}

TEST(HumanLastActive, Table) {
    using namespace std::chrono;
    SysTime now = sys_days(year(2026) / 7 / 19) + hours(20) + minutes(49) + seconds(7);
    auto ago = [&](auto d) { return formatRFC3339(now - d); };
    struct Case {
        std::string ts, want;
    } cases[] = {
        {"", "never"},
        {"yesterday", "yesterday"},
        {ago(seconds(30)), "just now"},
        {ago(minutes(59) + seconds(59)), "59m ago"},
        {ago(hours(1)), "1h ago"},
        {ago(hours(23) + minutes(59)), "23h ago"},
        {ago(hours(49)), "2d ago"},
        {formatRFC3339(now + hours(1)), "just now"},
        {"2026-07-19T18:49:06.5Z", "2h ago"},
        {"2026-07-19T18:49:07.123456789Z", "1h ago"},
        {"2026-07-19T20:49:07+02:00", "2h ago"},
        {"2026-07-19T16:49:07-02:00", "2h ago"},
        {"2026-07-19 20:49:07Z", "2026-07-19 20:49:07Z"},
        // Far outside the range of a nanosecond clock.
        {"9999-12-31T23:59:59Z", "just now"},
        {"0001-01-01T00:00:00Z", "739815d ago"},
        {"0000-01-01T00:00:00.999999999+23:59", "740182d ago"},
        {"1678-01-01T00:00:00Z", "127303d ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanLastActive(c.ts, now), c.want) << c.ts;
}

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
