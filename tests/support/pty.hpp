// A pseudo-terminal for tests that need a real terminal on one of the streams.
#pragma once

#include <optional>
#include <string>

#include "streams.hpp"

class PseudoTerminal {
public:
    // Whether this system gives tests a pseudo-terminal; tests skip visibly when not.
    static bool available();

    // Raw mode adds no "\r" to line ends; cooked mode edits lines and knows end of input.
    explicit PseudoTerminal(bool raw = true);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Writes to the terminal's device side; its handle() is a character device.
    Writer& writer() { return *writer_; }
    // Reads from the device side: what was typed.
    Reader& reader() { return *reader_; }
    // Types text, as a person at the terminal would.
    void type(const std::string& text);
    // Everything written so far and not yet read.
    std::string read();

private:
    int master_ = -1;
    int slave_ = -1;
    std::optional<FdWriter> writer_;
    std::optional<FdReader> reader_;
};

// For tests that need a terminal: a visible skip where the system has none.
#define SKIP_WITHOUT_PTY()                 \
    if (!PseudoTerminal::available())      \
    GTEST_SKIP() << "windows: no pseudo-terminal for tests"
