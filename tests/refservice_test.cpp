#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.hpp"
#include "refservice.hpp"

namespace {

const Context ctx = Context::background();

TEST(RefService, NewVideosReadProcessingForTheConfiguredReads) {
    refservice::Service svc({.tokens = {"tok"}, .processingReads = 2});
    ASSERT_TRUE(svc.start());
    auto c = newClient(svc.baseURL());
    auto session = c->CreateUpload(ctx, "tok", {.Title = "t", .Privacy = "private", .Size = 0});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->TotalChunks, 0);
    auto video = c->CompleteUpload(ctx, "tok", session->UploadID);
    ASSERT_TRUE(video);
    std::vector<std::string> seen = {video->Status};
    for (int i = 0; i < 3; ++i) seen.push_back(c->GetVideo(ctx, "tok", video->ID)->Status);
    EXPECT_EQ(seen, (std::vector<std::string>{"processing", "processing", "processing", "ready"}));
}

TEST(RefService, UpdateChangesOnlyTheGivenFields) {
    refservice::Service svc({.tokens = {"tok"}});
    ASSERT_TRUE(svc.start());
    svc.addVideo({.ID = "v", .Title = "old", .Description = "keep", .Privacy = "public", .Status = "ready"});
    auto c = newClient(svc.baseURL());
    auto updated = c->UpdateVideo(ctx, "tok", "v", {{"title", "new"}});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->Title, "new");
    EXPECT_EQ(updated->Description, "keep");
    EXPECT_EQ(updated->Privacy, "public");

    auto bad = c->UpdateVideo(ctx, "tok", "v", {{"privacy", "secret"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "/api/videos/v: 400 invalid privacy \"secret\"");
    EXPECT_EQ(svc.video("v")->Privacy, "public");

    auto added = c->AddChapter(ctx, "tok", "v", {5, "b"});
    ASSERT_TRUE(added);
    auto cleared = c->SetChapters(ctx, "tok", "v", std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->Chapters.empty());
    ASSERT_TRUE(c->DeleteVideo(ctx, "tok", "v"));
    EXPECT_FALSE(svc.video("v"));
}

TEST(RefService, MintedTokensAuthenticateUntilRevoked) {
    refservice::Service svc({.tokens = {"owner"}});
    ASSERT_TRUE(svc.start());
    auto c = newClient(svc.baseURL());
    auto minted = c->CreateToken(ctx, "owner", "ci");
    ASSERT_TRUE(minted);
    EXPECT_FALSE(minted->Token.empty());
    EXPECT_EQ(minted->Label, "ci");

    auto listed = c->ListTokens(ctx, "owner");
    ASSERT_TRUE(listed && listed->has_value() && (*listed)->size() == 1);
    EXPECT_EQ((**listed)[0].Token, "");
    EXPECT_EQ((**listed)[0].LastUsed, "");

    ASSERT_TRUE(c->ListVideos(ctx, minted->Token, 0));
    listed = c->ListTokens(ctx, "owner");
    EXPECT_FALSE((**listed)[0].LastUsed.empty());

    ASSERT_TRUE(c->RevokeToken(ctx, "owner", minted->ID));
    EXPECT_EQ(c->ListVideos(ctx, minted->Token, 0).error().message, "/api/videos: 401 invalid bearer token");
    EXPECT_EQ(c->RevokeToken(ctx, "owner", "a/b").error().message, "/api/tokens/a/b/revoke: 404 token not found");
}

TEST(RefService, FaultsApplyTheGivenNumberOfTimes) {
    refservice::Service svc({.acceptAnyToken = true});
    ASSERT_TRUE(svc.start());
    svc.addVideo({.ID = "v"});
    svc.inject({.method = "GET", .pathPrefix = "/api/videos/v", .reply = {.status = 503, .body = "busy"}, .times = 2});
    auto c = newClient(svc.baseURL());
    EXPECT_EQ(c->GetVideo(ctx, "any", "v").error().message, "/api/videos/v: 503 busy");
    EXPECT_FALSE(c->GetVideo(ctx, "any", "v"));
    EXPECT_TRUE(c->GetVideo(ctx, "any", "v"));
    EXPECT_TRUE(c->DeleteVideo(ctx, "any", "v"));  // another method is not affected
}

}  // namespace
