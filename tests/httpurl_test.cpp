#include <gtest/gtest.h>

#include "http.hpp"
#include "httpurl.hpp"

namespace {

using http::parseURL;
using http::ProxyChoice;
using http::ProxyEnv;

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
        auto choice = http::proxyFor(*parseURL(tc.url), env);
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->kind, tc.kind);
        EXPECT_EQ(choice->proxy, tc.proxy);
    }

    auto none = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpProxy = "proxy.corp:3128"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ProxyChoice::System);

    auto all = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpsProxy = "p:1", .noProxy = "*"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->kind, ProxyChoice::Direct);

    auto socks = http::proxyFor(*parseURL("https://video.example/"), ProxyEnv{.httpsProxy = "socks5://p:1080"});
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
        auto choice = http::proxyFor(*parseURL("http://video.example/"), ProxyEnv{.httpProxy = tc.setting});
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->kind, ProxyChoice::Named);
        EXPECT_EQ(choice->proxy, tc.proxy);
        EXPECT_EQ(choice->user, tc.user);
        EXPECT_EQ(choice->password, tc.password);
    }
}

TEST(HttpCA, WindowsSaysWhichVariablesItIgnores) {
    const std::string store = " not used on Windows: add the certificate authority to the Windows certificate store";
    struct Case {
        std::string file, dir, want;
    } cases[] = {
        {"", "", ""},
        {"C:\\corp\\ca.pem", "", "; SSL_CERT_FILE is" + store},
        {"", "C:\\corp\\certs", "; SSL_CERT_DIR is" + store},
        {"ca.pem", "certs", "; SSL_CERT_FILE and SSL_CERT_DIR are" + store},
    };
    for (const auto& tc : cases) EXPECT_EQ(http::caVariablesIgnoredNote(tc.file, tc.dir), tc.want) << tc.file << "|" << tc.dir;
}

}  // namespace
