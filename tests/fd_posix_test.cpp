#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "fd_posix.hpp"

namespace {

using platform::Fd;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int openNull() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(Fd, ClosesOnceWhicheverOwnerHoldsItLast) {
    int raw = openNull();
    {
        Fd third;
        {
            Fd first(raw);
            Fd second(std::move(first));
            EXPECT_FALSE(first);
            EXPECT_EQ(second.get(), raw);
            third = std::move(second);
            EXPECT_FALSE(second);
        }
        // The owners it moved out of are gone without closing it.
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(Fd, AssigningClosesWhatWasHeld) {
    int old = openNull(), fresh = openNull();
    Fd fd(old);
    fd = Fd(fresh);
    EXPECT_FALSE(isOpen(old));
    EXPECT_TRUE(isOpen(fresh));
}

TEST(Fd, ReleaseHandsTheDescriptorOn) {
    int raw = openNull();
    {
        Fd fd(raw);
        EXPECT_EQ(fd.release(), raw);
        EXPECT_FALSE(fd);
    }
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

TEST(Fd, CloseReportsAndLeavesNothingToClose) {
    int raw = openNull();
    Fd fd(raw);
    EXPECT_TRUE(fd.close());
    EXPECT_FALSE(fd);
    EXPECT_FALSE(isOpen(raw));
    EXPECT_TRUE(fd.close());  // nothing held: nothing fails
}

}  // namespace
