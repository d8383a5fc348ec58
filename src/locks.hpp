// Locks between runs of the program: threads of one process (MCP tool calls) and
// separate processes alike, with waits that end on cancellation.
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

// Waits until no other run holds the lock on what within scope (a directory), then
// takes it. Calls onWait once when it has to wait. A cancelled wait fails with the
// context's error. Should the system refuse the lock outright, only the threads of
// this process are kept apart, as a run without it would still do its work.
Result<Held> acquire(const Context& ctx, std::string_view scope, std::string_view what,
                     const std::function<void()>& onWait = {});

// Held until destroyed; release it on the thread that took it.
class Held {
public:
    Held(Held&& o) noexcept;
    Held& operator=(Held&& o) noexcept;
    ~Held();

private:
    friend Result<Held> acquire(const Context&, std::string_view, std::string_view, const std::function<void()>&);
    Held(std::string name, std::optional<platform::NamedLock> lock) : name_(std::move(name)), lock_(std::move(lock)) {}
    void release();
    std::string name_;  // empty once moved from or released
    std::optional<platform::NamedLock> lock_;
};

}  // namespace locks
