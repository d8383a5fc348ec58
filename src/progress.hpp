// Upload progress and the human-readable formatters it shares with other commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "timeutil.hpp"

// "1023B", "1.5KiB", "1024.0KiB", "5.0GiB": one decimal, correctly rounded.
std::string humanBytes(int64_t n);
// "59s", "1m0s", "1h2m": rounded to the second, halves up.
std::string humanDuration(int64_t ns);
// "never", "just now", "5m ago", "3h ago", "2d ago"; unparseable text unchanged.
std::string humanLastActive(std::string_view timestamp, SysTime now = std::chrono::system_clock::now());
