// A body that runs on a stack of its own, taking turns with its caller on the
// caller's thread: resume() runs it until it yields or returns. The JSON reader
// pulls its input; as a coroutine it takes the bytes a transport pushes, with no
// second thread to wake at every piece. POSIX contexts (coroutine_posix.cpp) and
// Windows fibers (coroutine_win.cpp) carry it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

class Coroutine {
public:
    explicit Coroutine(std::function<void()> body, size_t stackSize = 256 * 1024);
    // Only once the body has returned: its stack holds live objects until then.
    ~Coroutine();
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;

    // From the caller, always on the same thread: runs the body to its next yield.
    // An exception that ends the body is thrown again here, on the caller's stack:
    // unwinding cannot cross from one stack to the other.
    void resume();
    // From the body: back to the caller.
    void yield();
    bool done() const { return done_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::function<void()> body_;
    bool done_ = false;
    std::exception_ptr thrown_;
    void run();      // the body, then done
    void switchIn();  // the system's half of resume
};
