// Questions asked on the terminal.
#pragma once

#include <string>
#include <string_view>

#include "streams.hpp"

// A buffered line reader over an input stream (4096-byte buffer).
class LineReader {
public:
    explicit LineReader(Reader& in) : in_(in) {}
    // Reads up to and including the next "\n"; end of input or an error ends it early.
    std::string readLine();
private:
    Reader& in_;
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
};

// Standard input is a terminal (a pipe or a file is not).
bool stdinIsTTY();
// Writes the prompt to the output stream and returns the trimmed answer.
std::string promptLine(LineReader& in, std::string_view prompt);
// "question [Y/n] " or "question [y/N] "; empty answers take the default, only "y"/"yes" say yes.
bool promptYesNo(LineReader& in, std::string_view question, bool defaultYes);
