// Many rounds of 16 concurrent MCP tool calls over a saved login whose refresh token
// rotates on every refresh: every call succeeds, and cred.json is never torn and
// never loses the newest token.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "mcp.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "support/mcp_session.hpp"

namespace {

using json::Value;

TEST(MCPRotationSoak, ConcurrentCallsOverARotatingLogin) {
    TempDir tmp;
    ScopedEnv homeEnv{"REELBOX_HOME", tmp.path().c_str()};
    ScopedEnv tokenEnv{"REELBOX_TOKEN", nullptr};
    ScopedEnv serverEnv{"REELBOX_SERVER", nullptr};
    ScopedEnv issuerEnv{"REELBOX_ISSUER", nullptr};
    ScopedEnv clientEnv{"REELBOX_CLIENT_ID", nullptr};
    ScopedEnv aspireEnv{"USE_ASPIRE", nullptr};
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(svc.start());
    svc.addVideo({.ID = "v1", .Title = "One", .Privacy = "public", .Status = "ready", .CreatedAt = "2026-01-15T09:30:00Z"});
    FakeOIDC idp;
    writeCredFor(idp, tmp.path(), svc.baseURL());
    idp.setRotate(true);  // a refresh token works once; reusing it is refused

    // A reader beside the calls: whenever cred.json is there, it is a whole login.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread watcher([&] {
        while (!done) {
            if (auto text = platform::readFile(credPath())) {
                ++reads;
                auto cred = json::parseAs<Cred>(*text);
                if (!cred || cred->RefreshToken.empty()) ++torn;
            }
        }
    });

    constexpr int rounds = 25, calls = 16;
    MCPSession session(newMCPServer());
    int id = 0;
    for (int round = 0; round < rounds; ++round) {
        int first = id + 1;
        for (int i = 0; i < calls; ++i) {
            ++id;
            session.send(i % 2 ? toolCall(id, "list", Value::object()) : toolCall(id, "show", {{"id", "v1"}}));
        }
        for (int call = first; call <= id; ++call) {
            Value resp = session.response(call);
            ASSERT_TRUE(resp.contains("result")) << "round " << round << ": " << resp.dump();
            ASSERT_FALSE(resp["result"].value("isError", false)) << "round " << round << ": " << resp.dump();
        }
        auto saved = loadCred();
        ASSERT_TRUE(saved) << "round " << round;
        ASSERT_EQ(saved->RefreshToken, idp.lastRefreshToken()) << "round " << round << ": the newest token was lost";
    }
    done = true;
    watcher.join();
    EXPECT_TRUE(session.close());
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
}

}  // namespace
