#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "config.hpp"
#include "httpserver.hpp"
#include "oidc.hpp"
#include "platform.hpp"
#include "reauth.hpp"
#include "refservice.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "support/pty.hpp"
#include "support/scoped.hpp"
#include "support/sys.hpp"

namespace {

const Context bg = Context::background();

std::string slurp(const std::string& path) { return platform::readFile(path).value_or(""); }

// A context whose sign-ins open the browser with open and wait up to timeout.
Context signInWith(std::function<void(const std::string&)> open, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return bg.with(oidc::SignInSettings{timeout, std::move(open)});
}

class Access : public ::testing::Test {
protected:
    TempDir tmp;
    std::string home = tmp.path() + "/cfg";
    ScopedEnv envHome{"REELBOX_HOME", home.c_str()};
    ScopedEnv envToken{"REELBOX_TOKEN", nullptr};
    ScopedEnv envServer{"REELBOX_SERVER", nullptr};
    ScopedEnv envIssuer{"REELBOX_ISSUER", nullptr};
    ScopedEnv envClient{"REELBOX_CLIENT_ID", nullptr};
    ScopedEnv envAspire{"USE_ASPIRE", nullptr};
    CapturedStreams streams;
    FakeOIDC idp;
    // No test may open a real browser.
    const Context noBrowser = signInWith([](const std::string&) {}, std::chrono::milliseconds(200));
};

TEST_F(Access, NoUsableSavedLoginMeansNotLoggedIn) {
    struct Case {
        const char* content;  // nullptr: no file
        const char* aspire;
        std::string want;
    } cases[] = {
        {nullptr, nullptr, "not logged in \u2014 run `reelbox login` first"},
        {"", nullptr, "not logged in \u2014 run `reelbox login` first"},
        {"[]", nullptr, "not logged in \u2014 run `reelbox login` first"},
        {"\x7f" "ELF\x01\x01", nullptr, "not logged in \u2014 run `reelbox login` first"},
        {nullptr, "1", "not logged in \u2014 run `USE_ASPIRE=1 reelbox login` first"},
        {nullptr, "TRUE", "not logged in \u2014 run `reelbox login` first"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home);
        if (c.content) {
            std::filesystem::create_directories(home);
            std::ofstream(home + "/cred.json", std::ios::binary) << c.content;
        }
        ScopedEnv aspire("USE_ASPIRE", c.aspire);
        auto owner = ownerAccess(noBrowser);
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().message, c.want);
        auto pair = resolveAuth(noBrowser);
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().message, c.want);
    }
    EXPECT_EQ(idp.discoveryRequests(), 0);
}

TEST_F(Access, MachineTokenIsUsedAsItIs) {
    writeCredFor(idp, home, "http://saved.example");
    struct Case {
        const char* server;
        std::string want;
    } cases[] = {{nullptr, std::string(productionBaseURL)}, {"http://env.example/", "http://env.example/"}};
    for (const auto& c : cases) {
        ScopedEnv token("REELBOX_TOKEN", "  machine-tok \n");
        ScopedEnv server("REELBOX_SERVER", c.server);
        auto pair = resolveAuth(noBrowser);
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->server, c.want);
        EXPECT_EQ(pair->token, "machine-tok");
    }
    EXPECT_EQ(idp.discoveryRequests(), 0);
}

TEST_F(Access, BlankMachineTokenFallsBackToTheSavedLogin) {
    writeCredFor(idp, home, "http://saved.example");
    ScopedEnv token("REELBOX_TOKEN", " \n\t ");
    auto pair = resolveAuth(noBrowser);
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(pair->server, "http://saved.example");
    EXPECT_EQ(pair->token, idp.lastAccessToken());
    ScopedEnv server("REELBOX_SERVER", "http://env.example");
    EXPECT_EQ(resolveAuth(noBrowser)->server, "http://env.example");
}

// Whom uploads belong to: a machine token by its digest (never the token), a saved
// login by its issuer and subject, or its issuer alone without a subject.
TEST_F(Access, AccountNamesWhomTheTokenStandsFor) {
    {
        ScopedEnv token("REELBOX_TOKEN", "  machine-tok \n");
        auto pair = resolveAuth(noBrowser);
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->account, "5fcd5b961a91c794f1d02fcec8324bdc8abb8d8eb4bb09b816ee33214621f49b");
    }
    struct Case {
        std::string sub, want;
    } cases[] = {{"user-1", idp.issuer() + "|user-1"}, {"", idp.issuer()}};
    for (const auto& c : cases) {
        Cred cred = writeCredFor(idp, home, "http://saved.example");
        cred.Sub = c.sub;
        ASSERT_TRUE(saveCred(cred));
        auto pair = resolveAuth(noBrowser);
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->account, c.want);
        auto session = openSession(noBrowser);
        ASSERT_TRUE(session) << session.error().message;
        EXPECT_EQ(session->account, c.want);
    }
}

TEST_F(Access, RefreshSendsTheSavedLoginToTheSavedIssuer) {
    writeCredFor(idp, home, "http://saved.example", "rt-saved");
    auto owner = ownerAccess(noBrowser);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(owner->token, idp.lastAccessToken());
    auto reqs = idp.tokenRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "client_id=tarnwell-video-desktop&grant_type=refresh_token&refresh_token=rt-saved");
}

TEST_F(Access, UnchangedRefreshTokenLeavesTheFileAlone) {
    writeCredFor(idp, home, "http://h");
    // A member the record doesn't know survives only if nothing rewrites the file.
    std::string before = slurp(home + "/cred.json");
    before.insert(1, "\n  \"keep\": true,");
    std::ofstream(home + "/cred.json", std::ios::trunc | std::ios::binary) << before;
    for (auto reply : {FakeOIDC::tokens("a"), FakeOIDC::tokens("a", "rt-0")}) {
        idp.push(reply);
        ASSERT_TRUE(ownerAccess(noBrowser));
        EXPECT_EQ(slurp(home + "/cred.json"), before);
    }
}

TEST_F(Access, RotatedRefreshTokenIsSavedAlone) {
    Cred saved = writeCredFor(idp, home, "http://h");
    idp.setRotate(true);
    auto owner = ownerAccess(noBrowser);
    ASSERT_TRUE(owner) << owner.error().message;
    Cred want = saved;
    want.RefreshToken = idp.lastRefreshToken();
    ASSERT_NE(want.RefreshToken, saved.RefreshToken);
    EXPECT_EQ(slurp(home + "/cred.json"), json::indented(json::encode(want)));
    EXPECT_EQ(owner->cred.RefreshToken, want.RefreshToken);
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(home + "/cred.json"), 0600u);
}

TEST_F(Access, ExpiredLoginWithoutTerminalExplainsWhatToRun) {
    writeCredFor(idp, home, "http://saved.example/", "rt-secret-value");
    struct Case {
        const char* aspire;
        const char* server;
        std::string want;
    } cases[] = {
        {nullptr, nullptr,
         "saved login for http://saved.example/ has expired (token endpoint 400: invalid_grant Token is not active)\n\n"
         "Re-authenticate with:\n\n  reelbox login\n\nthen re-run this command"},
        {"yes", "http://env.example",
         "saved login for http://env.example has expired (token endpoint 400: invalid_grant Token is not active)\n\n"
         "Re-authenticate with:\n\n  USE_ASPIRE=1 reelbox login\n\nthen re-run this command"},
    };
    for (const auto& c : cases) {
        ScopedEnv aspire("USE_ASPIRE", c.aspire);
        ScopedEnv server("REELBOX_SERVER", c.server);
        idp.push(FakeOIDC::invalidGrant());
        auto owner = ownerAccess(noBrowser);
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().message, c.want);
    }
    EXPECT_TRUE(idp.authorizationRequests().empty());
    EXPECT_EQ(streams.err.str(), "");
}

TEST_F(Access, OtherRefreshFailuresAreNotExpiry) {
    writeCredFor(idp, home, "http://h", "rt-secret-value");
    struct Case {
        FakeOIDC::Reply reply;
        std::string prefix;
    } cases[] = {
        {{400, R"({"error":"invalid_request","error_description":"bad rt-secret-value"})"},
         "refresh: token endpoint 400: invalid_request bad [redacted]"},
        {{401, R"({"error":"invalid_client"})"}, "refresh: token endpoint 401: invalid_client "},
        {FakeOIDC::htmlBadGateway(), "refresh: "},
        {{200, "{}"}, "refresh: token endpoint 200:  "},
    };
    for (const auto& c : cases) {
        idp.push(c.reply);
        auto owner = ownerAccess(noBrowser);
        ASSERT_FALSE(owner);
        EXPECT_EQ(owner.error().message.rfind(c.prefix, 0), 0u) << owner.error().message;
        EXPECT_EQ(owner.error().message.find("rt-secret-value"), std::string::npos);
        EXPECT_FALSE(loginExpired(owner.error()));
    }
    EXPECT_TRUE(idp.authorizationRequests().empty());
}

TEST_F(Access, UnreachableProviderIsARefreshError) {
    std::string gone;
    {
        FakeOIDC stopped;
        gone = stopped.issuer();
    }
    writeCredFor(idp, home, "http://h");
    ScopedEnv issuer("REELBOX_ISSUER", gone.c_str());
    auto owner = ownerAccess(noBrowser);
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message.rfind("refresh: GET \"" + gone + "/.well-known/openid-configuration\": ", 0), 0u)
        << owner.error().message;
}

TEST_F(Access, ExpiredLoginAtATerminalSignsInAgain) {
    SKIP_WITHOUT_PTY();
    writeCredFor(idp, home, "http://saved.example/");
    FakeBrowser browser;
    Context signIn = signInWith([&](const std::string& url) { browser.open(url); });
    PseudoTerminal tty;
    ScopedOverride<Writer*> onTerminal(setErrStream, &errStream(), &tty.writer());
    ASSERT_TRUE(interactive());
    idp.setIdentity({"user-2", "grace@example.com", ""});
    idp.push(FakeOIDC::invalidGrant());

    auto pair = resolveAuth(signIn);
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(pair->token, idp.lastAccessToken());
    EXPECT_EQ(pair->server, "http://saved.example/");

    std::string err = tty.read();
    EXPECT_EQ(err.rfind("Your saved login for http://saved.example/ has expired \u2014 starting sign-in\u2026\n\nSign in:\n  " +
                            idp.authorizationEndpoint() + "?client_id=tarnwell-video-desktop&",
                        0),
              0u)
        << err;
    EXPECT_TRUE(err.ends_with("\n\nLogged in as grace@example.com \u2014 continuing.\n")) << err;

    Cred want{"http://saved.example/", idp.issuer(), "tarnwell-video-desktop", "user-2", "grace@example.com",
              idp.lastRefreshToken()};
    EXPECT_EQ(slurp(home + "/cred.json"), json::indented(json::encode(want)));
}

TEST_F(Access, FailedSignInAtATerminalNamesTheCommand) {
    SKIP_WITHOUT_PTY();
    std::string before = json::indented(json::encode(writeCredFor(idp, home, "http://h")));
    PseudoTerminal tty;
    ScopedOverride<Writer*> onTerminal(setErrStream, &errStream(), &tty.writer());
    idp.push(FakeOIDC::invalidGrant());
    auto owner = ownerAccess(noBrowser);  // nobody signs in: the shortened wait runs out
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message, "re-login: timed out waiting for login (or run `reelbox login` manually)");
    EXPECT_EQ(slurp(home + "/cred.json"), before);
}

TEST_F(Access, ConcurrentRefreshesNeverLoseTheRotatedToken) {
    writeCredFor(idp, home, "http://h");
    idp.setRotate(true);  // a reused refresh token is refused, as by a provider with reuse detection
    constexpr int n = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(n);
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            auto owner = ownerAccess(noBrowser);
            if (!owner) errors[i] = owner.error().message;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(loadCred()->RefreshToken, idp.lastRefreshToken());
    EXPECT_EQ(idp.tokenRequests().size(), size_t(n));
}

// A cancelled call (an MCP cancellation, the end of the MCP input) may not abort a
// refresh the provider has received: its answer holds the only valid refresh token.
TEST_F(Access, CancellationNeverLosesARotatedToken) {
    struct Case {
        const char* name;
        bool cancelFirst;  // else cancelled once the token request has arrived
        size_t tokenRequests;
        std::string saved;  // the refresh token in cred.json afterwards
    } cases[] = {
        {"cancelled before the request", true, 0, "rt-0"},
        {"cancelled while the request is under way", false, 1, "rt-rotated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOIDC provider;
        writeCredFor(provider, home, "http://h");
        provider.push({.body = json::compact({{"access_token", "at"}, {"refresh_token", "rt-rotated"}}),
                       .delay = std::chrono::milliseconds(500)});
        Context ctx = noBrowser.withoutCancel();
        if (c.cancelFirst) ctx.cancel();
        std::jthread canceller([&] {
            while (!ctx.cancelled() && provider.tokenRequests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ctx.cancel();
        });
        auto owner = ownerAccess(ctx);
        ASSERT_FALSE(owner);
        EXPECT_NE(owner.error().message.find(Context::canceledError().message), std::string::npos) << owner.error().message;
        EXPECT_EQ(provider.tokenRequests().size(), c.tokenRequests);
        EXPECT_EQ(loadCred()->RefreshToken, c.saved);
    }
}

TEST_F(Access, HeldLoginLockIsWaitedForAndTheWaitCanBeCancelled) {
    writeCredFor(idp, home, "http://h");
    auto held = lockSavedLogin(noBrowser);
    ASSERT_TRUE(held);

    struct Case {
        std::string name;
        LoginWait wait;
        std::string notice;
    } cases[] = {
        {"a command", LoginWait::told, "waiting for another reelbox run to finish with the saved login\u2026\n"},
        {"an MCP tool call", LoginWait::quiet, ""},
    };
    for (const auto& c : cases) {
        streams.err.clear();
        Context ctx = noBrowser.withoutCancel();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ctx.cancel();
        });
        auto cancelled = ownerAccess(ctx, c.wait);
        canceller.join();
        ASSERT_FALSE(cancelled) << c.name;
        EXPECT_EQ(cancelled.error().message, Context::canceledError().message) << c.name;
        EXPECT_EQ(streams.err.str(), c.notice) << c.name << ": said once, on the error stream";
    }

    std::thread waiter([this] { EXPECT_TRUE(ownerAccess(noBrowser)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(idp.tokenRequests().size(), 0u) << "refreshed while the lock was held";
    { auto release = std::move(*held); }
    waiter.join();
    EXPECT_EQ(idp.tokenRequests().size(), 1u);
}

// The lock is the system's, not the process's: a command in another process waits
// for this one's hold on the saved login, says so once, and refreshes only after it.
TEST_F(Access, CommandWaitsForALoginHeldByAnotherProcess) {
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(svc.start());
    writeCredFor(idp, home, svc.baseURL());
    auto held = lockSavedLogin(noBrowser);
    ASSERT_TRUE(held);
    auto child = std::async(std::launch::async, [] { return runBinary({"list"}); });
    while (!held->othersWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(idp.tokenRequests().size(), 0u) << "refreshed while the lock was held";
    { auto release = std::move(*held); }
    RunResult r = child.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "waiting for another reelbox run to finish with the saved login\u2026\n");
    EXPECT_EQ(idp.tokenRequests().size(), 1u);
}

TEST_F(Access, SignInRunsWithoutTheLockAndKeepsALoginSavedMeanwhile) {
    SKIP_WITHOUT_PTY();
    writeCredFor(idp, home, "http://saved.example/");
    Cred other{"http://other.example", idp.issuer(), "tarnwell-video-desktop", "user-9", "Other", "rt-other"};
    FakeBrowser browser;
    bool lockFree = false;
    Context signIn = signInWith([&](const std::string& url) {
        // While the user is at the browser, a `login` in another terminal saves its own.
        Context noWait;
        noWait.cancel();
        auto lock = lockSavedLogin(noWait);
        lockFree = lock.has_value();
        if (lock) {
            EXPECT_TRUE(saveCred(other));
        }
        browser.open(url);
    });
    PseudoTerminal tty;
    ScopedOverride<Writer*> onTerminal(setErrStream, &errStream(), &tty.writer());
    idp.push(FakeOIDC::invalidGrant());
    auto pair = resolveAuth(signIn);
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_TRUE(lockFree) << "the login lock was held during the browser sign-in";
    EXPECT_EQ(pair->token, idp.lastAccessToken());
    EXPECT_EQ(slurp(home + "/cred.json"), json::indented(json::encode(other))) << "the newer login was overwritten";
}

TEST_F(Access, SilentProviderFailsAtTheTimeLimit) {
    // Requests are read, never answered.
    auto listener = httpserver::Server::start({}, [](const httpserver::Request& req, httpserver::Response&) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, req.stop, [] { return false; });
    });
    ASSERT_TRUE(listener);
    std::string silent = fmt::format("http://127.0.0.1:{}/realms/x", (*listener)->port());
    writeCredFor(idp, home, "http://h");
    ScopedEnv issuer("REELBOX_ISSUER", silent.c_str());
    auto owner = ownerAccess(noBrowser.with(oidc::ProviderLimits{.discovery = {.overall = std::chrono::milliseconds(300)}}));
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message.rfind("refresh: GET \"" + silent + "/.well-known/openid-configuration\": ", 0), 0u)
        << owner.error().message;
    EXPECT_NE(owner.error().message.find("imed out"), std::string::npos) << owner.error().message;
}

// A saved login rewritten in place (a folder that takes no new files) is half
// written for a moment. A reader that finds it so reads it again under the login
// lock, which the writer holds, rather than report that nobody is logged in.
TEST_F(Access, HalfWrittenLoginIsReadAgainUnderTheLock) {
    Cred saved = writeCredFor(idp, home, "http://h", "rt-a-rather-long-refresh-token");
    auto held = lockSavedLogin(noBrowser);
    ASSERT_TRUE(held);
    std::string text = slurp(home + "/cred.json");
    std::ofstream(home + "/cred.json", std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
    auto reader = std::async(std::launch::async, [this] { return ownerAccess(noBrowser, LoginWait::quiet); });
    while (!held->othersWaiting() && reader.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {}
    saved.RefreshToken = "rt-b";
    ASSERT_TRUE(platform::rewriteFileInPlace(home + "/cred.json", json::indented(json::encode(saved))));
    { auto release = std::move(*held); }
    auto owner = reader.get();
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(owner->cred.RefreshToken, idp.tokenRequests().at(0).form.at("refresh_token"));
    EXPECT_EQ(idp.tokenRequests().at(0).form.at("refresh_token"), "rt-b");
}

// Whenever they come, readers of a login that is rewritten in place again and again
// find it logged in, with one of the refresh tokens written whole. The writer stops
// between writing and cutting the file, where a longer login leaves its tail behind.
TEST(SavedLogin, RewritesInPlaceNeverReadAsNoLogin) {
    TempDir tmp;
    ScopedEnv envHome{"REELBOX_HOME", tmp.path().c_str()};
    const std::string file = platform::joinPath(tmp.path(), "cred.json");
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pause = [&](int maxMicros) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, maxMicros)(rng)));
        };
        std::set<std::string> written{"rt-0"};
        std::mutex mu;  // guards written
        ASSERT_TRUE(platform::writeFileAtomic(file, json::indented(json::encode(Cred{"h", "i", "c", "", "", "rt-0"})), 0600));
        std::vector<std::string> wrong;
        std::vector<std::jthread> readers;  // stopped and joined however the test ends
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&, r](std::stop_token stop) {
                std::mt19937 own(seed * 7 + static_cast<unsigned>(r));
                while (!stop.stop_requested()) {
                    auto cred = loadSavedLogin(bg, LoginWait::quiet);
                    std::lock_guard lock(mu);
                    if (!cred || !*cred) wrong.push_back(cred ? "no login" : cred.error().message);
                    else if (!written.contains((*cred)->RefreshToken)) wrong.push_back("torn: " + (*cred)->RefreshToken);
                    std::this_thread::sleep_for(std::chrono::microseconds(own() % 300));
                }
            });
        }
        for (int round = 1; round <= 25; ++round) {
            std::string token = "rt-" + std::string(std::uniform_int_distribution(1, 60)(rng), 'x') + std::to_string(round);
            std::string text = json::indented(json::encode(Cred{"h", "i", "c", "", "", token}));
            auto held = lockSavedLogin(bg, LoginWait::quiet);
            ASSERT_TRUE(held);
            {
                std::lock_guard lock(mu);
                written.insert(token);
            }
            std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
            f << text;  // written, not yet cut
            f.close();
            pause(2000);
            ASSERT_TRUE(platform::rewriteFileInPlace(file, text));
            pause(500);
        }
        readers.clear();
        EXPECT_EQ(wrong, std::vector<std::string>{});
    }
}

TEST(FirstNonEmpty, PicksTheFirstWithText) {
    EXPECT_EQ(firstNonEmpty({"", "b", "c"}), "b");
    EXPECT_EQ(firstNonEmpty({"a", "b"}), "a");
    EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

}  // namespace
