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
// Date, "T", time with optional fraction, then "Z" or a numeric offset. Times
// that SysTime cannot hold (before 1678 or after 2261) are not read.
std::optional<SysTime> parseRFC3339(std::string_view text);
