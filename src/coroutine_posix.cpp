#include <ucontext.h>

#include <cstdint>
#include <memory>

#include "coroutine.hpp"

struct Coroutine::Impl {
    ucontext_t caller{};
    ucontext_t self{};
    std::unique_ptr<char[]> stack;  // left uninitialised: only the pages it uses are ever touched
};

Coroutine::Coroutine(std::function<void()> body, size_t stackSize) : impl_(std::make_unique<Impl>()), body_(std::move(body)) {
    impl_->stack.reset(new char[stackSize]);
    getcontext(&impl_->self);
    impl_->self.uc_stack.ss_sp = impl_->stack.get();
    impl_->self.uc_stack.ss_size = stackSize;
    impl_->self.uc_link = &impl_->caller;  // where the body returns to
    // makecontext passes int arguments only: the pointer goes in two halves.
    auto p = reinterpret_cast<uintptr_t>(this);
    makecontext(&impl_->self, reinterpret_cast<void (*)()>(+[](unsigned high, unsigned low) {
                    reinterpret_cast<Coroutine*>((static_cast<uintptr_t>(high) << 32) | low)->run();
                }),
                2, static_cast<unsigned>(p >> 32), static_cast<unsigned>(p & 0xFFFFFFFFu));
}

Coroutine::~Coroutine() = default;

void Coroutine::run() {
    body_();
    done_ = true;
}

void Coroutine::resume() {
    if (!done_) swapcontext(&impl_->caller, &impl_->self);
}

void Coroutine::yield() { swapcontext(&impl_->self, &impl_->caller); }
