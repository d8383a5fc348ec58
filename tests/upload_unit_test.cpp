#include <gtest/gtest.h>

#include "flags.hpp"
#include "upload.hpp"
#include "upload_engine.hpp"

TEST(Upload, TitleFromFilename) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/clip.mp4", "clip"},
        {"/home/ann/clip.final.mp4", "clip.final"},
        {"/home/ann/.mp4", ""},
        {"/home/ann/clip.", "clip"},
        {"/home/ann/clip", "clip"},
        {"/home/a.b/clip", "clip"},
    };
    for (const auto& [path, title] : cases) EXPECT_EQ(titleFromFilename(path), title) << path;
}

TEST(Upload, ResolvePrivacy) {
    struct Case {
        std::string privacy, password, want, error;
    };
    const Case cases[] = {
        {"", "pw", "password", ""},
        {"", "", "unlisted", ""},
        {"public", "pw", "public", ""},
        {"unlisted", "", "unlisted", ""},
        {"private", "", "private", ""},
        {"password", "pw", "password", ""},
        {"password", "", "", "--privacy password requires --password"},
        {"Public", "", "", "invalid --privacy \"Public\" (want public | unlisted | password | private)"},
        {" public", "", "", "invalid --privacy \" public\" (want public | unlisted | password | private)"},
    };
    for (const auto& c : cases) {
        auto got = resolvePrivacy(c.privacy, c.password);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.privacy;
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got) << c.privacy;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(Upload, WithRetrySleepsDoublingDelaysAndReturnsTheLastError) {
    std::vector<std::chrono::milliseconds> slept;
    auto sleeper = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    std::vector<int> attempts;
    Status st = withRetry(5, [&](int n) -> Status {
        attempts.push_back(n);
        return failf("attempt {} failed", n);
    }, sleeper);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "attempt 5 failed");
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5}));
    using std::chrono::milliseconds;
    EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}));

    slept.clear();
    attempts.clear();
    st = withRetry(5, [&](int n) -> Status {
        attempts.push_back(n);
        if (n < 3) return failf("no");
        return {};
    }, sleeper);
    EXPECT_TRUE(st);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(slept.size(), 2u);

    // The delay is capped at 30 seconds.
    slept.clear();
    (void)withRetry(9, [](int) -> Status { return failf("no"); }, sleeper);
    EXPECT_EQ(slept.back(), milliseconds(30'000));
}

TEST(Upload, TagFlagIsRepeatableAndKeepsCommas) {
    stringSlice tags;
    flags::FlagSet fs("upload");
    fs.valueFlag("tag", &tags, "attach a tag (repeatable)");
    ASSERT_TRUE(fs.parse({"--tag", "a", "-tag=b,c", "clip.mp4", "--tag", "ignored"}));
    EXPECT_EQ(tags.values, (std::vector<std::string>{"a", "b,c"}));
    EXPECT_EQ(tags.string(), "a,b,c");
    EXPECT_NE(fs.summary().find("-tag value\n    \tattach a tag (repeatable)"), std::string::npos) << fs.summary();
}
