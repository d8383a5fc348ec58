#include "locks.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "crypto.hpp"

namespace locks {

namespace {

// Names held in this process. Windows grants a mutex again to the thread that holds
// it; keeping the names here makes a lock exclusive between threads the same way
// on every system.
struct HeldNames {
    std::mutex mu;
    std::set<std::string> names;
};

HeldNames& heldNames() {
    static HeldNames held;
    return held;
}

// nullopt while another run holds the name; else the lock taken, or none when the
// system refused to make one (then only this process's threads are kept apart).
std::optional<std::optional<platform::NamedLock>> tryTake(const std::string& name) {
    HeldNames& held = heldNames();
    std::lock_guard guard(held.mu);
    if (held.names.contains(name)) return std::nullopt;
    auto lock = platform::NamedLock::tryAcquire(name);
    if (lock && !*lock) return std::nullopt;
    held.names.insert(name);
    if (!lock) return std::optional<platform::NamedLock>();
    return std::move(*lock);
}

std::string lockName(std::string_view scope, std::string_view what) {
    std::string dir = platform::absPath(scope).value_or(std::string(scope));
    return "reelbox-" + crypto::hex(crypto::sha256(dir + "\n" + std::string(what))).substr(0, 32);
}

}  // namespace

Held::Held(Held&& o) noexcept : name_(std::exchange(o.name_, {})), lock_(std::move(o.lock_)) {}

Held& Held::operator=(Held&& o) noexcept {
    if (this != &o) {
        release();
        name_ = std::exchange(o.name_, {});
        lock_ = std::move(o.lock_);
    }
    return *this;
}

Held::~Held() { release(); }

void Held::release() {
    if (name_.empty()) return;
    lock_.reset();
    HeldNames& held = heldNames();
    std::lock_guard guard(held.mu);
    held.names.erase(name_);
    name_.clear();
}

Result<Held> acquire(const Context& ctx, std::string_view scope, std::string_view what,
                     const std::function<void()>& onWait) {
    std::string name = lockName(scope, what);
    // The holder may be another process, which cannot wake us: poll, briefly at first.
    std::chrono::milliseconds pause{2};
    for (bool waited = false;; waited = true) {
        if (auto lock = tryTake(name)) return Held(name, std::move(*lock));
        if (!waited && onWait) onWait();
        if (!ctx.sleepFor(pause)) return fail(Context::canceledError());
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace locks
