#include "context.hpp"

#include <vector>

struct Context::Registration::Impl {
    std::weak_ptr<State> state;
    uint64_t id = 0;
};

Context::Registration::~Registration() {
    if (!impl_) return;
    if (auto st = impl_->state.lock()) {
        std::lock_guard lock(st->mu);
        st->callbacks.erase(impl_->id);
    }
}

Context::Context() : state_(std::make_shared<State>()) {}

void Context::cancel() const {
    std::vector<std::function<void()>> toRun;
    {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return;
        state_->cancelled = true;
        for (auto& [id, fn] : state_->callbacks) toRun.push_back(std::move(fn));
        state_->callbacks.clear();
    }
    state_->cv.notify_all();
    for (auto& fn : toRun) fn();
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
            reg.impl_->id = state_->nextId++;
            state_->callbacks.emplace(reg.impl_->id, std::move(fn));
            return reg;
        }
    }
    fn();
    return reg;
}
