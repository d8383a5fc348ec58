// Upload progress and the human-readable formatters it shares with other commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "streams.hpp"
#include "timeutil.hpp"

// "1023B", "1.5KiB", "1024.0KiB", "5.0GiB": one decimal, correctly rounded.
std::string humanBytes(int64_t n);
// "59s", "1m0s", "1h2m": rounded to the second, halves up.
std::string humanDuration(int64_t ns);
// "never", "just now", "5m ago", "3h ago", "2d ago"; unparseable text unchanged.
std::string humanLastActive(std::string_view timestamp, SysTime now = std::chrono::system_clock::now());

// Shows how far an upload has got: redrawn in place on a terminal, a line per ten
// percent elsewhere, nothing when silent.
class progressReporter {
public:
    // Prints bytes done so far (absolute position in the file).
    void update(int64_t done);
    // Bytes of the file the transport has sent so far, within a chunk. Only a
    // terminal's line follows them: at most four redraws a second, never backwards
    // (a retried chunk starts below what was shown).
    void sending(int64_t done);
    // Clears a terminal line and prints the closing message on a line of its own.
    void finish(std::string_view message);
    // A line about the upload before any progress is drawn (nothing when silent).
    void notice(std::string_view line);
    // Redraws the terminal line in place.
    void writeTTY(std::string_view line);

    friend progressReporter newProgressReporter(Writer& out, std::string label, int64_t total);
    friend progressReporter newSilentProgressReporter();
    friend struct progressReporterProbe;  // tests drive the clock

private:
    using Clock = std::chrono::steady_clock;

    Writer* out = nullptr;
    bool tty = false;
    std::string label;
    int64_t total = 0;
    Clock::time_point start{};
    int lastPct = 0;
    size_t lastLineLn = 0;
    bool silent = false;
    int64_t shown = 0;             // the most bytes a terminal line has shown
    Clock::time_point lastDraw{};  // when the terminal line was last drawn
    Clock::time_point (*now)() = &Clock::now;
};

progressReporter newProgressReporter(Writer& out, std::string label, int64_t total);
progressReporter newSilentProgressReporter();
