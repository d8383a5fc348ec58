#include "progress.hpp"

#include <cstdio>

#include <fmt/format.h>

std::string humanBytes(int64_t n) {
    if (n < 1024) return fmt::format("{}B", n);
    int64_t divisor = 1024;
    int exponent = 0;
    for (int64_t m = n / 1024; m >= 1024; m /= 1024) {
        divisor *= 1024;
        ++exponent;
    }
    // printf rounds the exact binary quotient, ties to even.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%ciB", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[exponent]);
    return buf;
}

std::string humanDuration(int64_t ns) {
    if (ns < 0) ns = 0;
    constexpr int64_t second = 1'000'000'000;
    int64_t total = ns / second + (ns % second >= second / 2 ? 1 : 0);
    int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
    if (h > 0) return fmt::format("{}h{}m", h, m);
    if (m > 0) return fmt::format("{}m{}s", m, s);
    return fmt::format("{}s", s);
}

std::string humanLastActive(std::string_view timestamp, SysTime now) {
    if (timestamp.empty()) return "never";
    auto t = parseRFC3339(timestamp);
    if (!t) return std::string(timestamp);
    using namespace std::chrono;
    auto age = now - *t;
    if (age < minutes(1)) return "just now";
    if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
    if (age < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(age).count());
    return fmt::format("{}d ago", duration_cast<hours>(age).count() / 24);
}
