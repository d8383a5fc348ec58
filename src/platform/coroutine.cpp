// What both systems' coroutines share: the body's end, and its exception carried
// over to the caller's stack.
#include "coroutine.hpp"

#include <utility>

void Coroutine::run() {
    try {
        body_();
    } catch (...) {
        thrown_ = std::current_exception();
    }
    done_ = true;
}

void Coroutine::resume() {
    if (done_) return;
    switchIn();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}
