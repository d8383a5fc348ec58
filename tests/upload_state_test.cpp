
#include <gtest/gtest.h>

#include "platform.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

}  // namespace

TEST(UploadState, KeyIsTheHashPrefixOfPathSizeAndModTime) {
    EXPECT_EQ(uploadKey("/home/ann/clip.mp4", 1048576, 1000000000), "983986ce7cf21fc9");
    EXPECT_EQ(uploadKey("/tmp/x", -5, -1000), "2bbdbb2e52c43a27");
    // Another path to the same file, or a touch, is another file version.
    EXPECT_NE(uploadKey("/home/ann/./clip.mp4", 1048576, 1000000000), uploadKey("/home/ann/clip.mp4", 1048576, 1000000000));
    EXPECT_NE(uploadKey("/home/ann/clip.mp4", 1048576, 1000000001), uploadKey("/home/ann/clip.mp4", 1048576, 1000000000));
}

TEST(UploadState, SavedFileLayoutModesAndRoundTrip) {
    TempDir tmp;
    std::string conf = tmp.file("missing/conf");
    ScopedEnv home("REELBOX_HOME", conf.c_str());
    EXPECT_EQ(uploadStatePath("0123456789abcdef"), platform::cleanPath(conf + "/uploads/0123456789abcdef.json"));

    UploadState full{.UploadID = "up-1", .Path = "/v/a<b>.mp4", .Size = 9, .ModTime = -3, .ChunkSize = 8388608,
                     .TotalChunks = 1, .Title = "T", .Description = "D", .Privacy = "password", .Password = "pw",
                     .Tags = {"a", "b,c"}, .CreatedAt = "2026-07-19T20:49:07Z"};
    ASSERT_TRUE(saveUploadState("k1", full));
    EXPECT_EQ(*platform::readFile(uploadStatePath("k1")),
              "{\n"
              "  \"uploadId\": \"up-1\",\n"
              "  \"path\": \"/v/a\\u003cb\\u003e.mp4\",\n"
              "  \"size\": 9,\n"
              "  \"modTime\": -3,\n"
              "  \"chunkSize\": 8388608,\n"
              "  \"totalChunks\": 1,\n"
              "  \"title\": \"T\",\n"
              "  \"description\": \"D\",\n"
              "  \"privacy\": \"password\",\n"
              "  \"password\": \"pw\",\n"
              "  \"tags\": [\n"
              "    \"a\",\n"
              "    \"b,c\"\n"
              "  ],\n"
              "  \"createdAt\": \"2026-07-19T20:49:07Z\"\n"
              "}");
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(conf), 0700u);
    EXPECT_EQ(permissionBits(conf + "/uploads"), 0700u);
    EXPECT_EQ(permissionBits(uploadStatePath("k1")), 0600u);

    auto loaded = loadUploadState("k1");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->UploadID, "up-1");
    EXPECT_EQ(loaded->Size, 9);
    EXPECT_EQ(loaded->ModTime, -3);
    EXPECT_EQ(loaded->Tags, full.Tags);

    UploadState bare{.UploadID = "up-2", .Path = "/v/b", .CreatedAt = "2026-07-19T20:49:07Z"};
    ASSERT_TRUE(saveUploadState("k2", bare));
    EXPECT_EQ(*platform::readFile(uploadStatePath("k2")),
              "{\n  \"uploadId\": \"up-2\",\n  \"path\": \"/v/b\",\n  \"size\": 0,\n  \"modTime\": 0,\n"
              "  \"chunkSize\": 0,\n  \"totalChunks\": 0,\n  \"title\": \"\",\n"
              "  \"createdAt\": \"2026-07-19T20:49:07Z\"\n}");

    // Whose upload it is comes after every key an earlier version wrote.
    UploadState record = bare;
    record.VideoID = "v1";
    record.CompletedAt = "2026-07-19T20:50:00Z";
    record.Server = "https://video.example";
    record.Account = "https://id.example/realms/r|user-1";
    ASSERT_TRUE(saveUploadState("k3", record));
    std::string bareText = *platform::readFile(uploadStatePath("k2"));
    EXPECT_EQ(*platform::readFile(uploadStatePath("k3")),
              bareText.substr(0, bareText.size() - 2) +
                  ",\n  \"videoId\": \"v1\",\n  \"completedAt\": \"2026-07-19T20:50:00Z\",\n"
                  "  \"server\": \"https://video.example\",\n  \"account\": \"https://id.example/realms/r|user-1\"\n}");

    // Other owners' uploads kept in the slot come last of all, and read back.
    UploadState shared = record;
    shared.Others = {{.UploadID = "up-3", .VideoID = "v3", .CompletedAt = "2026-07-19T20:51:00Z",
                      .Server = "https://other.example", .Account = "hex"}};
    ASSERT_TRUE(saveUploadState("k4", shared));
    std::string recordText = *platform::readFile(uploadStatePath("k3"));
    EXPECT_EQ(*platform::readFile(uploadStatePath("k4")),
              recordText.substr(0, recordText.size() - 2) +
                  ",\n  \"others\": [\n    {\n      \"uploadId\": \"up-3\",\n      \"videoId\": \"v3\",\n"
                  "      \"completedAt\": \"2026-07-19T20:51:00Z\",\n      \"server\": \"https://other.example\",\n"
                  "      \"account\": \"hex\"\n    }\n  ]\n}");
    auto sharedBack = loadUploadState("k4");
    ASSERT_TRUE(sharedBack) << sharedBack.error().message;
    ASSERT_EQ(sharedBack->Others.size(), 1u);
    EXPECT_EQ(sharedBack->Others[0].VideoID, "v3");
    EXPECT_EQ(sharedBack->Others[0].Account, "hex");

    deleteUploadState("k2");
    EXPECT_FALSE(loadUploadState("k2"));
    deleteUploadState("k2");  // already gone: ignored
}

// A reader takes a state with keys it does not know, as a later version may write.
TEST(UploadState, ReaderTakesKeysItDoesNotKnow) {
    TempDir tmp;
    ScopedEnv home("REELBOX_HOME", tmp.path().c_str());
    ASSERT_TRUE(platform::makeDirs(tmp.file("uploads"), 0700));
    ASSERT_TRUE(platform::writeFileAtomic(uploadStatePath("later"),
                                          R"({"uploadId":"up-2","size":3,"modTime":4,"server":"s","account":"a",)"
                                          R"("resumeToken":{"from":"a later version"}})",
                                          0600));
    auto later = loadUploadState("later");
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->UploadID, "up-2");
    EXPECT_EQ(later->Server, "s");
    EXPECT_EQ(later->Account, "a");
}

// A write of a state file that a killed run left half done goes with the next write
// or removal of that state; other files stay.
TEST(UploadState, LeftoverWritesOfAStateGoWithIt) {
    TempDir tmp;
    ScopedEnv home("REELBOX_HOME", tmp.path().c_str());
    ASSERT_TRUE(platform::makeDirs(tmp.file("uploads"), 0700));
    const std::string left = uploadStatePath("k") + ".tmp-4242-0", other = uploadStatePath("j") + ".tmp-4242-1";
    for (auto write : {+[] { (void)saveUploadState("k", UploadState{.UploadID = "up"}); }, +[] { deleteUploadState("k"); }}) {
        ASSERT_TRUE(platform::writeFileAtomic(left, "{\"uploa", 0600));
        ASSERT_TRUE(platform::writeFileAtomic(other, "{", 0600));
        write();
        EXPECT_FALSE(platform::statFile(left)) << "the half-done write stayed";
        EXPECT_TRUE(platform::statFile(other)) << "another state's write went";
    }
}

TEST(UploadState, BrokenFileIsAbsentAndTheNextSaveReplacesIt) {
    TempDir tmp;
    ScopedEnv home("REELBOX_HOME", tmp.path().c_str());
    ASSERT_TRUE(platform::makeDirs(tmp.file("uploads"), 0700));
    ASSERT_TRUE(platform::writeFileAtomic(uploadStatePath("k"), "{\"uploadId\": ", 0600));
    EXPECT_FALSE(loadUploadState("k"));
    ASSERT_TRUE(saveUploadState("k", UploadState{.UploadID = "up-3"}));
    EXPECT_EQ(loadUploadState("k")->UploadID, "up-3");
}
