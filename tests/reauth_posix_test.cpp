// Which standard error counts as a person at a terminal, with POSIX descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "reauth.hpp"
#include "streams.hpp"
#include "support/capture.hpp"
#include "support/pty.hpp"
#include "support/scoped.hpp"

namespace {

TEST(Interactive, OnlyATerminalCounts) {
    TempDir tmp;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    PseudoTerminal tty;
    struct Case {
        const char* what;
        int fd;
        bool want;
    } cases[] = {
        {"the null device", open("/dev/null", O_WRONLY), false},
        {"a pipe", pipeFds[1], false},
        {"a file", open(tmp.file("err.txt").c_str(), O_WRONLY | O_CREAT, 0600), false},
        {"a terminal", static_cast<int>(tty.writer().handle()), true},
    };
    for (const auto& c : cases) {
        FdWriter err(c.fd);
        bool got = [&] {
            ScopedOverride<Writer*> toErr(setErrStream, &errStream(), &err);
            return interactive();
        }();
        EXPECT_EQ(got, c.want) << c.what;
    }
    for (int fd : {cases[0].fd, cases[2].fd, pipeFds[0], pipeFds[1]}) close(fd);
}

}  // namespace
