#include "context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    uint64_t nextId = 0;
    std::map<uint64_t, std::function<void()>> callbacks;
    // The callback cancel() is running, and on which thread; 0 is no id.
    uint64_t runningId = 0;
    std::thread::id runningOn;
};

struct Context::Registration::Impl {
    std::weak_ptr<State> state;
    uint64_t id = 0;
};

Context::Registration::Registration(Registration&&) noexcept = default;

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        Registration ended(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Context::Registration::~Registration() {
    if (!impl_) return;
    auto st = impl_->state.lock();
    if (!st) return;
    std::unique_lock lock(st->mu);
    st->callbacks.erase(impl_->id);
    // A callback that ends its own registration must not wait for itself.
    if (st->runningOn == std::this_thread::get_id()) return;
    st->cv.wait(lock, [&] { return st->runningId != impl_->id; });
}

Context::Context() : state_(std::make_shared<State>()) {}

void Context::cancel() const {
    std::unique_lock lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->cv.notify_all();
    // One at a time, each marked as running, so its registration can wait for it.
    while (!state_->callbacks.empty()) {
        auto first = state_->callbacks.begin();
        std::function<void()> fn = std::move(first->second);
        state_->runningId = first->first;
        state_->runningOn = std::this_thread::get_id();
        state_->callbacks.erase(first);
        lock.unlock();
        fn();
        fn = nullptr;  // its captures go before the lock is taken again
        lock.lock();
        state_->runningId = 0;
        state_->runningOn = {};
        state_->cv.notify_all();
    }
}

bool Context::cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

Error Context::canceledError() { return Error("context canceled"); }

bool Context::sleepFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(state_->mu);
    return !state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
    Registration reg;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            reg.impl_ = std::make_unique<Registration::Impl>();
            reg.impl_->state = state_;
            reg.impl_->id = ++state_->nextId;
            state_->callbacks.emplace(reg.impl_->id, std::move(fn));
            return reg;
        }
    }
    fn();
    return reg;
}
