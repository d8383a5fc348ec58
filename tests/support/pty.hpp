// A pseudo-terminal for tests that need a real terminal on one of the streams.
#pragma once

#include <string>

#include "streams.hpp"

class PseudoTerminal {
public:
    PseudoTerminal();  // raw mode: no "\r" added to line ends
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Writes to the terminal's device side; its fd() is a character device.
    Writer& writer() { return writer_; }
    // Everything written so far and not yet read.
    std::string read();

private:
    int master_ = -1;
    int slave_ = -1;
    FdWriter writer_{-1};
};
