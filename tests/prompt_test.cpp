#include <gtest/gtest.h>

#include "prompt.hpp"
#include "support/capture.hpp"
#include "support/scoped.hpp"
#include "support/sys.hpp"

namespace {

bool ask(const std::string& input, bool defaultYes, std::string* prompt = nullptr) {
    CapturedStreams streams(input);
    LineReader in(inStream());
    bool answer = promptYesNo(in, "Delete \"Demo\" (x7k2)?", defaultYes);
    if (prompt) *prompt = streams.out.str();
    return answer;
}

TEST(PromptYesNo, DefaultNo) {
    std::string prompt;
    ask("y\n", false, &prompt);
    EXPECT_EQ(prompt, "Delete \"Demo\" (x7k2)? [y/N] ");
    for (std::string yes : {"y\n", "Y\n", "yes\n", " YES \r\n", "y"}) EXPECT_TRUE(ask(yes, false)) << yes;
    for (std::string no : {"\n", "", "yep\n", "n\n", "ja\n", "1\n", "yeah\n"}) EXPECT_FALSE(ask(no, false)) << no;
}

TEST(PromptYesNo, DefaultYes) {
    std::string prompt;
    EXPECT_TRUE(ask("\n", true, &prompt));
    EXPECT_EQ(prompt, "Delete \"Demo\" (x7k2)? [Y/n] ");
    EXPECT_FALSE(ask("n\n", true));
}

TEST(LineReader, ReadsOneLineAtATime) {
    StringReader r("first\nsecond\nlast");
    LineReader in(r);
    EXPECT_EQ(in.readLine(), "first\n");
    EXPECT_EQ(in.readLine(), "second\n");
    EXPECT_EQ(in.readLine(), "last");
    EXPECT_EQ(in.readLine(), "");
}

TEST(StdinIsTTY, PipeIsNotATerminal) {
    Pipe pipe;
    FdReader pipeIn(pipe.readEnd);
    ScopedOverride<Reader*> fromPipe(setInStream, &inStream(), &pipeIn);
    EXPECT_FALSE(stdinIsTTY());
}

}  // namespace
