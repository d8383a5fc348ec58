#include "progress.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform.hpp"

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
    // Whole seconds of age, fraction dropped, without going through nanoseconds.
    auto nowSeconds = floor<seconds>(now);
    seconds age = nowSeconds - t->seconds - seconds(now - nowSeconds < t->fraction ? 1 : 0);
    if (age < minutes(1)) return "just now";
    if (age < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(age).count());
    if (age < hours(24)) return fmt::format("{}h ago", duration_cast<hours>(age).count());
    return fmt::format("{}d ago", duration_cast<hours>(age).count() / 24);
}

progressReporter newProgressReporter(Writer& out, std::string label, int64_t total) {
    progressReporter p;
    p.out = &out;
    p.tty = platform::isTerminal(out.handle());
    p.label = std::move(label);
    p.total = total;
    p.start = p.now();
    return p;
}

progressReporter newSilentProgressReporter() {
    progressReporter p;
    p.silent = true;
    return p;
}

void progressReporter::sending(int64_t done) {
    constexpr auto redrawEvery = std::chrono::milliseconds(250);
    if (silent || !tty || done <= shown || now() - lastDraw < redrawEvery) return;
    update(done);
}

void progressReporter::update(int64_t done) {
    if (silent) return;
    Clock::time_point at = now();
    if (tty) {
        lastDraw = at;
        shown = std::max(shown, done);
    }
    double elapsed = std::chrono::duration<double>(at - start).count();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string rateText = humanBytes(static_cast<int64_t>(rate));
    if (total < 1) {
        std::string line = fmt::format("{} {}  {}/s", label, humanBytes(done), rateText);
        if (tty) writeTTY(line);
        else out->write(line + "\n");
        return;
    }
    std::string eta = "\u2014";
    if (rate > 0 && done < total) {
        auto seconds = static_cast<int64_t>(static_cast<double>(total - done) / rate);
        eta = humanDuration(seconds * 1'000'000'000);
    }
    double pct = static_cast<double>(done) / static_cast<double>(total) * 100;
    char pctText[32];
    std::snprintf(pctText, sizeof pctText, "%5.1f", pct);  // ties to even, like humanBytes
    std::string line = fmt::format("{} {}%  {} / {}  {}/s  ETA {}", label, pctText, humanBytes(done), humanBytes(total),
                                   rateText, eta);
    if (tty) {
        writeTTY(line);
        return;
    }
    // Logs get a line per ten points, counted from the last line printed.
    int p = static_cast<int>(pct);
    if (p < lastPct + 10 && done < total) return;
    lastPct = p;
    out->write(line + "\n");
}

void progressReporter::writeTTY(std::string_view line) {
    size_t pad = lastLineLn > line.size() ? lastLineLn - line.size() : 0;
    out->write(fmt::format("\r{}{}", line, std::string(pad, ' ')));
    lastLineLn = line.size();
}

void progressReporter::finish(std::string_view message) {
    if (silent) return;
    if (tty && lastLineLn > 0) out->write(fmt::format("\r{}\r", std::string(lastLineLn, ' ')));
    out->write(fmt::format("{}\n", message));
}

void progressReporter::notice(std::string_view line) {
    if (!silent) out->write(fmt::format("{}\n", line));
}
