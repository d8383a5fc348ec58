/*
 * Runs whole sign-ins through oidc::login against a fake identity provider. The fixture puts an
 * opener into the context; login hands it the authorization URL, and a browser thread follows that
 * URL to the loopback port where login waits for the callback. With a valid code, login then asks
 * the provider's token endpoint for tokens. Call openWith before login, and joinBrowser before
 * reading what the browser thread wrote or letting go of the locals it captured. The tests cover
 * the normal flow, bad, stray and hostile callbacks, timeout, cancellation and failed discovery.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "crypto.hpp"
#include "http.hpp"
#include "oidc.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "support/rawclient.hpp"

namespace {

// Used for requests the tests send themselves, so cancelling the fixture's ctx does not stop them.
const Context bg = Context::background();

// Decodes a form-encoded string: "a%20b+c" becomes "a b c". A % with fewer than two characters
// after it is kept as it is, while two characters that don't start with a hex digit make std::stoi
// throw.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// The query of url as (key, value) pairs in order.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    // Without a '?', find returns npos, and npos + 1 wraps to 0, so the whole string is read as
    // the query.
    std::string q = url.substr(url.find('?') + 1);
    // The <= lets an empty last piece count: "a=1&" gives two pairs, the second with an empty key
    // and value. After the last piece i is q.size() + 1, which ends the loop.
    for (size_t i = 0; i <= q.size();) {
        size_t j = q.find('&', i);
        if (j == std::string::npos) j = q.size();
        std::string kv = q.substr(i, j - i);
        size_t eq = kv.find('=');
        // Splitting comes before decoding, so an encoded & or = inside a value doesn't split it.
        // Only the first = separates: "a=b=c" gives the key "a" and the value "b=c".
        out.emplace_back(percentDecode(kv.substr(0, eq)), eq == std::string::npos ? "" : percentDecode(kv.substr(eq + 1)));
        i = j + 1;
    }
    return out;
}

// Returns the first value when a key is repeated. A missing key and an empty value both give "".
std::string param(const std::string& url, const std::string& key) {
    for (const auto& [k, v] : queryOf(url))
        if (k == key) return v;
    return "";
}

// A request that fails gives a default Response, so callers that need to tell a refusal from an
// answer use http::Client directly.
http::Response get(const std::string& url) {
    http::Client c(std::chrono::seconds(10));
    http::Request req;
    req.url = url;
    auto r = c.send(bg, req);
    return r ? *r : http::Response{};
}

class SignIn : public ::testing::Test {
protected:
    // The browser for this test's sign-ins in ctx: fn runs on its own thread with the
    // authorization URL.
    void openWith(std::function<void(const std::string&)> fn, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // with() returns a new context that replaces the old one, so a test may call openWith
        // again for its next sign-in. The URL is stored before the browser thread starts, and the
        // thread gets its own copies of fn and the URL.
        ctx = ctx.with(oidc::SignInSettings{timeout, [this, fn](const std::string& url) {
                                                authURL = url;
                                                threads_.emplace_back(fn, url);
                                            }});
    }
    // Must run before the fixture is destroyed, because destroying a joinable std::thread ends the
    // program. Clearing the list lets a loop of cases start over with new threads.
    void joinBrowser() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    CapturedStreams streams;
    FakeOIDC idp;
    // The URL of the latest sign-in that reached the opener. It stays empty if none did.
    std::string authURL;
    Context ctx;

private:
    std::vector<std::thread> threads_;
};

TEST_F(SignIn, CompletesTheCodeFlowWithPKCE) {
    FakeBrowser browser;
    openWith([&](const std::string& url) { browser.open(url); });
    auto tokens = oidc::login(ctx, idp.issuer(), "desk-client");
    joinBrowser();
    browser.wait();
    ASSERT_TRUE(tokens) << tokens.error().message;
    EXPECT_EQ(tokens->Access, idp.lastAccessToken());
    EXPECT_EQ(tokens->Refresh, idp.lastRefreshToken());
    EXPECT_EQ(tokens->Name, "Ada Lovelace");

    EXPECT_EQ(streams.err.str(), "\nSign in:\n  " + authURL + "\n\n");
    // rfind with position 0 matches only at the start, so this checks that the URL begins with the
    // provider's endpoint.
    ASSERT_EQ(authURL.rfind(idp.authorizationEndpoint() + "?", 0), 0u);
    auto query = queryOf(authURL);
    std::vector<std::string> keys;
    for (const auto& kv : query) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                              "response_type", "scope", "state"}));
    // Checked on the raw URL, because queryOf decodes both "+" and "%20" to a space and would hide
    // which one was sent.
    EXPECT_NE(authURL.find("&scope=openid+profile+email+offline_access&"), std::string::npos) << authURL;
    EXPECT_EQ(param(authURL, "client_id"), "desk-client");
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character, base64url without padding
    // needs 43 characters.
    EXPECT_EQ(param(authURL, "code_challenge").size(), 43u);
    EXPECT_EQ(param(authURL, "code_challenge_method"), "S256");
    EXPECT_EQ(param(authURL, "response_type"), "code");
    EXPECT_EQ(param(authURL, "state").size(), 32u);
    std::string redirect = param(authURL, "redirect_uri");
    EXPECT_TRUE(std::regex_match(redirect, std::regex(R"(http://127\.0\.0\.1:[0-9]+/callback/)"))) << redirect;

    auto reqs = idp.tokenRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].form["grant_type"], "authorization_code");
    // OAuth requires the token request to repeat the redirect URI of the authorization request,
    // including the port chosen for this sign-in.
    EXPECT_EQ(reqs[0].form["redirect_uri"], redirect);
    EXPECT_EQ(reqs[0].form["client_id"], "desk-client");
    EXPECT_EQ(reqs[0].form["code_verifier"].size(), 86u);
    // This is the PKCE link: hashing the verifier sent with the code must give the challenge sent
    // at the start, so both requests come from the same client.
    EXPECT_EQ(crypto::base64url(crypto::sha256(reqs[0].form["code_verifier"])), param(authURL, "code_challenge"));

    auto visits = browser.visits();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].status, 200);
    EXPECT_NE(visits[0].body.find("<h2>Reelbox</h2>"), std::string::npos);
    EXPECT_NE(visits[0].body.find("Logged in. You can close this tab."), std::string::npos);
    EXPECT_NE(visits[0].body.find("font-family:system-ui;background:#121214;color:#ededef;text-align:center;padding-top:80px"),
              std::string::npos);
}

// Both sign-ins fail, but at different points. A wrong state is turned away with an empty page. A
// missing code comes with the right state, so the browser already sees the confirmation while
// login returns an error.
TEST_F(SignIn, BadCallbacksEndTheSignIn) {
    struct Case {
        FakeOIDC::Redirect redirect;
        std::string error;
        bool confirmation;  // whether the browser is shown the confirmation page
    } cases[] = {
        {FakeOIDC::Redirect::WrongState, "state mismatch", false},
        {FakeOIDC::Redirect::NoCode, "no authorization code returned", true},
    };
    for (const auto& c : cases) {
        idp.setRedirect(c.redirect);
        FakeBrowser browser;
        openWith([&](const std::string& url) { browser.open(url); });
        auto tokens = oidc::login(ctx, idp.issuer(), "cli");
        joinBrowser();
        browser.wait();
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error().message, c.error);
        auto visits = browser.visits();
        ASSERT_EQ(visits.size(), 1u);
        EXPECT_EQ(visits[0].status, 200);
        EXPECT_EQ(visits[0].body.find("Logged in.") != std::string::npos, c.confirmation) << visits[0].body;
        if (!c.confirmation) {
            EXPECT_EQ(visits[0].body, "");
        }
    }
    // Neither callback may lead to a token request, since one lacks the right state and the other
    // has no code to exchange.
    EXPECT_TRUE(idp.tokenRequests().empty());
}

TEST_F(SignIn, StrayRequestsDoNotEndTheWaitAndTheTimeoutClosesThePort) {
    std::vector<long> statuses;
    openWith(
        [&](const std::string& url) {
            std::string base = param(url, "redirect_uri");
            base.erase(base.size() - std::string("/callback/").size());
            std::string state = param(url, "state");
            // The first four miss the callback path, each in its own way: "/callback" lacks the
            // final slash, and "/callbackx/" stays a stranger even with the right state. The last
            // has the right path, but 200000 extra characters.
            std::vector<std::string> paths = {"/", "/other", "/callback", "/callbackx/?state=" + state + "&code=c",
                                              "/callback/?code=c&state=" + state + std::string(200000, 'x')};
            for (const auto& path : paths)
                statuses.push_back(get(base + path).status);
        },
        std::chrono::milliseconds(1500));
    auto tokens = oidc::login(ctx, idp.issuer(), "cli");
    joinBrowser();
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message, "timed out waiting for login");
    // Five statuses show that the wait outlasted every request, so the error above comes from the
    // 1500 ms limit and not from one of them.
    EXPECT_EQ(statuses.size(), 5u);
    for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], 404) << i;
    EXPECT_NE(statuses.back(), 200);  // refused as too long, not taken as a callback

    http::Client c(std::chrono::seconds(5));
    http::Request req;
    req.url = param(authURL, "redirect_uri");
    // With the listener gone the connection itself must fail. An HTTP answer of whatever status
    // would mean that the port is still open.
    auto after = c.send(bg, req);
    EXPECT_FALSE(after) << "port still open after the sign-in ended";
}

TEST_F(SignIn, DuplicateCallbacksNeverHang) {
    std::vector<std::thread> extra;
    openWith([&](const std::string& url) {
        // state and code each appear twice. The first value must win: taking the last state would
        // end in "state mismatch", and taking the last code would send c2.
        std::string callback = param(url, "redirect_uri") + "?state=" + param(url, "state") + "&state=wrong&code=c1&code=c2";
        for (int i = 0; i < 12; ++i) extra.emplace_back([callback] { get(callback); });
    });
    auto tokens = oidc::login(ctx, idp.issuer(), "cli");
    // The browser thread fills extra, so it must be joined before the vector is walked.
    joinBrowser();
    for (auto& t : extra) t.join();
    ASSERT_FALSE(tokens);
    // The first code is exchanged once; the fake provider doesn't know it.
    EXPECT_EQ(tokens.error().message, "token endpoint 400: invalid_grant unknown code");
    ASSERT_NE(tokens.error().find<oidc::TokenError>(), nullptr);
    auto reqs = idp.tokenRequests();
    // Twelve callbacks arrive, but only one code is exchanged.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].form["code"], "c1");
}

// Other local processes can reach the loopback port while the sign-in waits. Whatever
// they send, the real callback still ends the sign-in at once.
TEST_F(SignIn, HostileLocalClientsDoNotHoldUpTheSignIn) {
    // The first three requests and the favicon one must each get a set status line. The trickled
    // request has 221 bytes at 100 ms each, so it would need about 22 s. The last case opens 40
    // connections and sends nothing.
    struct Case {
        const char* name;
        int connections;
        std::string request;
        bool trickle;                 // send the request a byte at a time, slowly
        const char* answer = nullptr;  // status line each hostile client must get
    } cases[] = {
        {"huge announced body", 2, "GET /callback/?state=x HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999\r\n\r\n", false,
         "HTTP/1.1 413 "},
        {"oversized header", 2, "GET /callback/ HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         false, "HTTP/1.1 431 "},
        {"POST to the callback", 2, "POST /callback/?state=x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", false,
         "HTTP/1.1 405 "},
        {"trickling request line", 4, "GET /callback/?state=" + std::string(200, 'a'), true},
        {"idle keep-alive connections", 6, "GET /favicon.ico HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", false,
         "HTTP/1.1 404 "},
        {"more connections than the bound", 40, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawClient>> hostile;
        // Declared after hostile so that it is destroyed first: a jthread asks its thread to stop
        // and joins it, and only then may the clients those threads refer to go away.
        std::vector<std::jthread> tricklers;
        std::vector<std::string> answers(c.connections);
        std::chrono::steady_clock::time_point callbackAt;
        openWith([&](const std::string& url) {
            int port = std::stoi(param(url, "redirect_uri").substr(std::string("http://127.0.0.1:").size()));
            for (int i = 0; i < c.connections; ++i) {
                // The reference stays valid while the vector grows, because the vector holds
                // pointers and the client itself does not move.
                auto& client = *hostile.emplace_back(std::make_unique<RawClient>(port));
                if (c.trickle) {
                    tricklers.emplace_back([&client, req = c.request](std::stop_token st) {
                        for (char ch : req) {
                            if (st.stop_requested() || !client.send(std::string(1, ch))) return;
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        }
                    });
                } else if (!c.request.empty()) {
                    client.send(c.request);
                }
            }
            if (c.answer) {
                // Reading every status line first makes sure that the listener has dealt with
                // these clients before the real callback comes.
                for (int i = 0; i < c.connections; ++i) answers[i] = hostile[i]->readUntil("\r\n", std::chrono::seconds(3));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            callbackAt = std::chrono::steady_clock::now();
            get(url);  // the real browser: the provider redirects it to the callback
        });
        auto tokens = oidc::login(ctx, idp.issuer(), "cli");
        // Taken before joinBrowser, so the time the browser thread needs to finish isn't counted.
        auto returnedAfter = std::chrono::steady_clock::now() - callbackAt;
        joinBrowser();
        ASSERT_TRUE(tokens) << tokens.error().message;
        // The listener gives a client 3 s to send its request; returning well before
        // that shows that no hostile connection was waited for.
        EXPECT_LT(returnedAfter, std::chrono::seconds(2));
        if (c.answer) {
            for (const auto& a : answers) EXPECT_TRUE(a.starts_with(c.answer)) << a;
        }
        // Ending the sign-in must also drop the connections that are still idle or half sent.
        for (auto& h : hostile) EXPECT_TRUE(h->closedWithin(std::chrono::seconds(1))) << "left open after the sign-in";
    }
}

// Browsers send every cookie they hold for 127.0.0.1, whatever the port: a developer
// with other local web apps sends a large header block with the callback.
TEST_F(SignIn, CallbackWithManyCookiesSignsIn) {
    // The callback below carries a made-up code, so the token answer is queued in advance.
    idp.push(FakeOIDC::tokens("access-1"));
    openWith(
        [&](const std::string& url) {
            http::Client browser(std::chrono::seconds(10));
            http::Request req;
            // Straight to the callback: a client drops cookies on a redirect to another port.
            req.url = param(url, "redirect_uri") + "?" + http::formEncode({{"code", "c"}, {"state", param(url, "state")}});
            // 16 KiB of cookies must get through, while the 70 KiB header in the hostile cases is
            // refused with 431.
            req.headers = {{"Cookie", "session=" + std::string(16 * 1024, 'c')}};
            auto visit = browser.send(bg, req);
            // A failed ASSERT here leaves only this lambda, not the test, which goes on to check
            // the result of login.
            ASSERT_TRUE(visit) << visit.error().message;
            EXPECT_EQ(visit->status, 200);
        },
        std::chrono::seconds(5));
    auto tokens = oidc::login(ctx, idp.issuer(), "cli");
    joinBrowser();
    ASSERT_TRUE(tokens) << tokens.error().message;
    EXPECT_EQ(tokens->Access, "access-1");
}

TEST_F(SignIn, CancellationEndsTheWait) {
    // Cancels once login has reached the opener. With the default limit of 20 s, a cancellation
    // that went unnoticed would end in the timeout message instead.
    openWith([&](const std::string&) { ctx.cancel(); });
    auto tokens = oidc::login(ctx, idp.issuer(), "cli");
    joinBrowser();
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message, "context canceled");
}

TEST_F(SignIn, DiscoveryFailureIsPrefixed) {
    openWith([](const std::string&) {});
    auto tokens = oidc::login(ctx, idp.issuer() + "/missing", "cli");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message.rfind("discovery: ", 0), 0u) << tokens.error().message;
    // The sign-in text is printed only after discovery has succeeded, so nothing may appear here.
    EXPECT_EQ(streams.err.str(), "");
}

// A discovery document names the page the browser opens: nothing but a web page
// may reach the system's opener.
TEST_F(SignIn, OnlyWebAddressesReachTheBrowser) {
    // The empty endpoint must sign in as usual, which shows that the other two are refused for
    // their scheme alone.
    struct Case {
        std::string endpoint;
        std::string error;  // empty: signs in
    };
    const Case cases[] = {
        {"", ""},
        {"file:///C:/Windows/System32/calc.exe", "discovery: authorization endpoint: unsupported protocol scheme \"file\""},
        {"ms-settings:privacy", "discovery: authorization endpoint: unsupported protocol scheme \"ms-settings\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        idp.setAdvertisedAuthorization(c.endpoint);
        bool opened = false;
        openWith([&](const std::string& url) {
            opened = true;
            get(url);
        });
        auto tokens = oidc::login(ctx, idp.issuer(), "cli");
        joinBrowser();
        // The opener must have run exactly when no error is expected, so a refused address is
        // stopped before it gets there.
        EXPECT_EQ(opened, c.error.empty());
        EXPECT_EQ(tokens ? "" : tokens.error().message, c.error);
    }
}

}  // namespace
