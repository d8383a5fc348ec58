#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "http.hpp"
#include "httpurl.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

using http::parseURL;
using http::ProxyChoice;
using http::ProxyEnv;

// The proxy schemes of the two transports.
constexpr std::string_view winhttpSchemes[] = {"http"};
constexpr std::string_view curlSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

TEST(HttpURL, ParseKeepsThePathAsWritten) {
    struct Case {
        std::string url, scheme, host, authority, target;
        int port;
    } cases[] = {
        {"http://example.com", "http", "example.com", "example.com", "/", 80},
        {"HTTPS://Example.com:8443/a/b?x=1#frag", "https", "Example.com", "Example.com:8443", "/a/b?x=1", 8443},
        {"http://h/api/videos/..", "http", "h", "h", "/api/videos/..", 80},
        {"http://h/./a/%2F/../b", "http", "h", "h", "/./a/%2F/../b", 80},
        {"http://h?q=1", "http", "h", "h", "/?q=1", 80},
        {"http://user:pw@h:81/x", "http", "h", "h:81", "/x", 81},
        {"http://[::1]:9000/x", "http", "::1", "[::1]:9000", "/x", 9000},
        {"ftp://h/x", "ftp", "h", "h", "/x", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        auto u = parseURL(tc.url);
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_EQ(u->scheme, tc.scheme);
        EXPECT_EQ(u->host, tc.host);
        EXPECT_EQ(u->authority, tc.authority);
        EXPECT_EQ(u->target, tc.target);
        EXPECT_EQ(u->port, tc.port);
    }
}

TEST(HttpURL, ParseRefusesMalformedURLs) {
    for (std::string bad : {"", "example.com/x", "ht!tp://[bad", "http://", "http:///x", "http://h:0/", "http://h:65536/",
                            "http://h:8x/", "http://[::1/x", "http://h/a b", "http://h/\x01", "http://a<b/", "/relative"}) {
        auto u = parseURL(bad);
        EXPECT_FALSE(u) << bad;
        if (!u) {
            EXPECT_TRUE(u.error().message.starts_with("parse \"")) << u.error().message;
        }
    }
}

TEST(HttpURL, ResolveReference) {
    auto base = parseURL("https://api.example.com:8443/api/videos/x?limit=5");
    ASSERT_TRUE(base);
    struct Case {
        std::string location, want;
    } cases[] = {
        {"http://other.example/y", "http://other.example/y"},
        {"//cdn.example/z", "https://cdn.example/z"},
        {"/api/videos/y", "https://api.example.com:8443/api/videos/y"},
        {"y", "https://api.example.com:8443/api/videos/y"},
        {"../tokens?a=1", "https://api.example.com:8443/api/tokens?a=1"},
        {"./../../../../up", "https://api.example.com:8443/up"},
        {"?page=2", "https://api.example.com:8443/api/videos/x?page=2"},
        {"", "https://api.example.com:8443/api/videos/x?limit=5"},
        {"/a b/\xc3\xa9#frag", "https://api.example.com:8443/a%20b/%C3%A9"},
        {"ftp://files.example/f", "ftp://files.example/f"},
    };
    for (const auto& tc : cases) EXPECT_EQ(http::resolveReference(*base, tc.location), tc.want) << tc.location;
}

TEST(HttpURL, SchemeOf) {
    EXPECT_EQ(http::schemeOf("HTTPS://h/"), "https");
    EXPECT_EQ(http::schemeOf("file:///etc/passwd"), "file");
    EXPECT_EQ(http::schemeOf("/relative:colon"), "");
    EXPECT_EQ(http::schemeOf("no-colon"), "");
}

TEST(HttpURL, DomainOrSubdomain) {
    EXPECT_TRUE(http::isDomainOrSubdomain("example.com", "example.com"));
    EXPECT_TRUE(http::isDomainOrSubdomain("API.Example.com", "example.COM"));
    EXPECT_FALSE(http::isDomainOrSubdomain("badexample.com", "example.com"));
    EXPECT_FALSE(http::isDomainOrSubdomain("example.com", "api.example.com"));
    EXPECT_FALSE(http::isDomainOrSubdomain("localhost", "127.0.0.1"));
    EXPECT_FALSE(http::isDomainOrSubdomain("1::1", "::1"));
}

// The hop after a redirect, as both builds follow it: where Authorization goes on,
// and what becomes of the method and the body.
TEST(HttpRedirect, NextHopKeepsTheTokenOnItsHostAndTheBodyWhereTheStatusSays) {
    struct Case {
        std::string name, method, from;
        long status;
        std::string location;
        std::string url, wantMethod;  // empty url: refused with error
        bool authorization, body;
        std::string error;
    } cases[] = {
        {"same host, other port", "GET", "http://videos.example/a", 302, "http://videos.example:8080/b",
         "http://videos.example:8080/b", "GET", true, true},
        {"http to https", "GET", "http://videos.example/api/videos", 301, "https://videos.example/api/videos",
         "https://videos.example/api/videos", "GET", true, true},
        {"https, other port", "GET", "https://videos.example/a", 308, "https://videos.example:8443/a",
         "https://videos.example:8443/a", "GET", true, true},
        {"a subdomain", "GET", "http://videos.example/a", 302, "http://api.videos.example/a", "http://api.videos.example/a",
         "GET", true, true},
        {"letter case aside", "GET", "http://videos.example/a", 302, "http://Videos.EXAMPLE/b", "http://Videos.EXAMPLE/b",
         "GET", true, true},
        {"relative, same origin", "GET", "https://videos.example/a/b", 302, "../c?d=1", "https://videos.example/c?d=1", "GET",
         true, true},
        {"a parent domain", "GET", "http://api.videos.example/a", 302, "http://videos.example/a", "http://videos.example/a",
         "GET", false, true},
        {"another host", "GET", "http://videos.example/a", 307, "http://other.example/a", "http://other.example/a", "GET",
         false, true},
        {"a look-alike host", "GET", "http://videos.example/a", 302, "http://badvideos.example/a",
         "http://badvideos.example/a", "GET", false, true},
        {"an address for a name", "GET", "http://localhost:8080/a", 302, "http://127.0.0.1:8080/a", "http://127.0.0.1:8080/a",
         "GET", false, true},
        {"https to http, same host", "GET", "https://videos.example/a", 302, "http://videos.example/a",
         "http://videos.example/a", "GET", false, true},
        {"https to http, same host and port", "PUT", "https://videos.example:8443/a", 308, "http://videos.example:8443/a",
         "http://videos.example:8443/a", "PUT", false, true},
        {"303 turns a POST into a GET", "POST", "http://videos.example/a", 303, "/b", "http://videos.example/b", "GET", true,
         false},
        {"303 turns a PUT into a GET", "PUT", "http://videos.example/a", 303, "/b", "http://videos.example/b", "GET", true,
         false},
        {"303 leaves a HEAD", "HEAD", "http://videos.example/a", 303, "/b", "http://videos.example/b", "HEAD", true, true},
        {"301 after a POST", "POST", "http://videos.example/a", 301, "/b", "http://videos.example/b", "GET", true, false},
        {"302 after a POST", "POST", "http://videos.example/a", 302, "/b", "http://videos.example/b", "GET", true, false},
        {"301 keeps a PUT", "PUT", "http://videos.example/a", 301, "/b", "http://videos.example/b", "PUT", true, true},
        {"302 keeps a PATCH", "PATCH", "http://videos.example/a", 302, "/b", "http://videos.example/b", "PATCH", true, true},
        {"307 repeats a POST", "POST", "http://videos.example/a", 307, "/b", "http://videos.example/b", "POST", true, true},
        {"308 repeats a PUT", "PUT", "http://videos.example/a", 308, "https://videos.example/b", "https://videos.example/b",
         "PUT", true, true},
        {"another scheme", "GET", "http://videos.example/a", 302, "ftp://videos.example/f", "", "", false, false,
         R"(redirect to "ftp://videos.example/f": unsupported protocol scheme "ftp")"},
        {"a bad port", "GET", "http://videos.example/a", 302, "http://videos.example:99999/f", "", "", false, false,
         R"(parse "http://videos.example:99999/f": invalid port "99999")"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        http::Hop from{.method = tc.method,
                       .url = *parseURL(tc.from),
                       .headers = {{"Authorization", "Bearer s3cret-bearer"}, {"Content-Type", "application/json"}}};
        const std::string firstHost = from.url.host;
        ASSERT_TRUE(http::isRedirect(tc.status, tc.location));
        auto next = http::nextHop(from, tc.status, tc.location, firstHost);
        if (tc.url.empty()) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().message, tc.error);
            continue;
        }
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(next->url.text(), tc.url);
        EXPECT_EQ(next->method, tc.wantMethod);
        EXPECT_EQ(next->withBody, tc.body);
        auto has = [&](std::string_view name) {
            return std::any_of(next->headers.begin(), next->headers.end(), [&](const auto& h) { return h.first == name; });
        };
        EXPECT_EQ(has("Authorization"), tc.authorization);
        EXPECT_EQ(has("Content-Type"), tc.body);
    }
}

TEST(HttpRedirect, ATokenDroppedOnceStaysDropped) {
    // https://videos.example -> http://videos.example -> https://videos.example: the
    // header went on the way down and does not come back.
    http::Hop first{.method = "GET", .url = *parseURL("https://videos.example/a"), .headers = {{"Authorization", "Bearer t"}}};
    auto down = http::nextHop(first, 302, "http://videos.example/b", "videos.example");
    ASSERT_TRUE(down);
    auto up = http::nextHop(*down, 302, "https://videos.example/c", "videos.example");
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->headers.empty());
}

TEST(HttpRedirect, OnlyRedirectStatusesWithATargetAreFollowed) {
    for (long status : {301L, 302L, 303L, 307L, 308L}) {
        EXPECT_TRUE(http::isRedirect(status, "/x")) << status;
        EXPECT_FALSE(http::isRedirect(status, "")) << status;
    }
    for (long status : {200L, 300L, 304L, 305L, 306L, 401L}) EXPECT_FALSE(http::isRedirect(status, "/x")) << status;
}

TEST(HttpURL, LoopbackHosts) {
    for (std::string h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(http::isLoopbackHost(h)) << h;
    for (std::string h : {"127.0.0.1.example", "128.0.0.1", "localhost.example", "127.0.0.256", "::2"})
        EXPECT_FALSE(http::isLoopbackHost(h)) << h;
}

TEST(HttpURL, ProxyFromTheEnvironment) {
    const ProxyEnv env{.httpProxy = "proxy.corp:3128", .httpsProxy = "http://secure.corp:8080/",
                       .noProxy = " internal.example , .svc.example,*.wild.example, other.example:8443, 10.1.2.3"};
    struct Case {
        std::string url;
        ProxyChoice::Kind kind;
        std::string proxy;
    } cases[] = {
        {"http://video.example/x", ProxyChoice::Named, "proxy.corp:3128"},
        {"https://video.example/x", ProxyChoice::Named, "secure.corp:8080"},
        {"http://internal.example/x", ProxyChoice::Direct, ""},
        {"http://a.internal.example/x", ProxyChoice::Direct, ""},
        {"http://svc.example/x", ProxyChoice::Named, "proxy.corp:3128"},  // a leading dot: subdomains only
        {"http://a.svc.example/x", ProxyChoice::Direct, ""},
        {"http://a.wild.example/x", ProxyChoice::Direct, ""},
        {"https://other.example:8443/x", ProxyChoice::Direct, ""},
        {"https://other.example/x", ProxyChoice::Named, "secure.corp:8080"},
        {"http://10.1.2.3/x", ProxyChoice::Direct, ""},
        {"http://127.0.0.1:9000/x", ProxyChoice::Direct, ""},
        {"http://localhost/x", ProxyChoice::Direct, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        auto choice = http::proxyFor(*parseURL(tc.url), env, winhttpSchemes);
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->kind, tc.kind);
        EXPECT_EQ(choice->proxy, tc.proxy);
    }

    auto none = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpProxy = "proxy.corp:3128"}, winhttpSchemes);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ProxyChoice::System);

    auto all = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpsProxy = "p:1", .noProxy = "*"}, winhttpSchemes);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->kind, ProxyChoice::Direct);

    auto socks = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpsProxy = "socks5://p:1080"}, winhttpSchemes);
    ASSERT_FALSE(socks);
    EXPECT_EQ(socks.error().message, "proxy \"socks5://p:1080\": unsupported proxy scheme \"socks5\"");
}

TEST(HttpURL, ProxyCredentialsComeFromTheProxyURL) {
    struct Case {
        std::string setting, proxy, user, password;
    } cases[] = {
        {"http://alice:s3cret@proxy.corp:3128", "proxy.corp:3128", "alice", "s3cret"},
        {"alice:s3cret@proxy.corp:3128", "proxy.corp:3128", "alice", "s3cret"},
        {"http://CORP%5Calice:p%40ss%3Aword@proxy.corp:3128/", "proxy.corp:3128", "CORP\\alice", "p@ss:word"},
        {"http://alice@proxy.corp", "proxy.corp:80", "alice", ""},
        {"http://alice:@proxy.corp", "proxy.corp:80", "alice", ""},
        {"http://a@b:c@proxy.corp", "proxy.corp:80", "a@b", "c"},  // the last "@" ends the user information
        {"http://proxy.corp:3128", "proxy.corp:3128", "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.setting);
        auto choice = http::proxyFor(*parseURL("http://video.example/"), ProxyEnv{.httpProxy = tc.setting}, winhttpSchemes);
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->kind, ProxyChoice::Named);
        EXPECT_EQ(choice->proxy, tc.proxy);
        EXPECT_EQ(choice->user, tc.user);
        EXPECT_EQ(choice->password, tc.password);
    }
}

// Each transport speaks its own proxy schemes; a refusal quotes the address
// without its user name and password, whatever is wrong with it.
TEST(HttpURL, ProxySchemesAreTheTransportsAndRefusalsShowNoCredentials) {
    struct Case {
        std::string setting;
        bool curl;
        std::string error;  // empty: a named proxy
        std::string scheme, proxy, user, password;
    } cases[] = {
        {"https://alice:s3cret@proxy.corp:8443", false, R"(proxy "https://proxy.corp:8443": unsupported proxy scheme "https")"},
        {"https://alice:s3cret@proxy.corp:8443", true, "", "https", "proxy.corp:8443", "alice", "s3cret"},
        {"https://proxy.corp", true, "", "https", "proxy.corp:443"},
        {"socks5://alice:s3cret@proxy.corp", false, R"(proxy "socks5://proxy.corp": unsupported proxy scheme "socks5")"},
        {"socks5://alice:s3cret@proxy.corp", true, "", "socks5", "proxy.corp:1080", "alice", "s3cret"},
        {"SOCKS4://proxy.corp:1081", true, "", "socks4", "proxy.corp:1081"},
        {"socks5h://[::1]:9050", true, "", "socks5h", "[::1]:9050"},
        {"ftp://alice:s3cret@proxy.corp", true, R"(proxy "ftp://proxy.corp": unsupported proxy scheme "ftp")"},
        {"http://alice:s3cretPW@127.0.0.1:99999", true, R"(proxy "http://127.0.0.1:99999": invalid port "99999")"},
        {"http://alice:s3cretPW@127.0.0.1:99999", false, R"(proxy "http://127.0.0.1:99999": invalid port "99999")"},
        {"alice:s3cret@proxy.corp:99999", false, R"(proxy "proxy.corp:99999": invalid port "99999")"},
        {"http://alice:s3cret@", true, R"(proxy "http://": missing host)"},
        {"http://alice:s3cret@proxy corp", true, R"(proxy "http://proxy corp": invalid character in URL)"},
        // Unescaped "/" and "#" in a password: the last "@" still ends it.
        {"http://alice:s3/cr#et@proxy.corp:3128", false, "", "http", "proxy.corp:3128", "alice", "s3/cr#et"},
        {"socks5://alice:s3/cr#et@proxy.corp", false, R"(proxy "socks5://proxy.corp": unsupported proxy scheme "socks5")"},
        // An "@" in the path makes no host of what follows it.
        {"http://alice:s3cret@proxy.invalid:3128/x@y", true, "", "http", "proxy.invalid:3128", "alice", "s3cret"},
        {"http://alice:s3cret@proxy.invalid:3128?x@y", false, "", "http", "proxy.invalid:3128", "alice", "s3cret"},
        {"http://alice:s3cret@proxy.invalid#x@y", true, "", "http", "proxy.invalid:80", "alice", "s3cret"},
        {"http://al@ice:s3cret@proxy.invalid/x@y", true, "", "http", "proxy.invalid:80", "al@ice", "s3cret"},
        {"http://alice:s3cret@proxy.invalid:99999/x@y", true, R"(proxy "http://proxy.invalid:99999/x@y": invalid port "99999")"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.setting + (tc.curl ? " (curl)" : " (WinHTTP)"));
        auto choice = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpsProxy = tc.setting},
                                     tc.curl ? std::span<const std::string_view>(curlSchemes) : winhttpSchemes);
        if (!tc.error.empty()) {
            ASSERT_FALSE(choice);
            EXPECT_EQ(choice.error().message, tc.error);
            EXPECT_EQ(choice.error().message.find("alice"), std::string::npos);
            EXPECT_EQ(choice.error().message.find("s3"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->kind, ProxyChoice::Named);
        EXPECT_EQ(choice->scheme, tc.scheme);
        EXPECT_EQ(choice->proxy, tc.proxy);
        EXPECT_EQ(choice->user, tc.user);
        EXPECT_EQ(choice->password, tc.password);
    }
}

TEST(HttpURL, ProxyAddressesWithoutCredentials) {
    struct Case {
        std::string address, shown;
    } cases[] = {
        {"http://alice:s3cret@proxy.corp:3128", "http://proxy.corp:3128"},
        {"alice:s3cret@proxy.corp:3128", "proxy.corp:3128"},
        {"http://a/b#c@proxy.corp/", "http://proxy.corp/"},
        {"http://a@b:c/d#e@proxy.corp/", "http://b:c/d#e@proxy.corp/"},
        {"http://alice:s3cret@proxy.invalid:3128/x@y", "http://proxy.invalid:3128/x@y"},
        {"http://proxy.corp:3128", "http://proxy.corp:3128"},
        {"socks5://@proxy.corp", "socks5://proxy.corp"},
    };
    for (const auto& tc : cases) EXPECT_EQ(http::withoutUserInfo(tc.address), tc.shown) << tc.address;
}

// Upper case first, as Windows and most programs read them, then lower case.
struct ProxyVariableCase {
    const char *upper, *lower;
    std::string want;
};

void checkProxyVariables(const ProxyVariableCase& tc) {
    struct Variable {
        const char *upper, *lower;
        std::string ProxyEnv::*field;
    } variables[] = {
        {"HTTP_PROXY", "http_proxy", &ProxyEnv::httpProxy},
        {"HTTPS_PROXY", "https_proxy", &ProxyEnv::httpsProxy},
        {"NO_PROXY", "no_proxy", &ProxyEnv::noProxy},
    };
    for (const auto& v : variables) {
        SCOPED_TRACE(std::string(v.upper) + "=" + (tc.upper ? tc.upper : "(unset)") + " " + v.lower + "=" +
                     (tc.lower ? tc.lower : "(unset)"));
        ScopedEnv clearUpper(v.upper, nullptr), clearLower(v.lower, nullptr);
        // Only those given: on Windows the two spellings are one variable.
        std::optional<ScopedEnv> lower, upper;
        if (tc.lower) lower.emplace(v.lower, tc.lower);
        if (tc.upper) upper.emplace(v.upper, tc.upper);
        EXPECT_EQ(ProxyEnv::fromEnvironment().*v.field, tc.want);
    }
}

TEST(HttpURL, ProxyVariablesInEitherCase) {
    for (const auto& tc : {ProxyVariableCase{"up:1", nullptr, "up:1"}, ProxyVariableCase{nullptr, "low:1", "low:1"},
                           ProxyVariableCase{nullptr, nullptr, ""}})
        checkProxyVariables(tc);
}

TEST(HttpURL, ProxyVariablesUpperCaseBeforeLowerCase) {
    if (thisSystem.windows) GTEST_SKIP() << "windows: environment names ignore letter case, so both spellings are one variable";
    for (const auto& tc : {ProxyVariableCase{"up:1", "low:1", "up:1"}, ProxyVariableCase{"", "low:1", "low:1"}})
        checkProxyVariables(tc);
}

}  // namespace
