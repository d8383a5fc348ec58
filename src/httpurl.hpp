// URL pieces for a transport that connects, follows redirects and picks proxies on
// its own (the Windows one). Kept portable so that the rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>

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

// localhost and the loopback addresses, which are never reached through a proxy.
bool isLoopbackHost(std::string_view host);

// The proxy settings of the environment, as HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (or their lower-case forms) hold them.
struct ProxyEnv {
    std::string httpProxy, httpsProxy, noProxy;
    static ProxyEnv fromEnvironment();
};

// How to reach one URL: straight, through the named proxy ("host:port"), or
// through whatever the system is set up to use.
struct ProxyChoice {
    enum Kind { Direct, Named, System } kind = System;
    std::string proxy;
    // The named proxy's own "user:password", percent-decoded, for when it asks.
    std::string user, password;
};

// The environment's choice for url: loopback hosts and hosts that NO_PROXY covers
// go straight; a proxy variable for the URL's scheme names the proxy; with none set
// the system decides. Fails on a proxy URL that is not plain http.
Result<ProxyChoice> proxyFor(const URL& url, const ProxyEnv& env);

}  // namespace http
