#include "locks.hpp"

#include <algorithm>
#include <optional>

#include "crypto.hpp"

namespace locks {

namespace {

using platform::RangeLock;

// 48 bits of the name's hash: far apart for distinct names, and well within the
// offsets every file system locks.
uint64_t byteFor(std::string_view name) {
    std::string digest = crypto::sha256(name);
    uint64_t at = 0;
    for (int i = 0; i < 6; ++i) at = at << 8 | static_cast<unsigned char>(digest[static_cast<size_t>(i)]);
    return at;
}

}  // namespace

bool Held::othersWaiting() const {
    if (!lock_) return false;
    auto alone = RangeLock::tryAcquire(lockFile_, waitersAt_, RangeLock::Mode::exclusive);
    return !alone || !*alone;
}

Result<Held> acquire(const Context& ctx, const std::string& lockFile, std::string_view what,
                     const std::function<void()>& onWait) {
    // A folder that refuses writes holds nothing to guard; any other failure ends the run.
    auto unlockedWhereRefused = [](Error e) -> Result<Held> {
        if (platform::isAccessRefused(e)) return Held();
        return fail(std::move(e));
    };
    if (auto dir = platform::makeDirs(platform::dirName(lockFile), 0700); !dir) {
        return unlockedWhereRefused(std::move(dir).error());
    }
    const uint64_t at = byteFor(what);
    const uint64_t waitersAt = byteFor(std::string(what) + "\nwaiting");
    // Counted as waiting from before the first try, so a holder finishing just now
    // sees this run. A holder counting its waiters holds the byte for a moment:
    // then the count is joined on the next round.
    std::optional<RangeLock> waiting;
    // The holder may be another process, which cannot wake us: poll, briefly at first.
    std::chrono::milliseconds pause{2};
    for (bool waited = false;; waited = true) {
        if (!waiting) {
            auto shared = RangeLock::tryAcquire(lockFile, waitersAt, RangeLock::Mode::shared);
            if (!shared) return unlockedWhereRefused(std::move(shared).error());
            waiting = std::move(*shared);
        }
        auto lock = RangeLock::tryAcquire(lockFile, at, RangeLock::Mode::exclusive);
        if (!lock) return unlockedWhereRefused(std::move(lock).error());
        if (*lock) return Held(std::move(**lock), lockFile, waitersAt);
        if (!waited && onWait) onWait();
        if (!ctx.sleepFor(pause)) return fail(Context::canceledError());
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace locks
