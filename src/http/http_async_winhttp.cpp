#include "http_async_winhttp.hpp"

#include "platform.hpp"

namespace http::winhttp {

namespace {

std::string certificateProblem(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "certificate signed by an unknown authority";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "certificate is not valid for the host name";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "certificate has expired or is not yet valid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate has been revoked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "certificate revocation could not be checked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "certificate is invalid";
    return "";
}

// What a WinHTTP error means, in the words of the other builds' messages.
std::string winhttpErrorCause(DWORD err, DWORD tlsFlags, const URL& url) {
    switch (err) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return fmt::format("could not resolve host {}", url.host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return fmt::format("could not connect to {} port {}: connection refused or unreachable", url.host, url.port);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:  // Wine passes the socket's own error on
    case WSAECONNABORTED: return "connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed response from the server";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "response headers too large";
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        // Wine reports a refused certificate as a channel error without the details.
        if (!certificateProblem(tlsFlags).empty()) return "TLS certificate problem: " + certificateProblem(tlsFlags);
        return fmt::format("TLS handshake failed: the server's certificate was refused or no common protocol was found (WinHTTP error {})", err);
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED);
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
    default: return fmt::format("WinHTTP error {}", err);
    }
}

bool isTlsFailure(DWORD err) {
    for (DWORD tls : {ERROR_WINHTTP_SECURE_FAILURE, ERROR_WINHTTP_SECURE_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_INVALID_CA,
                      ERROR_WINHTTP_SECURE_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
                      ERROR_WINHTTP_SECURE_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
                      ERROR_WINHTTP_SECURE_INVALID_CERT, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE})
        if (err == tls) return true;
    return false;
}

}  // namespace

// Users of curl builds point SSL_CERT_FILE at a private authority; here it does nothing.
std::string winhttpErrorText(DWORD err, DWORD tlsFlags, const URL& url) {
    std::string cause = winhttpErrorCause(err, tlsFlags, url);
    if (isTlsFailure(err)) cause += caVariablesIgnoredNote(platform::getEnv(caFileVariable), platform::getEnv(caDirVariable));
    return cause;
}

DWORD failedWith(Exchange& ex) {
    std::lock_guard lock(ex.mu);
    return ex.error;
}

Status waitStep(const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    std::unique_lock lock(ex->mu);
    auto settled = [&] { return ex->completed || ex->cancelled; };
    const Clock::time_point stalled = StallClock(ex->limits.stall).deadline();
    const Clock::time_point until = std::min(deadline, stalled);
    if (until == Clock::time_point::max()) ex->cv.wait(lock, settled);
    else if (!ex->cv.wait_until(lock, until, settled)) {
        if (stalled < deadline) return fail(Error(stallCause(ex->limits.stall)));
        return fail(Error(timeoutCause(ex->limits.overall)));
    }
    if (ex->cancelled) return fail(Context::canceledError());
    return {};
}

Status runStep(const std::shared_ptr<Exchange>& ex, Clock::time_point deadline, const URL& url,
               const std::function<BOOL()>& start) {
    {
        std::lock_guard lock(ex->mu);
        if (ex->cancelled) return fail(Context::canceledError());
        ex->completed = false;
        ex->bytes = 0;
        ex->error = 0;
    }
    if (!start()) {
        DWORD err = GetLastError();
        std::lock_guard lock(ex->mu);
        ex->error = err;
        return fail(Error(winhttpErrorText(err, ex->tlsFlags, url)));
    }
    RB_TRY(waitStep(ex, deadline));
    std::lock_guard lock(ex->mu);
    if (ex->error) return fail(Error(winhttpErrorText(ex->error, ex->tlsFlags, url)));
    return {};
}

}  // namespace http::winhttp
