// RFC 3339 timestamps and calendar dates, in UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using SysTime = std::chrono::system_clock::time_point;

// "2026-07-19T20:49:07Z": UTC to the whole second.
std::string formatRFC3339(SysTime t);
// "2026-07-19": the UTC date.
std::string formatDate(SysTime t);
// An instant as whole seconds plus a fraction, which covers years 0000 to 9999;
// a nanosecond SysTime would overflow outside about 1677 to 2262.
struct Timestamp {
    std::chrono::sys_seconds seconds;
    std::chrono::nanoseconds fraction{0};  // 0 to 999999999

    bool operator==(const Timestamp&) const = default;
};

// Date, "T", time with optional fraction, then "Z" or a numeric offset.
std::optional<Timestamp> parseRFC3339(std::string_view text);
