/*
 * Checks what a progress reporter writes: lines at intervals to a plain writer, one line redrawn
 * in place on a pseudo-terminal, and nothing when silent; tables for the size, duration and
 * last-activity formatters follow. The timed tests share fakeNow, which the reporter reads through
 * a function installed by progressReporterProbe, so rates and ETAs come out exact. The
 * installation also copies the current fakeNow as the start, so a test sets the clock first,
 * builds the reporter, then advances the clock and reports bytes.
 */
#include <gtest/gtest.h>

#include "progress.hpp"
#include "streams.hpp"
#include "support/capture.hpp"
#include "support/pty.hpp"
#include "support/sys.hpp"
#include "textfmt.hpp"
#include "timeutil.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// A clock the test moves by hand.
Clock::time_point fakeNow;
Clock::time_point readFakeNow() { return fakeNow; }

constexpr int64_t MiB = 1024 * 1024;

// After the loop start is one past the last break, so it equals the size only for empty text or
// text ending in a break: "a\nb" yields {"a"} and fails with 2 against 3.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
    EXPECT_EQ(start, s.size()) << "output ends without a line break";
    return out;
}

// The field after the label: the percentage as printed.
std::vector<std::string> percentages(const std::string& s) {
    std::vector<std::string> out;
    for (const auto& l : lines(s)) {
        // "uploading " takes 10 characters and the percentage after it is padded to five, so "
        // 10.0" is trimmed while "100.0" fills the field.
        size_t pct = l.find('%');
        out.push_back(std::string(trimSpace(l.substr(10, pct - 10))));
    }
    return out;
}

}  // namespace

struct progressReporterProbe {
    static void useFakeClock(progressReporter& p) {
        p.now = &readFakeNow;
        // The start must move to the fake clock too; elapsed time measured between two different
        // clocks would mean nothing.
        p.start = fakeNow;
    }
    static bool tty(const progressReporter& p) { return p.tty; }
};

namespace {

// A reporter in line mode on a string, timed by the fake clock.
struct LineReporter {
    StringWriter out;
    progressReporter p;
    explicit LineReporter(int64_t total) : p(newProgressReporter(out, "uploading", total)) {
        progressReporterProbe::useFakeClock(p);
    }
    // Reports done bytes at a steady 4 MiB/s since the start.
    void at4MiBps(int64_t done) {
        // Sets an absolute time, so it suits a reporter started at the clock's epoch: 8 MiB gives
        // 2 s. The product fits 64 bits up to about 8.5 GiB; the largest total used here is 1 GiB.
        fakeNow = Clock::time_point{} + std::chrono::nanoseconds(done * 1'000'000'000 / (4 * MiB));
        p.update(done);
    }
};

}  // namespace

TEST(ProgressReporter, LineModeEightyMiBPrintsTenExactLines) {
    fakeNow = Clock::time_point{};
    LineReporter r(80 * MiB);
    r.at4MiBps(4 * MiB);  // 5%: below the first step
    for (int64_t done = 8 * MiB; done <= 80 * MiB; done += 8 * MiB) r.at4MiBps(done);
    // The ETA is the rest over the average rate: after 8 MiB, 72 MiB at 4 MiB/s take 18 s. At the
    // end a dash replaces it.
    EXPECT_EQ(lines(r.out.str()), (std::vector<std::string>{
                                      "uploading  10.0%  8.0MiB / 80.0MiB  4.0MiB/s  ETA 18s",
                                      "uploading  20.0%  16.0MiB / 80.0MiB  4.0MiB/s  ETA 16s",
                                      "uploading  30.0%  24.0MiB / 80.0MiB  4.0MiB/s  ETA 14s",
                                      "uploading  40.0%  32.0MiB / 80.0MiB  4.0MiB/s  ETA 12s",
                                      "uploading  50.0%  40.0MiB / 80.0MiB  4.0MiB/s  ETA 10s",
                                      "uploading  60.0%  48.0MiB / 80.0MiB  4.0MiB/s  ETA 8s",
                                      "uploading  70.0%  56.0MiB / 80.0MiB  4.0MiB/s  ETA 6s",
                                      "uploading  80.0%  64.0MiB / 80.0MiB  4.0MiB/s  ETA 4s",
                                      "uploading  90.0%  72.0MiB / 80.0MiB  4.0MiB/s  ETA 2s",
                                      "uploading 100.0%  80.0MiB / 80.0MiB  4.0MiB/s  ETA \u2014",
                                  }));
}

TEST(ProgressReporter, LineModeStepsCountFromTheLastPrintedPercentage) {
    struct Case {
        int64_t total, step;
        std::vector<std::string> printed;
    };
    // The expected 50.0 follows 40.625 by just 9.375 points, so the step is not taken on exact
    // fractions; in whole percents it is 50 - 40 = 10. In the second case 21% prints nothing,
    // being 7 points after 14%, and 100.0 is printed though it comes 2 points after 98.0.
    const Case cases[] = {
        // 1 GiB in 128 chunks of 8 MiB: the first chunk past each ten, and the end.
        {1024 * MiB, 8 * MiB, {"10.2", "20.3", "30.5", "40.6", "50.0", "60.2", "70.3", "80.5", "90.6", "100.0"}},
        // Seven points a chunk: ten points more than the last line, not the next multiple of ten.
        {100 * MiB, 7 * MiB, {"14.0", "28.0", "42.0", "56.0", "70.0", "84.0", "98.0", "100.0"}},
    };
    for (const auto& c : cases) {
        fakeNow = Clock::time_point{};
        LineReporter r(c.total);
        // The bound lies one step past the total and min cuts the excess, so the last call reports
        // exactly the total: 98, then 105 cut to 100.
        for (int64_t done = c.step; done < c.total + c.step; done += c.step) r.at4MiBps(std::min(done, c.total));
        EXPECT_EQ(percentages(r.out.str()), c.printed) << "total " << c.total;
    }
}

TEST(ProgressReporter, UnknownTotalAndNoRate) {
    fakeNow = Clock::time_point{};
    LineReporter r(0);
    r.p.update(0);  // no time has passed: rate 0
    r.at4MiBps(2 * MiB);
    EXPECT_EQ(lines(r.out.str()), (std::vector<std::string>{"uploading 0B  0B/s", "uploading 2.0MiB  4.0MiB/s"}));

    // This reporter starts at 0.5 s, where the previous call left the clock, so time is advanced
    // by hand; at4MiBps would count from the epoch.
    LineReporter started(80 * MiB);
    fakeNow += std::chrono::seconds(1);
    started.p.update(80 * MiB);
    EXPECT_EQ(started.out.str(), "uploading 100.0%  80.0MiB / 80.0MiB  80.0MiB/s  ETA \u2014\n");
}

TEST(ProgressReporter, SilentWritesNothing) {
    CapturedStreams streams;
    progressReporter p = newSilentProgressReporter();
    p.update(5);
    p.update(10);
    p.finish("uploaded");
    EXPECT_EQ(streams.out.str(), "");
    EXPECT_EQ(streams.err.str(), "");
}

TEST(ProgressReporter, TerminalRedrawsInPlaceAndPadsShorterLines) {
    SKIP_WITHOUT_PTY();
    PseudoTerminal pty;
    Writer& writer = pty.writer();
    fakeNow = Clock::time_point{};
    progressReporter p = newProgressReporter(writer, "uploading", 80 * MiB);
    ASSERT_TRUE(progressReporterProbe::tty(p));
    progressReporterProbe::useFakeClock(p);

    fakeNow += std::chrono::seconds(8);
    p.update(32 * MiB);  // every update redraws, no ten-point steps
    p.update(33 * MiB);  // same length: no padding
    fakeNow += std::chrono::seconds(3);
    p.update(44 * MiB);  // one byte shorter: one space covers the rest
    fakeNow += std::chrono::seconds(9);
    p.update(80 * MiB);  // longer again (the dash is three bytes): no padding
    p.finish("uploaded 80.0MiB (v1)");

    std::string l1 = "uploading  40.0%  32.0MiB / 80.0MiB  4.0MiB/s  ETA 12s";
    std::string l2 = "uploading  41.2%  33.0MiB / 80.0MiB  4.1MiB/s  ETA 11s";
    std::string l3 = "uploading  55.0%  44.0MiB / 80.0MiB  4.0MiB/s  ETA 9s";
    std::string l4 = "uploading 100.0%  80.0MiB / 80.0MiB  4.0MiB/s  ETA \u2014";
    // Each redraw begins with a carriage return and has no line break. finish blanks the last line
    // with one space per byte, so the three-byte dash makes the blanks reach two columns further
    // than the line, then returns and writes the message.
    std::string want = "\r" + l1 + "\r" + l2 + "\r" + l3 + " " + "\r" + l4 + "\r" + std::string(l4.size(), ' ') + "\r" +
                       "uploaded 80.0MiB (v1)\n";
    EXPECT_EQ(pty.read(), want);
}

TEST(ProgressReporter, TerminalFinishWithoutALineDrawnPrintsOnlyTheMessage) {
    SKIP_WITHOUT_PTY();
    PseudoTerminal pty;
    Writer& writer = pty.writer();
    progressReporter p = newProgressReporter(writer, "uploading", 10);
    ASSERT_TRUE(progressReporterProbe::tty(p));
    p.finish("uploaded 10B (v1)");
    EXPECT_EQ(pty.read(), "uploaded 10B (v1)\n");
}

TEST(ProgressReporter, PipeIsNotATerminal) {
    Pipe pipe;
    FdWriter writer(pipe.writeEnd);
    EXPECT_FALSE(progressReporterProbe::tty(newProgressReporter(writer, "uploading", 10)));
}

TEST(ProgressReporter, RemainingTimeIsTruncatedNotRounded) {
    fakeNow = Clock::time_point{};
    LineReporter r(100 * MiB);
    fakeNow += std::chrono::seconds(8);
    r.p.update(30 * MiB);  // 70 MiB left at 3.75 MiB/s: 18.67 seconds
    // humanDuration alone would turn 18.67 s into 19s, as its table turns 1.5 s into 2s, so the
    // fraction must be cut before formatting.
    EXPECT_EQ(r.out.str(), "uploading  30.0%  30.0MiB / 100.0MiB  3.8MiB/s  ETA 18s\n");
}

namespace {

// The percentages of the lines drawn on a terminal, in order.
std::vector<std::string> drawnPercentages(const std::string& screen) {
    std::vector<std::string> out;
    // The match is 11 characters long with its carriage return; ++at keeps the next search from
    // finding the same one.
    for (size_t at = 0; (at = screen.find("\ruploading ", at)) != std::string::npos; ++at) {
        size_t from = at + 11, pct = screen.find('%', from);
        out.push_back(std::string(trimSpace(screen.substr(from, pct - from))));
    }
    return out;
}

}  // namespace

TEST(ProgressReporter, TerminalFollowsTheBytesSentAtMostFourTimesASecond) {
    SKIP_WITHOUT_PTY();
    PseudoTerminal pty;
    fakeNow = Clock::time_point{};
    progressReporter p = newProgressReporter(pty.writer(), "uploading", 80 * MiB);
    progressReporterProbe::useFakeClock(p);
    auto at = [&](int ms, int64_t sent) {
        fakeNow = Clock::time_point{} + std::chrono::milliseconds(ms);
        p.sending(sent);
    };
    at(100, 1 * MiB);  // too soon after the start
    at(300, 2 * MiB);
    at(400, 3 * MiB);  // too soon after the last line
    at(600, 4 * MiB);
    at(900, 1 * MiB);  // the chunk is sent again: the line does not go back
    at(1200, 4 * MiB);
    at(1500, 5 * MiB);
    p.update(8 * MiB);  // the chunk has landed: drawn at once
    at(1600, 9 * MiB);
    at(1900, 9 * MiB + 1);
    // The calls at 900 and 1200 ms draw nothing because they do not pass the 4 MiB already shown.
    // The extra byte at 1900 ms tells the last two calls apart: 9 MiB is exactly 11.25%, which
    // would print as 11.2, just as 6.25 prints as 6.2, while one byte more gives 11.3.
    EXPECT_EQ(drawnPercentages(pty.read()), (std::vector<std::string>{"2.5", "5.0", "6.2", "10.0", "11.3"}));
}

TEST(ProgressReporter, BytesSentChangeNothingInLineModeOrWhenSilent) {
    fakeNow = Clock::time_point{};
    LineReporter r(80 * MiB);
    for (int64_t sent = MiB; sent <= 8 * MiB; sent += MiB) {
        fakeNow += std::chrono::seconds(1);
        r.p.sending(sent);
    }
    EXPECT_EQ(r.out.str(), "");
    // The sending calls must not have used up the ten-point step: 8 MiB in 8 s still prints, with
    // 72 MiB left at 1 MiB/s, or 1m12s.
    r.p.update(8 * MiB);
    EXPECT_EQ(r.out.str(), "uploading  10.0%  8.0MiB / 80.0MiB  1.0MiB/s  ETA 1m12s\n");

    CapturedStreams streams;
    progressReporter silent = newSilentProgressReporter();
    silent.sending(5);
    EXPECT_EQ(streams.err.str(), "");
}

namespace {

constexpr int64_t KiB = 1024, GiB = MiB * 1024;

// The unit is picked before rounding, so MiB - 1 shows as 1024.0KiB. Exact halves go to the even
// digit: 1.25 becomes 1.2 and 1.75 becomes 1.8.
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

// Rounding comes before the split into units: 59.5 s becomes 60 and so 1m0s. From an hour on the
// seconds are dropped, and hours do not turn into days.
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
    // Text that does not parse comes back unchanged, and a time in the future counts as just now.
    // Ages are cut, not rounded: 18:49:07.123456789Z is a fraction short of two hours, so 1h. The
    // 1678 date itself fits a 64-bit nanosecond count from 1970, but its distance of some 348
    // years from now does not.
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

}  // namespace
