#include <gtest/gtest.h>

#include <optional>

#include "client.hpp"
#include "refservice.hpp"
#include "support/capture.hpp"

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
