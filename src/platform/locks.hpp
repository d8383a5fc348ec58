// Locks between runs of the program, for threads of one process (MCP tool calls)
// and separate processes alike: byte ranges of one lock file in the owner-only
// configuration folder, with waits that end on cancellation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "error.hpp"
#include "platform.hpp"

namespace locks {

class Held;

// Waits until no other run holds the lock on what, then takes it. The lock is one
// byte of lockFile at a place derived from what; two names that land on the same
// byte (a chance of about one in 2^48 per pair) only take turns. Makes the file and
// its folder owner-only when missing. Calls onWait once when it has to wait; while
// it waits, the run counts for Held::othersWaiting. Fails when the context is
// cancelled or the lock cannot be taken at all: no run goes on without its lock,
// except where the folder or its file system refuses writes (a read-only home).
// Nothing can be written there, so the run goes on unlocked, without a word.
Result<Held> acquire(const Context& ctx, const std::string& lockFile, std::string_view what,
                     const std::function<void()>& onWait = {});

// Held until destroyed, on any thread.
class Held {
public:
    // Whether another run is waiting for this lock now. When that cannot be found
    // out, the answer is yes; a run that went on unlocked has nobody waiting for it.
    bool othersWaiting() const;

private:
    friend Result<Held> acquire(const Context&, const std::string&, std::string_view, const std::function<void()>&);
    Held() = default;  // unlocked: the folder refuses writes
    Held(platform::RangeLock lock, std::string lockFile, uint64_t waitersAt)
        : lock_(std::move(lock)), lockFile_(std::move(lockFile)), waitersAt_(waitersAt) {}
    std::optional<platform::RangeLock> lock_;
    std::string lockFile_;
    uint64_t waitersAt_ = 0;  // the byte each waiting run holds shared
};

}  // namespace locks
