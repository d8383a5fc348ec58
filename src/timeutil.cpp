/*
 * Converts between SysTime and RFC 3339 text with the std::chrono calendar types. Formatting
 * floors to the second or day and then splits it into fields. Parsing goes left to right, checks
 * each field and subtracts the offset to reach UTC; text that fails a check or has anything left
 * over gives nullopt.
 */
#include "timeutil.hpp"

#include <fmt/format.h>

namespace {

using namespace std::chrono;

bool readDigits(std::string_view s, size_t pos, size_t count, int& out) {
    // Checking the bounds here lets callers pass positions beyond the end of the text.
    if (pos + count > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string formatRFC3339(SysTime t) {
    // floor rounds towards the past, unlike a cast: half a second before 1970 gives
    // 1969-12-31T23:59:59Z.
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string formatDate(SysTime t) {
    year_month_day ymd{floor<days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

std::optional<SysTime> parseRFC3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The size check must come before the direct reads of s[4] to s[19]; 20 characters is the
    // shortest form, ending in "Z".
    if (!readDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, mo) || s[7] != '-' ||
        !readDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, h) || s[13] != ':' ||
        !readDigits(s, 14, 2, mi) || s[16] != ':' || !readDigits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    // Second 60, a leap second, passes and rolls over into the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    size_t pos = 19;
    nanoseconds frac{0};
    if (s[pos] == '.') {
        size_t start = ++pos;
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // ".25" adds 200,000,000 and 50,000,000 nanoseconds. From the tenth digit on scale is
            // 0, so further digits are dropped.
            frac += nanoseconds((s[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    minutes offset{0};
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !readDigits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = hours(oh) + minutes(om);
        // 22:49:07+02:00 has an offset of 120 minutes and becomes 20:49:07Z once that is
        // subtracted.
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Whole seconds never overflow; SysTime counts nanoseconds in 64 bits, which
    // reaches only some 292 years either side of 1970.
    sys_seconds whole = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - offset;
    // The strict comparisons leave out the partial seconds at both ends, so adding frac, which is
    // under one second, cannot overflow.
    if (whole <= floor<seconds>(SysTime::min()) || whole >= floor<seconds>(SysTime::max())) return std::nullopt;
    return time_point_cast<SysTime::duration>(whole) + duration_cast<SysTime::duration>(frac);
}
