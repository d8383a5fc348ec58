// Errors are values: a message, an optional wrapped cause that stays inspectable,
// and an optional typed detail (for example a token endpoint's refusal).
#pragma once

#include <any>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;  // the wrapped error, if any
    std::any detail;                     // typed payload that callers can look for

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // Finds a typed detail anywhere in the chain, this error first.
    template <class T>
    const T* find() const {
        for (const Error* e = this; e; e = e->cause.get()) {
            if (const T* d = std::any_cast<T>(&e->detail)) return d;
        }
        return nullptr;
    }
};

// A value or the error that kept it from being made; no caller may drop one unseen
// (a (void) cast says so on purpose).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    using std::expected<T, Error>::operator=;
};
using Status = Result<void>;

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause under a new message; the message usually embeds the cause's text.
inline Error wrapError(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause = std::make_shared<const Error>(std::move(cause));
    return e;
}

// "prefix: cause", the common wrapping.
inline Error wrapPrefix(std::string_view prefix, Error cause) {
    std::string msg = fmt::format("{}: {}", prefix, cause.message);
    return wrapError(std::move(msg), std::move(cause));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(errorf(f, std::forward<Args>(args)...));
}

// What an exception caught at a boundary becomes: its own words ("std::bad_alloc"
// when memory ran out).
inline Error caughtError(const std::exception_ptr& caught) {
    try {
        std::rethrow_exception(caught);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

// Propagates the error of a Result/Status expression, yielding its value otherwise.
#define RB_TRY(expr)                                                        \
    ({                                                                      \
        auto rb_try_result_ = (expr);                                       \
        if (!rb_try_result_) return std::unexpected(std::move(rb_try_result_).error()); \
        std::move(rb_try_result_).value();                                  \
    })
