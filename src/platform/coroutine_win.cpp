// Windows fibers. Only a fiber can switch to another, so the calling thread becomes
// one for as long as the coroutine lives, unless it already was one.
#include <windows.h>

#include <new>

#include "coroutine.hpp"

struct Coroutine::Impl {
    void* self = nullptr;
    void* caller = nullptr;
    bool converted = false;  // the thread was made a fiber here
};

Coroutine::Coroutine(std::function<void()> body, size_t stackSize) : impl_(std::make_unique<Impl>()), body_(std::move(body)) {
    impl_->self = CreateFiber(stackSize, [](void* p) {
        auto* c = static_cast<Coroutine*>(p);
        c->run();
        // A fiber's function must not return: that would end the thread.
        SwitchToFiber(c->impl_->caller);
    }, this);
    if (!impl_->self) throw std::bad_alloc();  // no room for its stack
}

Coroutine::~Coroutine() {
    if (impl_->self) DeleteFiber(impl_->self);
    if (impl_->converted) ConvertFiberToThread();
}

namespace {

// The fiber running now. mingw's GetCurrentFiber reads the thread block through the
// gs segment, which GCC 12 takes for a read past an empty array.
void* currentFiber() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    return GetCurrentFiber();
#pragma GCC diagnostic pop
}

}  // namespace

void Coroutine::switchIn() {
    if (!impl_->caller) {
        impl_->converted = !IsThreadAFiber();
        impl_->caller = impl_->converted ? ConvertThreadToFiber(nullptr) : currentFiber();
    }
    SwitchToFiber(impl_->self);
}

void Coroutine::yield() { SwitchToFiber(impl_->caller); }
