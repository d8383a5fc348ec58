/*
 * Asks questions and reads the answers a line at a time. Text typed ahead stays in the
 * LineReader's buffer, so successive prompts must share one reader.
 */
#include "prompt.hpp"

#include "platform.hpp"
#include "textfmt.hpp"

std::string LineReader::readLine() {
    std::string line;
    for (;;) {
        if (pos_ == len_) {
            len_ = in_.read(buf_, sizeof buf_);
            pos_ = 0;
            if (len_ == 0) return line;
        }
        char c = buf_[pos_++];
        line += c;
        if (c == '\n') return line;
    }
}

bool stdinIsTTY() { return platform::isTerminal(inStream().handle()); }

std::string promptLine(LineReader& in, std::string_view prompt) {
    outStream().write(prompt);
    return std::string(trimSpace(in.readLine()));
}

bool promptYesNo(LineReader& in, std::string_view question, bool defaultYes) {
    std::string answer = toLower(promptLine(in, fmt::format("{} [{}] ", question, defaultYes ? "Y/n" : "y/N")));
    // End of input also leaves an empty answer, so it takes the default just as a bare Enter does.
    if (answer.empty()) return defaultYes;
    return answer == "y" || answer == "yes";
}
