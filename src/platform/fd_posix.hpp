// An owned POSIX file descriptor: closed when the owner goes, so no early return
// leaks one.
#pragma once

#include <utility>

#include <unistd.h>

namespace platform {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Hands the descriptor to a new owner.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes now and says how that went: for a file just written, close may be the
    // first to report a failed write.
    [[nodiscard]] bool close() { return fd_ < 0 || ::close(release()) == 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace platform
