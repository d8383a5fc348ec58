/*
 * Checks the parts a sign-in is built from: random strings, token claims, discovery, code exchange
 * and refresh, and the command line that opens a browser on Windows. Most tests queue replies on a
 * fake provider, make one call, and then read the requests it recorded; replies are used in the
 * order they were pushed. The timing test runs its own HTTP server to send an answer in pieces.
 * Several tests follow an error through its chain of causes, either to find a TokenError in it or
 * to show that no token text is left anywhere.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "crypto.hpp"
#include "httpserver.hpp"
#include "json.hpp"
#include "oidc.hpp"
#include "platform.hpp"
#include "support/fake_oidc.hpp"
#include "support/sys.hpp"
#include "support/takeover.hpp"

namespace {

// Carries no settings, so calls made with it run under the default limits.
const Context bg = Context::background();

TEST(RandURL, HasTheEncodedLengthAndVaries) {
    // Base64url without padding turns n bytes into 4n/3 characters, rounded up: 64 bytes give 86,
    // and 24 bytes give exactly 32.
    EXPECT_EQ(oidc::randURL(64).size(), 86u);
    EXPECT_EQ(oidc::randURL(24).size(), 32u);
    EXPECT_NE(oidc::randURL(24), oidc::randURL(24));
}

TEST(Claims, ReadsThePayloadOnly) {
    auto jwt = [](const std::string& payload) { return makeJWT(payload); };
    // The name falls back to preferred_username when "name" is absent or empty, and member names
    // match in any letter case. The header and signature play no part in reading: "h." followed by
    // a payload is enough, even with no third part.
    struct Case {
        std::string token;
        oidc::Claims want;
    } cases[] = {
        {jwt(R"({"sub":"s","email":"e@x","name":"N","preferred_username":"p"})"), {"s", "e@x", "N"}},
        {jwt(R"({"sub":"s","name":"","preferred_username":"p"})"), {"s", "", "p"}},
        {jwt(R"({"sub":"s","preferred_username":"p"})"), {"s", "", "p"}},
        {jwt(R"({"SUB":"s","Email":"e"})"), {"s", "e", ""}},
        // A member of the wrong type is skipped, the others still read.
        {jwt(R"({"sub":5,"email":"e","name":null})"), {"", "e", ""}},
        {jwt(R"(["sub"])"), {}},
        {jwt("not json"), {}},
        {"opaque-token", {}},
        {"a.", {}},
        {"a.%%%.c", {}},
        // Padding is not part of the encoding used in tokens.
        {"h." + crypto::base64url(R"({"sub":"s1"})") + "==.sig", {}},
        {"h." + crypto::base64url(R"({"sub":"s1"})"), {"s1", "", ""}},
    };
    for (const auto& c : cases) {
        // There is no error to check: a token that can't be read gives empty claims, as an opaque
        // access token must.
        oidc::Claims got = oidc::claims(c.token);
        EXPECT_EQ(got.sub, c.want.sub) << c.token;
        EXPECT_EQ(got.email, c.want.email) << c.token;
        EXPECT_EQ(got.name, c.want.name) << c.token;
    }
}

TEST(Discover, TrailingSlashesMakeNoDifference) {
    FakeOIDC idp;
    for (std::string suffix : {"", "/", "///"}) {
        auto ep = oidc::discover(bg, idp.issuer() + suffix);
        ASSERT_TRUE(ep) << ep.error().message;
        EXPECT_EQ(ep->authorization, idp.authorizationEndpoint());
        EXPECT_EQ(ep->token, idp.tokenEndpoint());
    }
    // One request for each call shows that the slashes are dropped before sending, not sorted out
    // by a failed first try, and that no answer is reused from an earlier call.
    EXPECT_EQ(idp.discoveryRequests(), 3);
}

TEST(Discover, FailuresComeBackUnchanged) {
    FakeOIDC idp;
    auto notJSON = oidc::discover(bg, idp.issuer() + "/nothing-here");  // a 404 page, not JSON
    ASSERT_FALSE(notJSON);
    // The bracket of the IPv6 address is never closed, so this fails while the URL is parsed and
    // nothing is sent.
    auto badURL = oidc::discover(bg, "http://[::1");
    ASSERT_FALSE(badURL);
    EXPECT_NE(badURL.error().message.find("parse"), std::string::npos) << badURL.error().message;
}

TEST(Exchange, TurnsAnswersIntoTokensOrErrors) {
    FakeOIDC idp;
    // Success needs both a good status and a non-empty access token: a 500 that carries a token
    // fails, and so does a 200 without one. A JSON answer gives a TokenError with its status,
    // while a page or an empty body gives a plain error.
    struct Case {
        FakeOIDC::Reply reply;
        bool ok;
        int status;  // of the TokenError; -1 when the error is no TokenError
        // The text is built as status, code and description, with a space after the code. When
        // both are empty, two spaces are left after the colon.
        std::string code, text;
    } cases[] = {
        {FakeOIDC::tokens("opaque"), true, 0, "", ""},
        {{200, R"({"refresh_token":"r"})"}, false, 200, "", "token endpoint 200:  "},
        {{201, R"({"access_token":""})"}, false, 201, "", "token endpoint 201:  "},
        {FakeOIDC::invalidGrant(), false, 400, "invalid_grant", "token endpoint 400: invalid_grant Token is not active"},
        {{401, R"({"error":"invalid_client"})"}, false, 401, "invalid_client", "token endpoint 401: invalid_client "},
        {{500, R"({"access_token":"a"})"}, false, 500, "", "token endpoint 500:  "},
        {FakeOIDC::htmlBadGateway(), false, -1, "", ""},
        {{200, ""}, false, -1, "", ""},
    };
    for (const auto& c : cases) {
        idp.push(c.reply);
        auto got = oidc::exchange(bg, idp.tokenEndpoint(), {{"grant_type", "refresh_token"}});
        ASSERT_EQ(got.has_value(), c.ok) << c.reply.body;
        if (c.ok) {
            EXPECT_EQ(got->Access, "opaque");
            EXPECT_EQ(got->Refresh, "");
            // "opaque" is not a JWT, so its claims are empty, and that must not make the exchange
            // fail.
            EXPECT_EQ(got->Sub + got->Email + got->Name, "");
            continue;
        }
        const auto* te = got.error().find<oidc::TokenError>();
        // An answer that wasn't readable JSON must not pass for a verdict of the token endpoint,
        // so callers can tell the two apart by looking for a TokenError.
        if (c.status < 0) {
            EXPECT_EQ(te, nullptr) << got.error().message;
            EXPECT_FALSE(got.error().message.empty());
            continue;
        }
        ASSERT_NE(te, nullptr) << got.error().message;
        EXPECT_EQ(te->Status, c.status);
        EXPECT_EQ(te->Code, c.code);
        EXPECT_EQ(got.error().message, c.text);
        // Still findable after a caller wraps it.
        EXPECT_NE(wrapPrefix("refresh", got.error()).find<oidc::TokenError>(), nullptr);
    }
}

// A token answer that cannot be read may still hold new tokens: its error says
// where reading failed, never what was there.
TEST(Exchange, UnreadableAnswersAreNeverQuoted) {
    FakeOIDC idp;
    // A marker that is easy to search for. Each body below holds it, and each breaks in a
    // different way or place.
    const std::string secret = "eyJSECRETtok";
    const std::string bodies[] = {
        R"({"access_token":")" + secret,                                   // cut short
        R"({"access_token":")" + secret + "\n\"}",                          // raw control character
        R"({"access_token":")" + secret + R"(" "refresh_token":"x"})",     // missing comma
        R"({"refresh_token":")" + secret + R"(",})",                       // trailing comma
        R"({"access_token":)" + secret + "}",                              // bare word
        R"({"access_token":-)" + secret + "}",                             // broken number
        "<html>" + secret + "</html>",                                     // error page
        secret,
        R"({"access_token":12345678901234567890,"refresh_token":")" + secret + R"("})",  // wrong type
    };
    for (const auto& body : bodies) {
        idp.push({200, body});
        auto got = oidc::exchange(bg, idp.tokenEndpoint(), {{"grant_type", "refresh_token"}});
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().find<oidc::TokenError>(), nullptr) << body;
        // Walks from the error down its causes until the null at the end, because a parser's
        // message could quote the input at a deeper level than the outermost one.
        for (const Error* e = &got.error(); e; e = e->cause.get()) {
            EXPECT_EQ(e->message.find("SECRET"), std::string::npos) << body << " -> " << e->message;
            // The last body puts a number where a string belongs, so its digits must not be quoted
            // either.
            EXPECT_EQ(e->message.find("12345"), std::string::npos) << body << " -> " << e->message;
            EXPECT_FALSE(e->message.empty()) << body;
        }
    }
}

TEST(Exchange, PostsASortedFormWithoutAuthorization) {
    FakeOIDC idp;
    idp.push(FakeOIDC::tokens("a"));
    // Passed in the order z, a, m and sent as a, m, z. The & and = inside a value are escaped so
    // that they don't split the form, the space becomes +, and ü is written as its two UTF-8
    // bytes, C3 BC.
    ASSERT_TRUE(oidc::exchange(bg, idp.tokenEndpoint(), {{"z", "last one"}, {"a", "x&y=z"}, {"m", "ü"}}));
    auto reqs = idp.tokenRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "a=x%26y%3Dz&m=%C3%BC&z=last+one");
    EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_FALSE(reqs[0].hasAuthorization);
}

TEST(Exchange, CancelledContextSendsNothing) {
    FakeOIDC idp;
    Context ctx;
    ctx.cancel();
    auto got = oidc::exchange(ctx, idp.tokenEndpoint(), {});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("context canceled"), std::string::npos);
    // The provider must have seen no request at all: an error alone could also come from a request
    // that was sent and then dropped.
    EXPECT_TRUE(idp.tokenRequests().empty());
}

// The answer may already hold a rotated refresh token: a slow one is waited for, past
// the limit of discovery, until it stalls or runs past its own bound.
TEST(Exchange, ASlowTokenAnswerIsWaitedForUntilItStallsOrRunsLong) {
    using namespace std::chrono_literals;
    // Discovery gets 300 ms in all. The token request gets 2 s in all, and may go at most 600 ms
    // without data moving.
    Context ctx = bg.with(oidc::ProviderLimits{.discovery = {.overall = 300ms}, .token = {.overall = 2s, .stall = 600ms}});
    // The header block in one piece, then the body a piece every 100 ms: well within
    // the stall limit even when a loaded machine holds a piece back.
    auto trickled = [](size_t pieces) {
        // The closing brace is left off here and sent as the very last byte, after the padding, so
        // the JSON isn't complete until the whole body has arrived.
        std::string body = R"({"access_token":"a","refresh_token":"rt-new")";
        std::string head;
        // The header states the length and grows with its digits, so the length is raised until
        // the body holds the wanted number of header-sized pieces. For 10 pieces the header has 72
        // bytes and the body 720; for 30 they have 73 and 2190.
        for (size_t length = body.size() + 1;; ++length) {
            head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", length);
            if (length >= head.size() * pieces) return head + body + std::string(length - body.size() - 1, ' ') + "}";
        }
    };
    auto server = httpserver::Server::start({}, [&](const httpserver::Request& req, httpserver::Response& resp) {
        if (req.path() == "/silent") {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            // Never answers: the condition is always false, so only the request's stop token ends
            // the wait. Without that token the handler would block for good.
            cv.wait(lock, req.stop, [] { return false; });
            return;
        }
        // At 100 ms a piece, 10 pieces take about 1 s, well inside the 2 s limit, while 30 would
        // need about 3 s and run past it.
        std::string text = trickled(req.path() == "/slow" ? 10 : 30);
        // The header block's size also serves as the piece size, so the first piece is the
        // complete header and the body follows in equal steps.
        size_t head = text.find("\r\n\r\n") + 4;
        resp.takeOver = sendRaw(std::move(text), head, 100ms);
    });
    ASSERT_TRUE(server);
    std::string base = fmt::format("http://127.0.0.1:{}", (*server)->port());
    struct Case {
        std::string path, cause;  // no cause: the tokens arrive
        // The lower bound shows that the call really waited, the upper one that it didn't wait
        // longer than its limit allows.
        std::chrono::milliseconds atLeast, below;
    } cases[] = {
        {"/slow", "", 900ms, 1900ms},
        // (Under Wine the client then waits up to 2 s for the abandoned request's handle.)
        {"/silent", "no data moved for 600ms", 600ms, 3500ms},
        {"/long", "timed out", 2s, 2900ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto start = std::chrono::steady_clock::now();
        auto got = oidc::exchange(ctx, base + c.path, {{"grant_type", "refresh_token"}});
        auto took = std::chrono::steady_clock::now() - start;
        if (c.cause.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->Refresh, "rt-new");
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().message.find(c.cause), std::string::npos) << got.error().message;
        }
        // The 50 ms of slack allow for timers that fire a little early.
        EXPECT_GE(took, c.atLeast - 50ms);
        EXPECT_LT(took, c.below);
    }
    // Discovery keeps its overall limit.
    auto start = std::chrono::steady_clock::now();
    // The answer trickles in for about a second or more, so the 300 ms limit of discovery has to
    // end it. The token limits in the same context must not stretch it.
    auto discovered = oidc::discover(ctx, base + "/slow");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(discovered);
    EXPECT_NE(discovered.error().message.find("timed out"), std::string::npos) << discovered.error().message;
    EXPECT_LT(took, 1s);
}

TEST(Refresh, KeepsTheSentTokenUnlessANewOneComes) {
    FakeOIDC idp;
    std::string access = makeJWT(R"({"sub":"u","preferred_username":"ada"})");
    // The first reply brings no refresh token, the second a new one. The two refresh calls below
    // get them in that order.
    idp.push(FakeOIDC::tokens(access));
    idp.push(FakeOIDC::tokens(access, "rt-new"));
    auto same = oidc::refresh(bg, idp.issuer(), "cli", "rt-old");
    auto rotated = oidc::refresh(bg, idp.issuer(), "cli", "rt-old");
    ASSERT_TRUE(same && rotated);
    // The provider sent none, so the token that was used is handed back. An empty one here would
    // leave the caller with nothing to refresh with next time.
    EXPECT_EQ(same->Refresh, "rt-old");
    EXPECT_EQ(rotated->Refresh, "rt-new");
    EXPECT_EQ(same->Sub, "u");
    EXPECT_EQ(same->Name, "ada");
    auto reqs = idp.tokenRequests();
    ASSERT_EQ(reqs.size(), 2u);
    // The body has the fields in sorted order, and the refresh token goes in the form, not in the
    // URL.
    EXPECT_EQ(reqs[0].body, "client_id=cli&grant_type=refresh_token&refresh_token=rt-old");
}

// The token request outlives a cancellation of the call, not the limits handed in.
TEST(Refresh, TheTokenRequestKeepsTheLimitsOfTheContext) {
    using namespace std::chrono_literals;
    FakeOIDC idp;
    idp.push({.body = R"({"access_token":"a","refresh_token":"rt-new"})", .delay = 2s});
    // Only the token limit is set, and discovery keeps its default, so the request that runs out
    // of time is the token one: its answer comes after 2 s, the limit is 300 ms.
    auto got = oidc::refresh(bg.with(oidc::ProviderLimits{.token = {.overall = 300ms}}), idp.issuer(), "cli", "rt-old");
    ASSERT_FALSE(got) << "the answer came after the token limit";
    EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

TEST(Refresh, NeverShowsTheRefreshToken) {
    FakeOIDC idp;
    // The provider repeats the token in its own description, so a message that passed this text on
    // unchanged would show it.
    idp.push({400, R"({"error":"invalid_grant","error_description":"token s3cr3t-rt is revoked"})"});
    auto got = oidc::refresh(bg, idp.issuer(), "cli", "s3cr3t-rt");
    ASSERT_FALSE(got);
    for (const Error* e = &got.error(); e; e = e->cause.get()) EXPECT_EQ(e->message.find("s3cr3t-rt"), std::string::npos);
    const auto* te = got.error().find<oidc::TokenError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Code, "invalid_grant");
    // The description is checked by itself as well, since a caller may read it from the TokenError
    // without going through the message. The code stays as it was sent.
    EXPECT_EQ(te->Desc.find("s3cr3t-rt"), std::string::npos);
}

TEST(BrowserOpener, EscapesEveryCmdMetacharacter) {
    // A caret goes in front of each special character, the caret included, so "^" becomes "^^".
    // Letters, digits and signs such as - _ . ~ stay as they are.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://id.example/auth?a=1&b=2", "https://id.example/auth?a=1^&b=2"},
        {"x%2Fy", "x^%2Fy"},
        {"^|<>()!\"", "^^^|^<^>^(^)^!^\""},
        {"plain-text_1.2~", "plain-text_1.2~"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::escapeForCmd(c.in), c.out);
}

// The whole command line the Windows opener runs: spaces, quotes and control
// characters are percent-encoded, so the URL stays one unquoted word in which
// each caret escape holds (inside quotes cmd would keep the carets).
TEST(BrowserOpener, CommandLineForCmd) {
    const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
    // /d skips AutoRun commands and /v:off turns off delayed expansion, which would give ! a
    // meaning. The empty quotes are the window title: start takes its first quoted argument as
    // one.
    const std::string head = "\"" + cmd + "\" /d /v:off /c start \"\" ";
    // Two steps in a fixed order: percent-encoding first, carets second. A space becomes %20 and
    // then ^%20, and a quote ends as ^%22. A % already in the URL only gets a caret and is not
    // encoded again, so existing escapes keep their meaning. Characters outside ASCII pass
    // unchanged.
    struct Case {
        std::string url, tail;
    } cases[] = {
        {"https://id.example/auth?a=1&b=2", "https://id.example/auth?a=1^&b=2"},
        {"https://id.example/a b?x=\"y\"&z", "https://id.example/a^%20b?x=^%22y^%22^&z"},
        {"https://x/?q=\"&calc&\"", "https://x/?q=^%22^&calc^&^%22"},
        {"https://x/%PATH%|more", "https://x/^%PATH^%^|more"},
        {"https://x/\r\n\t\x7f!^", "https://x/^%0D^%0A^%09^%7F^!^^"},
        {"https://x/(a)<b>", "https://x/^(a^)^<b^>"},
        {"https://x/caf\u00e9", "https://x/caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::browserCommandLine(cmd, c.url), head + c.tail) << c.url;
}

}  // namespace
