// URLs, the redirect rule and the proxy variables, shared by every transport: the
// client follows redirects and picks proxies itself, so both builds behave alike.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace http {

struct URL {
    std::string scheme;     // lower case
    std::string host;       // without the brackets of an IPv6 literal
    int port = 0;           // as written, else the scheme's default (0 when it has none)
    std::string authority;  // host and port as written, without user information
    std::string userInfo;   // before "@" in the authority, as written
    std::string target;     // path and query exactly as written ("/" when empty), no fragment

    std::string origin() const { return scheme + "://" + authority; }
    std::string text() const { return origin() + target; }
};

// Splits an absolute URL. The path is kept as written: no dot-segment removal, no
// re-escaping. Fails on anything that is not scheme://host[:port][/path][?query].
Result<URL> parseURL(std::string_view url);

// The scheme that url starts with, in lower case; empty when it has none.
std::string schemeOf(std::string_view url);

// The absolute URL that a Location value refers to from base. Spaces, control
// characters and non-ASCII bytes in the value are percent-encoded first.
std::string resolveReference(const URL& base, std::string_view location);

// Whether host is domain itself or one of its subdomains (letter case ignored).
bool isDomainOrSubdomain(std::string_view host, std::string_view domain);

// One request as it goes out to one address of a redirect chain.
struct Hop {
    std::string method;
    URL url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool withBody = true;  // false once a redirect turned the request into a GET
};

// At most this many redirects are followed for one request.
inline constexpr int maxRedirects = 10;

// Whether an answer is a redirect to follow: 301, 302, 303, 307 or 308 with a Location.
bool isRedirect(long status, std::string_view location);

// The hop that a redirect answer to from leads to. 303 (but after a HEAD), and 301
// and 302 after a POST, turn into a GET without a body; otherwise the request goes
// again as it was, body included. Authorization goes on only to firstHost or its
// subdomains, on any port, and never from https to http; once dropped it stays so.
// Fails on a Location of another scheme than http or https.
Result<Hop> nextHop(const Hop& from, long status, std::string_view location, std::string_view firstHost);

// localhost and the loopback addresses, which are never reached through a proxy.
bool isLoopbackHost(std::string_view host);

// The proxy settings of the environment, as HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (or their lower-case forms) hold them.
struct ProxyEnv {
    std::string httpProxy, httpsProxy, noProxy;
    static ProxyEnv fromEnvironment();
};

// How to reach one URL: straight, through the named proxy, or through whatever the
// system is set up to use.
struct ProxyChoice {
    enum Kind { Direct, Named, System } kind = System;
    std::string scheme;  // of a named proxy: "http", "socks5", ...
    std::string proxy;   // "host:port"
    // The named proxy's own "user:password", percent-decoded, for when it asks.
    std::string user, password;
};

// The environment's choice for url: loopback hosts and hosts that NO_PROXY covers
// go straight; a proxy variable for the URL's scheme names the proxy; with none set
// the system decides. Fails on a proxy address that does not parse or whose scheme
// is not among schemes (the transport's), quoting it without user name and password.
Result<ProxyChoice> proxyFor(const URL& url, const ProxyEnv& env, std::span<const std::string_view> schemes);

// A proxy address as messages may show it: without the user name and password,
// which end at the last "@" before the path that follows the first one.
std::string withoutUserInfo(std::string_view proxyAddress);

}  // namespace http
