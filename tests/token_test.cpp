#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>

#include "client.hpp"
#include "refservice.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "timeutil.hpp"
#include "token.hpp"

namespace {

constexpr const char* ownerToken = "owner-access";

class TokenEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        client = newClient(svc.baseURL());
    }

    // Answers GET /api/tokens with body, leaving everything else to the service.
    void scriptList(std::string body) {
        svc.setResponder([body](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            if (r.method == "GET" && r.target == "/api/tokens") return refservice::Reply{.body = body};
            return std::nullopt;
        });
    }

    refservice::Service svc{{.tokens = {ownerToken}}};
    std::unique_ptr<Client> client;
    Context ctx;
};

TEST_F(TokenEndpoints, CreateSendsOnlyTheLabel) {
    struct Case {
        std::string label, body;
    } cases[] = {{"CI <main>", R"({"label":"CI \u003cmain\u003e"})"}, {"", R"({"label":""})"}};
    for (const auto& [label, body] : cases) {
        svc.clearRequests();
        auto t = client->CreateToken(ctx, ownerToken, label);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->Label, label);
        EXPECT_FALSE(t->Token.empty());
        EXPECT_FALSE(t->ID.empty());
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/api/tokens");
        EXPECT_EQ(reqs[0].body, body);
        EXPECT_EQ(reqs[0].header("content-type"), "application/json");
        EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + ownerToken);
    }
}

TEST_F(TokenEndpoints, ListKeepsNullApartFromEmpty) {
    scriptList("null");
    auto none = client->ListTokens(ctx, ownerToken);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(json::compact(json::encode(*none)), "null");

    scriptList("[]");
    auto empty = client->ListTokens(ctx, ownerToken);
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_TRUE(empty->has_value());
    EXPECT_EQ(json::compact(json::encode(*empty)), "[]");

    scriptList(R"([{"ID": "t1", "label": "L", "createdAt": "c", "LASTUSEDAT": "2026-01-01T00:00:00Z", "extra": 1}])");
    auto one = client->ListTokens(ctx, ownerToken);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(one->has_value());
    ASSERT_EQ((*one)->size(), 1u);
    EXPECT_EQ((**one)[0].ID, "t1");
    EXPECT_EQ((**one)[0].LastUsed, "2026-01-01T00:00:00Z");

    scriptList(R"({"tokens": []})");
    EXPECT_FALSE(client->ListTokens(ctx, ownerToken));
}

TEST_F(TokenEndpoints, TokenInfoLeavesOutEmptyTokenAndLastUse) {
    TokenInfo t{.ID = "t1", .Label = "", .Token = "", .CreatedAt = "", .LastUsed = ""};
    EXPECT_EQ(json::compact(json::encode(t)), R"({"id":"t1","label":"","createdAt":""})");
    t.Token = "secret";
    t.LastUsed = "2026-01-01T00:00:00Z";
    EXPECT_EQ(json::compact(json::encode(t)),
              R"({"id":"t1","label":"","token":"secret","createdAt":"","lastUsedAt":"2026-01-01T00:00:00Z"})");
}

TEST_F(TokenEndpoints, RevokeEscapesTheIdentifier) {
    struct Case {
        std::string id, target, err;
    } cases[] = {
        {"a/b", "/api/tokens/a%2Fb/revoke", "/api/tokens/a/b/revoke: 404 token not found"},
        {"--help", "/api/tokens/--help/revoke", "/api/tokens/--help/revoke: 404 token not found"},
        {"x;y?z", "/api/tokens/x%3By%3Fz/revoke", "/api/tokens/x;y?z/revoke: 404 token not found"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        auto st = client->RevokeToken(ctx, ownerToken, c.id);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.err);
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, c.target);
        EXPECT_FALSE(reqs[0].hasHeader("content-type"));
    }
}

TEST_F(TokenEndpoints, MintedTokensWorkUntilRevoked) {
    auto minted = client->CreateToken(ctx, ownerToken, "ci");
    ASSERT_TRUE(minted) << minted.error().message;
    ASSERT_TRUE(client->ListVideos(ctx, minted->Token, 0));

    auto listed = client->ListTokens(ctx, ownerToken);
    ASSERT_TRUE(listed && listed->has_value());
    ASSERT_EQ((*listed)->size(), 1u);
    EXPECT_EQ((**listed)[0].Token, "") << "the secret is only sent once";
    EXPECT_NE((**listed)[0].LastUsed, "") << "use is recorded";

    ASSERT_TRUE(client->RevokeToken(ctx, ownerToken, minted->ID));
    auto after = client->ListVideos(ctx, minted->Token, 0);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().message.starts_with("/api/videos: 401")) << after.error().message;
}

// Token commands that fail before they reach the service.
class TokenCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        server.emplace("REELBOX_SERVER", svc.baseURL().c_str());
    }

    refservice::Service svc{{.acceptAnyToken = true}};
    TempDir home;
    ScopedEnv homeEnv{"REELBOX_HOME", home.path().c_str()};
    ScopedEnv aspire{"USE_ASPIRE", nullptr};
    std::optional<ScopedEnv> server;
};

TEST_F(TokenCommands, DispatchAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"token"}, "usage: reelbox token mint|list|revoke ..."},
        {{"tokens", "Mint"}, "unknown token subcommand \"Mint\" (want mint|list|revoke)"},
        {{"token", "--label", "x"}, "unknown token subcommand \"--label\" (want mint|list|revoke)"},
        {{"token", "re\tvoke"}, "unknown token subcommand \"re\\tvoke\" (want mint|list|revoke)"},
        {{"token", "revoke"}, "usage: reelbox token revoke <ID>"},
        {{"token", "delete"}, "usage: reelbox token revoke <ID>"},
        {{"token", "mint", "--name", "x"}, "flag provided but not defined: -name"},
        {{"token", "create", "-h"}, "flag: help requested"},
        {{"token", "ls", "--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
    };
    for (const auto& c : cases) {
        RunResult r = runCommand(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with("error: " + c.err + "\n")) << r.err;
    }
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(TokenCommands, NeverActAsAMachineToken) {
    ScopedEnv token("REELBOX_TOKEN", "machine-token");
    for (std::vector<std::string> args : {std::vector<std::string>{"token", "mint"},
                                          {"token", "list", "--json"},
                                          {"token", "revoke", "tok-1"}}) {
        RunResult r = runCommand(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: not logged in — run `reelbox login` first\n") << args[1];
    }
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace

namespace {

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
