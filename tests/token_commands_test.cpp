#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>

#include "refservice.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "timeutil.hpp"
#include "token.hpp"

namespace {

constexpr const char* ownerToken = "owner-access";

// The token commands signed in at the fake identity provider, talking to the
// reference service that the saved login names.
class TokenCommandsAsOwner : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        writeCredFor(idp, home, svc.baseURL() + "/");
    }

    // Every run refreshes the saved login; the provider hands out the owner's token.
    RunResult runAsOwner(const std::vector<std::string>& args) {
        idp.push(FakeOIDC::tokens(ownerToken));
        return runCommand(args);
    }

    void expectOneOwnerRequest(const std::string& method, const std::string& target, const std::string& body) {
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, method);
        EXPECT_EQ(reqs[0].target, target);
        EXPECT_EQ(reqs[0].body, body);
        EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + ownerToken);
    }

    // Answers GET /api/tokens with body, leaving everything else to the service.
    void scriptList(std::string body) {
        svc.setResponder([body](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            if (r.method == "GET" && r.target == "/api/tokens") return refservice::Reply{.body = body};
            return std::nullopt;
        });
    }

    TempDir tmp;
    std::string home = tmp.path() + "/cfg";
    ScopedEnv envHome{"REELBOX_HOME", home.c_str()};
    // A machine token in the environment must not be what these commands use.
    ScopedEnv envToken{"REELBOX_TOKEN", "machine-token"};
    ScopedEnv envServer{"REELBOX_SERVER", nullptr};
    ScopedEnv envIssuer{"REELBOX_ISSUER", nullptr};
    ScopedEnv envClient{"REELBOX_CLIENT_ID", nullptr};
    ScopedEnv envAspire{"USE_ASPIRE", nullptr};
    FakeOIDC idp;
    refservice::Service svc{{.tokens = {ownerToken}}};
};

TEST_F(TokenCommandsAsOwner, MintShowsTheTokenOnceAndItWorks) {
    RunResult r = runAsOwner({"token", "mint", "--label", "CI \"main\""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectOneOwnerRequest("POST", "/api/tokens", R"({"label":"CI \"main\""})");

    std::smatch m;
    std::regex want(
        "Minted token \"CI \\\\\"main\\\\\"\" \\(id ([^)]+)\\):\n\n  (\\S+)\n\n"
        "Store it now — it will not be shown again\\. Use it as:\n"
        "  REELBOX_TOKEN=(\\S+) reelbox upload <file>\n");
    ASSERT_TRUE(std::regex_match(r.out, m, want)) << r.out;
    EXPECT_EQ(m[2], m[3]);

    ScopedEnv minted("REELBOX_TOKEN", m[2].str().c_str());
    ScopedEnv server("REELBOX_SERVER", svc.baseURL().c_str());
    EXPECT_EQ(runCommand({"list"}).status, 0);
}

TEST_F(TokenCommandsAsOwner, MintJSONHoldsTheToken) {
    RunResult r = runAsOwner({"token", "create", "--json", "--label=ci"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "token", "createdAt"}));
    EXPECT_EQ((*doc)["label"], "ci");
    EXPECT_EQ(r.out, json::indented(*doc) + "\n");
}

TEST_F(TokenCommandsAsOwner, DefaultLabelIsTheUTCDate) {
    // Late evening in UTC is already the next day here.
    struct ScopedTZ {
        std::optional<ScopedEnv> env{std::in_place, "TZ", "Pacific/Kiritimati"};
        ScopedTZ() { tzset(); }
        ~ScopedTZ() {
            env.reset();
            tzset();
        }
    } tz;
    SysTime lateEvening = parseRFC3339("2026-03-01T23:30:00Z")->seconds;
    for (Args args : {Args{}, Args{"--label", ""}}) {
        svc.clearRequests();
        idp.push(FakeOIDC::tokens(ownerToken));
        CapturedStreams streams;
        auto st = cmdTokenMint(Context::background(), args, lateEvening);
        ASSERT_TRUE(st) << st.error().message;
        expectOneOwnerRequest("POST", "/api/tokens", R"({"label":"reelbox token 2026-03-01"})");
        EXPECT_TRUE(streams.out.str().starts_with("Minted token \"reelbox token 2026-03-01\" (id ")) << streams.out.str();
    }
}

TEST_F(TokenCommandsAsOwner, ListLines) {
    std::string twoHoursAgo = formatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(2));
    std::string thirty = "nightly-build-runner-eu-west-1";
    ASSERT_EQ(thirty.size(), 30u);
    scriptList(R"([{"id": "tok-1", "label": ")" + thirty + R"(", "createdAt": "2026-01-01T00:00:00Z", "lastUsedAt": ")" +
               twoHoursAgo + R"("}, {"id": "tok-2", "label": "Überwachung", "createdAt": "2026-01-02T00:00:00Z"},)"
               R"( {"id": "tok-3", "label": "exactly-twenty-four-char", "lastUsedAt": "yesterday"}])");
    RunResult r = runAsOwner({"token", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "tok-1  nightly-build-runner-eu-west-1 last used 2h ago\n"
              "tok-2  Überwachung              never used\n"
              "tok-3  exactly-twenty-four-char last used yesterday\n");
    expectOneOwnerRequest("GET", "/api/tokens", "");
}

TEST_F(TokenCommandsAsOwner, EmptyListsTextAndJSON) {
    struct Case {
        std::string answer;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"null", {"token", "list"}, "No machine tokens. Mint one with: reelbox token mint\n"},
        {"[]", {"token", "list"}, "No machine tokens. Mint one with: reelbox token mint\n"},
        {"null", {"token", "list", "--json"}, "null\n"},
        {"[]", {"token", "list", "--json"}, "[]\n"},
    };
    for (const auto& c : cases) {
        scriptList(c.answer);
        RunResult r = runAsOwner(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.answer;
    }
}

TEST_F(TokenCommandsAsOwner, ListJSONLeavesTheSecretOut) {
    ASSERT_EQ(runAsOwner({"token", "mint", "--label", "a"}).status, 0);
    RunResult r = runAsOwner({"token", "list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1) << r.out;
    EXPECT_FALSE((*doc)[0].contains("token"));
    EXPECT_FALSE((*doc)[0].contains("lastUsedAt"));
    EXPECT_EQ((*doc)[0]["label"], "a");
    EXPECT_EQ(r.out, json::indented(*doc) + "\n");
}

TEST_F(TokenCommandsAsOwner, RevokeTakesTheIdentifierAsTyped) {
    struct Case {
        std::vector<std::string> args;
        std::string target, err;
    } cases[] = {
        {{"token", "revoke", "--help"}, "/api/tokens/--help/revoke", "error: /api/tokens/--help/revoke: 404 token not found\n"},
        {{"token", "delete", "a/b", "extra"}, "/api/tokens/a%2Fb/revoke", "error: /api/tokens/a/b/revoke: 404 token not found\n"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        RunResult r = runAsOwner(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        expectOneOwnerRequest("POST", c.target, "");
    }
}

TEST_F(TokenCommandsAsOwner, RevokedTokensStopWorking) {
    RunResult minted = runAsOwner({"token", "mint", "--json"});
    ASSERT_EQ(minted.status, 0) << minted.err;
    auto info = json::parseAs<TokenInfo>(minted.out);
    ASSERT_TRUE(info) << minted.out;

    RunResult r = runAsOwner({"token", "rm", info->ID});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Revoked token " + info->ID + "\n");
    EXPECT_EQ(runAsOwner({"token", "list"}).out, "No machine tokens. Mint one with: reelbox token mint\n");

    ScopedEnv machine("REELBOX_TOKEN", info->Token.c_str());
    ScopedEnv server("REELBOX_SERVER", svc.baseURL().c_str());
    RunResult refused = runCommand({"list"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("error: /api/videos: 401")) << refused.err;
}

}  // namespace
