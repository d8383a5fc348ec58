// Cancellation for one command or one MCP tool call. The entry point's background
// context is never cancelled; the MCP server cancels a call's context on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "error.hpp"

class Context {
public:
    Context();

    static Context background() { return Context(); }

    void cancel() const;
    bool cancelled() const;
    // The error a cancelled operation reports.
    static Error canceledError();

    // Sleeps for d; returns false early when the context is cancelled.
    bool sleepFor(std::chrono::nanoseconds d) const;

    // Registers fn to run once on cancellation (at once when already cancelled).
    // The registration ends when the returned handle is destroyed; destroying it
    // waits for fn if fn is running on another thread, so fn may use what the
    // handle's owner frees next.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;  // ends the registration held before
        ~Registration();
    private:
        friend class Context;
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
