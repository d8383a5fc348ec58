#include "http_proxy_winhttp.hpp"

#include <map>
#include <mutex>

#include "unicode_win.hpp"

namespace http::winhttp {

namespace {

// Status callback of the sessions that look up proxies: the lookup's exchange is
// handed over as the context of each WinHttpGetProxyForUrlEx call, and each call
// ends with exactly one of the two notifications registered for.
void CALLBACK onProxyStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
    if (!holder) return;
    {
        Exchange& ex = **holder;
        std::lock_guard lock(ex.mu);
        if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
            ex.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            if (ex.error == 0) ex.error = ERROR_WINHTTP_INTERNAL_ERROR;
        }
        ex.completed = true;
        ex.cv.notify_all();
    }
    delete holder;
}

// The system's proxy for each origin, looked up once for the whole process: automatic
// configuration can take seconds (discovery, a script download). Never destroyed, so
// that no thread still working at exit finds it gone.
class SystemProxies {
public:
    static SystemProxies& instance() {
        static auto* proxies = new SystemProxies;
        return *proxies;
    }
    std::optional<SystemProxy> find(const std::string& origin) {
        std::lock_guard lock(mu_);
        auto it = byOrigin_.find(origin);
        if (it == byOrigin_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const std::string& origin, const SystemProxy& proxy) {
        std::lock_guard lock(mu_);
        byOrigin_.emplace(origin, proxy);
    }

private:
    std::mutex mu_;
    std::map<std::string, SystemProxy> byOrigin_;
};

// The current user's settings, freed when done.
struct UserProxyConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    bool found = WinHttpGetIEProxyConfigForCurrentUser(&ie);
    ~UserProxyConfig() {
        for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
            if (s) GlobalFree(s);
    }
};

// A proxy script's answer, in order, up to its first DIRECT; no proxy at all is DIRECT.
// WinHTTP speaks to HTTP proxies only, so SOCKS entries are passed over.
SystemProxy fromProxyResult(const WINHTTP_PROXY_RESULT& result) {
    std::wstring list;
    for (DWORD i = 0; i < result.cEntries; ++i) {
        const WINHTTP_PROXY_RESULT_ENTRY& entry = result.pEntries[i];
        if (!entry.fProxy) break;
        if (entry.ProxyScheme == INTERNET_SCHEME_SOCKS || !entry.pwszProxy) continue;
        if (!list.empty()) list += L';';
        list += std::wstring(entry.pwszProxy) + L":" + std::to_wstring(entry.ProxyPort);
    }
    if (list.empty()) return {WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L""};
    return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, list, L""};
}

// Without the system's lookup service (it can be disabled; Wine has none) the lookup
// runs in this process, on the calling thread: WinHttpGetProxyForUrl cannot be cut
// short by the deadline or the context.
std::optional<SystemProxy> automaticProxyHere(const URL& url, WINHTTP_AUTOPROXY_OPTIONS opts) {
    Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return std::nullopt;
    std::wstring target = platform::toWide(url.origin() + "/");
    WINHTTP_PROXY_INFO info{};
    BOOL found = WinHttpGetProxyForUrl(session.get(), target.c_str(), &opts, &info);
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        opts.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(session.get(), target.c_str(), &opts, &info);
    }
    if (!found) return std::nullopt;
    SystemProxy proxy{WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L""};
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy)
        proxy = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, info.lpszProxy, info.lpszProxyBypass ? info.lpszProxyBypass : L""};
    for (LPWSTR s : {info.lpszProxy, info.lpszProxyBypass})
        if (s) GlobalFree(s);
    return proxy;
}

// One lookup on the resolver, waited for like any other step: the lookup's own error
// (ERROR_SUCCESS when it found an answer), or the step's error on timeout or cancellation.
Result<DWORD> lookUpProxy(HINTERNET resolver, const URL& url, WINHTTP_AUTOPROXY_OPTIONS& opts,
                          const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    // Per origin, as the answer is kept per origin.
    std::wstring target = platform::toWide(url.origin() + "/");
    Status done = runStep(ex, deadline, url, [&] {
        auto* holder = new std::shared_ptr<Exchange>(ex);
        DWORD rc = WinHttpGetProxyForUrlEx(resolver, target.c_str(), &opts, reinterpret_cast<DWORD_PTR>(holder));
        if (rc == ERROR_IO_PENDING) return TRUE;
        delete holder;  // no notification follows a call that did not start
        SetLastError(rc);
        return FALSE;
    });
    DWORD err = failedWith(*ex);
    if (!done && err == 0) return fail(done.error());
    return err;
}

// What automatic configuration names for url: nothing when it has no answer (no script
// found, a script that fails); an error only when the deadline passes or the context
// is cancelled first. The script's server gets the user's logon only once it refused.
Result<std::optional<SystemProxy>> automaticProxy(const URL& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie,
                                                  const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    WINHTTP_AUTOPROXY_OPTIONS opts{};
    if (ie.fAutoDetect) {
        opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (ie.lpszAutoConfigUrl) {
        opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        opts.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    }
    Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
    if (!session) return std::optional<SystemProxy>();
    WinHttpSetStatusCallback(session.get(), onProxyStatus,
                             WINHTTP_CALLBACK_FLAG_GETPROXYFORURL_COMPLETE | WINHTTP_CALLBACK_FLAG_REQUEST_ERROR, 0);
    HINTERNET created = nullptr;
    if (WinHttpCreateProxyResolver(session.get(), &created) != ERROR_SUCCESS) return automaticProxyHere(url, opts);
    Handle resolver(created);

    DWORD err = RB_TRY(lookUpProxy(resolver.get(), url, opts, ex, deadline));
    if (err == ERROR_WINHTTP_LOGIN_FAILURE) {
        opts.fAutoLogonIfChallenged = TRUE;
        err = RB_TRY(lookUpProxy(resolver.get(), url, opts, ex, deadline));
    }
    if (err != ERROR_SUCCESS) return std::optional<SystemProxy>();
    WINHTTP_PROXY_RESULT result{};
    if (WinHttpGetProxyResult(resolver.get(), &result) != ERROR_SUCCESS) return std::optional<SystemProxy>();
    SystemProxy proxy = fromProxyResult(result);
    WinHttpFreeProxyResult(&result);
    return std::optional<SystemProxy>(proxy);
}

// The strongest scheme the proxy offers that the login can answer; 0 for none. The
// logged-on user's credentials serve only the Windows schemes.
DWORD proxyScheme(DWORD offered, ProxyLogin::Kind kind) {
    for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                         WINHTTP_AUTH_SCHEME_BASIC}) {
        if (!(offered & scheme)) continue;
        bool windowsScheme = scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE || scheme == WINHTTP_AUTH_SCHEME_NTLM;
        if (kind == ProxyLogin::Named || (kind == ProxyLogin::LoggedOnUser && windowsScheme)) return scheme;
    }
    return 0;
}

}  // namespace

Result<SystemProxy> systemProxy(const URL& url, const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    SystemProxies& known = SystemProxies::instance();
    if (auto proxy = known.find(url.origin())) return *proxy;
    SystemProxy proxy;
    UserProxyConfig config;
    if (config.found) {
        const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie = config.ie;
        proxy.accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        std::optional<SystemProxy> automatic;
        if (ie.fAutoDetect || ie.lpszAutoConfigUrl) automatic = RB_TRY(automaticProxy(url, ie, ex, deadline));
        if (automatic) proxy = *automatic;
        else if (ie.lpszProxy)
            proxy = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy, ie.lpszProxyBypass ? ie.lpszProxyBypass : L""};
    }
    known.keep(url.origin(), proxy);
    return proxy;
}

bool answerProxyChallenge(HINTERNET request, const ProxyLogin& login) {
    DWORD offered = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request, &offered, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) return false;
    DWORD scheme = proxyScheme(offered, login.kind);
    if (scheme == 0) return false;
    if (login.kind == ProxyLogin::LoggedOnUser) {
        // No name and no password: the current user's logon, for the proxy alone.
        // The handle's logon policy stays at its default (intranet only): it covers
        // every server the request meets, and a low one would hand that logon to any
        // that asks, see "Automatic Logon Policy" in
        // https://learn.microsoft.com/en-us/windows/win32/winhttp/authentication-in-winhttp
        return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr);
    }
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, login.user.c_str(), login.password.c_str(), nullptr);
}

}  // namespace http::winhttp
