// WinHTTP's asynchronous calls made to be waited for: the handles, the exchange that
// a status callback reports one step to, and the wait for that step under the
// request's deadline and stall limit, with its error in the other builds' words.
// Shared by the transport (http_winhttp.cpp) and its proxy lookup
// (http_proxy_winhttp.cpp).
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_transport.hpp"

namespace http::winhttp {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
    void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What a WinHTTP error means, in the words of the other builds' messages, with a note
// on the certificate variables for a TLS failure.
std::string winhttpErrorText(DWORD err, DWORD tlsFlags, const URL& url);

// The request handles of one client that WinHTTP has not yet reported closed. The
// client waits for them as it ends, so that no status callback of its requests is
// still running when the program returns from main and tears down.
class OpenRequests {
public:
    // Held by each request's exchange; released when the exchange goes.
    class Token {
    public:
        explicit Token(std::shared_ptr<OpenRequests> open) : open_(std::move(open)) {
            std::lock_guard lock(open_->mu_);
            ++open_->count_;
        }
        ~Token() {
            std::lock_guard lock(open_->mu_);
            if (--open_->count_ == 0) open_->cv_.notify_all();
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        std::shared_ptr<OpenRequests> open_;
    };

    // Bounded: should WinHTTP never report a handle closed, the program still ends.
    void waitUntilClosed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return count_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

// One step in flight on a request handle (or one proxy lookup) and what it reported.
// The status callback shares it, and may still run after send() has given up on the
// request, so it lives until WinHTTP reports the handle closed.
struct Exchange {
    explicit Exchange(std::shared_ptr<OpenRequests> open = nullptr) {
        if (open) token.emplace(std::move(open));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool completed = false;
    bool cancelled = false;
    DWORD error = 0;     // of a failed step
    DWORD tlsFlags = 0;  // what a certificate check found wrong
    DWORD bytes = 0;     // read or written by the step
    std::vector<char> buffer;
    std::optional<OpenRequests::Token> token;
    Limits limits;  // of the request the steps belong to
};

// The WinHTTP error of the exchange's last step, 0 when it had none.
DWORD failedWith(Exchange& ex);

// Waits until the step in flight completes, the deadline or the stall timer passes,
// or the context is cancelled. On the last three the caller closes the handle, which
// ends the step. Every step that completes has moved data, so the stall timer starts
// with the step.
Status waitStep(const std::shared_ptr<Exchange>& ex, Clock::time_point deadline);
// Starts one asynchronous step and waits for it. A failed step leaves its WinHTTP
// error in the exchange.
Status runStep(const std::shared_ptr<Exchange>& ex, Clock::time_point deadline, const URL& url,
               const std::function<BOOL()>& start);

}  // namespace http::winhttp
