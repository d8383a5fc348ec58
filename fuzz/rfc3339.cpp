// Timestamps sent by the service: RFC 3339 parsing and the "last active" phrase.
#include <chrono>

#include "fuzz_support.hpp"
#include "progress.hpp"
#include "timeutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace std::chrono;
    std::string_view text = fuzzText(data, size);
    SysTime now = sys_days(year(2026) / 7 / 19) + hours(20);
    std::string phrase = humanLastActive(text, now);
    fuzzCheck(!phrase.empty(), "the phrase is never empty");

    auto t = parseRFC3339(text);
    if (!t) {
        fuzzCheck(text.empty() || phrase == text, "an unreadable timestamp is shown as it is");
        return 0;
    }
    fuzzCheck(t->fraction >= nanoseconds(0) && t->fraction < seconds(1), "the fraction is under a second");
    // A time the clock can hold, formatted, reads back to the same second.
    auto secs = t->seconds;
    int y = int(year_month_day(floor<days>(secs)).year());
    if (y >= 1678 && y <= 2261) {
        auto again = parseRFC3339(formatRFC3339(SysTime(secs)));
        fuzzCheck(again && again->seconds == secs && again->fraction == nanoseconds(0), "a formatted time reads back");
    }
    return 0;
}
