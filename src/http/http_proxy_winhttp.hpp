// The system's proxy settings and the proxy's logon request, for the WinHTTP
// transport: what "the system decides" means when no proxy variable names one
// (automatic configuration, else the configured proxy, asked once per origin), and
// the answer to a proxy's 407.
#pragma once

#include <string>

#include "http_async_winhttp.hpp"

namespace http::winhttp {

// What the system's proxy settings give for one origin. Without a user setting,
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY leaves it to the machine-wide one.
struct SystemProxy {
    DWORD accessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    std::wstring proxy, bypass;
};

// The proxy the system is set up to use for url: automatic configuration first, whose
// answer (DIRECT included) is final when it has one, then a configured proxy.
Result<SystemProxy> systemProxy(const URL& url, const std::shared_ptr<Exchange>& ex, Clock::time_point deadline);

// Who the program is to a proxy that asks: the logged-on user for the system's proxy,
// the user and password of a proxy variable, or nobody.
struct ProxyLogin {
    enum Kind { Nobody, LoggedOnUser, Named } kind = Nobody;
    std::wstring user, password;
};

// Sets the credentials a 407 answer asks for; false when there are none to give.
bool answerProxyChallenge(HINTERNET request, const ProxyLogin& login);

}  // namespace http::winhttp
