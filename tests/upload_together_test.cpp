// Runs of one file version started at the same moment, the way users start them:
// processes of the program or MCP tool calls, with a saved login at an identity
// provider that answers slowly (and rotates refresh tokens) or with a machine token.
// They make one video, which every run reports.
#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "mcp.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"
#include "support/mcp_session.hpp"
#include "support/sys.hpp"

namespace {

using json::Value;

constexpr int runs = 8;

TEST(UploadsStartedTogether, MakeOneVideoThatEveryRunReports) {
    if (!locksHeldOn(platform::joinPath(TEST_SOURCE_DIR, "CMakeLists.txt")))
        GTEST_SKIP() << "no table of the system's locks here (Linux has /proc/locks) to see every run reach its lock";
    struct Case {
        std::string name;
        bool mcp;
        bool savedLogin;
    };
    const Case cases[] = {
        {"command line, saved login", false, true},
        {"command line, machine token", false, false},
        {"MCP calls, saved login", true, true},
        {"MCP calls, machine token", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string home = tmp.file("conf");
        ScopedEnv homeEnv{"REELBOX_HOME", home.c_str()};
        ScopedEnv tokenEnv{"REELBOX_TOKEN", c.savedLogin ? nullptr : "ci-token"};
        ScopedEnv issuerEnv{"REELBOX_ISSUER", nullptr};
        ScopedEnv aspireEnv{"USE_ASPIRE", nullptr};
        refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
        ASSERT_TRUE(svc.start());
        ScopedEnv serverEnv{"REELBOX_SERVER", svc.baseURL().c_str()};
        FakeOIDC idp;
        idp.setDelay(std::chrono::milliseconds(300));
        idp.setRotate(true);
        writeCredFor(idp, home, svc.baseURL());
        std::string clip = tmp.file("clip.mp4");
        ASSERT_TRUE(platform::writeFileAtomic(clip, std::string(30000, 'c'), 0644));

        // The first chunk waits until every run holds a lock on the lock file: the one
        // uploading holds the file version's, each other one its place among the waiters.
        std::atomic<bool> allIn = false;
        svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (r.method == "PUT" && !allIn && std::chrono::steady_clock::now() < deadline) {
                allIn = locksHeldOn(home + "/lock").value_or(0) >= runs;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return std::nullopt;
        });

        std::vector<std::string> reported;
        if (c.mcp) {
            MCPSession session(newMCPServer());
            for (int id = 1; id <= runs; ++id) session.send(toolCall(id, "upload", {{"path", clip}}));
            for (int id = 1; id <= runs; ++id) {
                Value out = session.response(id)["result"];
                reported.push_back(out.contains("structuredContent") ? out["structuredContent"]["id"].get<std::string>()
                                                                     : "error: " + out.dump());
            }
        } else {
            std::vector<std::future<RunResult>> started;
            for (int i = 0; i < runs; ++i)
                started.push_back(std::async(std::launch::async, [&] { return runBinary({"upload", clip}); }));
            for (auto& f : started) {
                RunResult r = f.get();
                std::string first = r.out.substr(0, r.out.find('\n'));
                reported.push_back(r.status == 0 && first.starts_with("Video ") ? first.substr(6, first.find(' ', 6) - 6)
                                                                                : "error: " + r.err);
            }
        }
        EXPECT_TRUE(allIn) << "the runs did not all reach the upload's lock";
        auto videos = svc.videos();
        ASSERT_EQ(videos.size(), 1u) << "one file version made several videos";
        for (const auto& id : reported) EXPECT_EQ(id, videos[0].ID);
        EXPECT_EQ(*platform::readFile(*svc.uploadedFile(videos[0].ID)), std::string(30000, 'c'));
        int sessions = 0;
        for (const auto& r : svc.requests()) sessions += r.method == "POST" && r.target == "/api/uploads";
        EXPECT_EQ(sessions, 1);
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(home + "/uploads", ec))
            ADD_FAILURE() << "left in the uploads folder: " << e.path().filename();
        if (c.savedLogin) {
            EXPECT_TRUE(idp.acceptsRefresh(loadCred()->RefreshToken)) << "the rotated login was lost";
        }
    }
}

}  // namespace
