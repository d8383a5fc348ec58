// Cancellation for one command or one MCP tool call. The entry point's background
// context is never cancelled; the MCP server cancels a call's context on request.
// A context also carries the settings of the modules below it (time limits, the
// browser opener), so that a test hands in its own instead of changing the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <typeindex>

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

    // This context (the same cancellation) with settings in place of any of their type.
    template <class T>
    [[nodiscard]] Context with(T settings) const {
        Context c = *this;
        auto values = std::make_shared<Values>(values_ ? *values_ : Values{});
        (*values)[typeid(T)] = std::make_shared<const T>(std::move(settings));
        c.values_ = std::move(values);
        return c;
    }
    // The settings of type T handed in, else T's defaults.
    template <class T>
    const T& get() const {
        if (values_) {
            if (auto found = values_->find(typeid(T)); found != values_->end()) return *static_cast<const T*>(found->second.get());
        }
        static const T defaults{};
        return defaults;
    }
    // The same settings with a cancellation of its own, which this one's does not reach.
    [[nodiscard]] Context withoutCancel() const {
        Context c;
        c.values_ = values_;
        return c;
    }

private:
    struct State;
    using Values = std::map<std::type_index, std::shared_ptr<const void>>;
    std::shared_ptr<State> state_;
    std::shared_ptr<const Values> values_;  // shared, never changed once made
};
