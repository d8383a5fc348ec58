#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "json.hpp"
#include "oidc.hpp"
#include "refservice.hpp"
#include "platform.hpp"
#include "reauth.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "support/sys.hpp"

namespace {

// An unreadable file gives an empty string, so a missing cred.json shows up as a failed comparison
// or parse further on.
std::string slurp(const std::string& path) { return platform::readFile(path).value_or(""); }

class LoginCommand : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }
    void TearDown() override { browser.wait(); }
    Cred savedCred() { return json::parseAs<Cred>(slurp(home + "/cred.json")).value(); }

    TempDir tmp;
    std::string home = tmp.path() + "/cfg";
    ScopedEnv envHome{"REELBOX_HOME", home.c_str()};
    ScopedEnv envServer{"REELBOX_SERVER", nullptr};
    ScopedEnv envIssuer{"REELBOX_ISSUER", nullptr};
    ScopedEnv envClient{"REELBOX_CLIENT_ID", nullptr};
    FakeOIDC idp;
    FakeBrowser browser;
    refservice::Service service{refservice::Options{.acceptAnyToken = true}};
    const Context ctx =
        Context::background().with(oidc::SignInSettings{std::chrono::seconds(20), [this](const std::string& url) { browser.open(url); }});
};

TEST_F(LoginCommand, SignsInSavesVerifiesAndGreets) {
    ScopedEnv issuer("REELBOX_ISSUER", idp.issuer().c_str());
    RunResult r = runCommand(ctx, {"login", "--server", service.baseURL() + "//", "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Logged in to " + service.baseURL() + " as Ada Lovelace\nUpload your first video with: reelbox upload <file>\n");
    EXPECT_EQ(r.err.rfind("\nSign in:\n  " + idp.authorizationEndpoint() + "?", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n")) << r.err;

    Cred want{service.baseURL(), idp.issuer(), "tarnwell-video-desktop", "user-1", "Ada Lovelace", idp.lastRefreshToken()};
    EXPECT_EQ(slurp(home + "/cred.json"), json::indented(json::encode(want)));

    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/videos?limit=1");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + idp.lastAccessToken());
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(home), 0700u);
}

TEST_F(LoginCommand, SaveWaitsForARefreshInFlight) {
    ScopedEnv issuer("REELBOX_ISSUER", idp.issuer().c_str());
    auto held = lockSavedLogin(Context::background());  // as a refresh of another run holds it
    ASSERT_TRUE(held);
    RunResult r;
    std::thread login([&] { r = runCommand(ctx, {"login", "--server", service.baseURL()}); });
    for (int i = 0; i < 2000 && idp.tokenRequests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(idp.tokenRequests().size(), 1u) << "the sign-in did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(home + "/cred.json")) << "saved while the lock was held";
    { auto release = std::move(*held); }
    login.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(savedCred().RefreshToken, idp.lastRefreshToken());
}

TEST_F(LoginCommand, RejectedVerificationOnlyWarns) {
    refservice::Service strict;  // accepts no token at all
    ASSERT_TRUE(strict.start());
    ScopedEnv issuer("REELBOX_ISSUER", idp.issuer().c_str());
    ScopedEnv server("REELBOX_SERVER", (strict.baseURL() + "/").c_str());
    RunResult r = runCommand(ctx, {"login"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nwarning: could not verify against " + strict.baseURL() +
                                ": /api/videos: 401 invalid bearer token (saved anyway)\n"))
        << r.err;
    EXPECT_EQ(r.out.rfind("Logged in to " + strict.baseURL() + " as Ada Lovelace\n", 0), 0u);
    EXPECT_EQ(savedCred().Host, strict.baseURL());
}

TEST_F(LoginCommand, KeepsTheSavedIssuerAndClient) {
    writeCredFor(idp, home, "http://old.example", "rt-old");
    Cred custom = savedCred();
    custom.ClientID = "custom-client";
    ASSERT_TRUE(saveCred(custom));
    ScopedEnv server("REELBOX_SERVER", service.baseURL().c_str());
    RunResult r = runCommand(ctx, {"login"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(idp.authorizationRequests().size(), 1u);
    EXPECT_EQ(idp.authorizationRequests()[0].at("client_id"), "custom-client");
    Cred now = savedCred();
    EXPECT_EQ(now.Issuer, idp.issuer());
    EXPECT_EQ(now.ClientID, "custom-client");
    EXPECT_EQ(now.Host, service.baseURL());
    EXPECT_EQ(now.RefreshToken, idp.lastRefreshToken());
}

TEST_F(LoginCommand, TokenWithoutIdentityGreetsWithAnEmptyName) {
    idp.setIdentity({"", "", ""});
    ScopedEnv issuer("REELBOX_ISSUER", idp.issuer().c_str());
    RunResult r = runCommand(ctx, {"login", "--server", service.baseURL()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Logged in to " + service.baseURL() + " as \n");
    std::string file = slurp(home + "/cred.json");
    EXPECT_EQ(file.find("\"sub\""), std::string::npos);
    EXPECT_EQ(file.find("\"displayName\""), std::string::npos);
}

TEST_F(LoginCommand, FailuresSaveNothing) {
    ScopedEnv issuer("REELBOX_ISSUER", idp.issuer().c_str());
    idp.setRedirect(FakeOIDC::Redirect::WrongState);
    RunResult r = runCommand(ctx, {"login", "--server", service.baseURL()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("error: login: state mismatch\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(home + "/cred.json"));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(LoginCommand, SaveFailureIsReturnedWithoutGreeting) {
    std::ofstream(tmp.path() + "/file") << "x";
    ScopedEnv h("REELBOX_HOME", (tmp.path() + "/file/cfg").c_str());
    ScopedEnv issuer("REELBOX_ISSUER", idp.issuer().c_str());
    RunResult r = runCommand(ctx, {"login", "--server", service.baseURL()});
    EXPECT_EQ(r.status, 1);
    std::string file = *platform::absPath(tmp.path() + "/file");
    EXPECT_TRUE(r.err.ends_with("error: mkdir " + file + ": " + thisSystem.notADirectory + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(LoginCommand, BadFlagIsAUsageError) {
    RunResult r = runCommand(ctx, {"login", "--serv", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-server"), std::string::npos) << r.err;
    EXPECT_TRUE(idp.authorizationRequests().empty());
}

}  // namespace
