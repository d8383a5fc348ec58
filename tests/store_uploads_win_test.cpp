// Windows only: one file gets one upload key however its path is spelled.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include <windows.h>

#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"
#include "upload_engine.hpp"
#include "win_support.hpp"

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

TEST(UploadKeyPath, FinalPathsStandForTheirFileWithoutCase) {
    struct Case {
        std::wstring finalPath;
        std::string want;
    } cases[] = {
        {L"\\\\?\\C:\\Videos\\a.mp4", "c:\\videos\\a.mp4"},
        {L"\\\\?\\c:\\VIDEOS\\A.MP4", "c:\\videos\\a.mp4"},
        {L"\\\\?\\UNC\\Nas\\Share\\Clip.mp4", "\\\\nas\\share\\clip.mp4"},
        {L"\\\\?\\C:\\Vid\u00c9os\\\u00c9T\u00c9 \u03a9 \u0416.mp4", "c:\\vid\u00e9os\\\u00e9t\u00e9 \u03c9 \u0436.mp4"},
        {L"C:\\Plain\\Path.MP4", "c:\\plain\\path.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::identityOfFinalPath(c.finalPath), c.want) << platform::toUtf8(c.finalPath);
    }
}

// The same file reached through other letter case or a substituted drive.
TEST(UploadKeyPath, SpellingsOfOneFileShareTheirIdentity) {
    TempDir tmp;
    std::string path = platform::absPath(tmp.file("Clip.mp4")).value();
    ASSERT_TRUE(platform::writeFileAtomic(path, "0123456789", 0644));
    std::string identity = platform::identityPath(path).value();
    EXPECT_EQ(identity, platform::toUtf8(platform::toWide(identity))) << "not UTF-8";
    EXPECT_EQ(platform::identityPath(upper(path)).value(), identity);

    // A drive letter for the folder, as `subst` makes one.
    std::string folder = platform::dirName(path);
    const wchar_t* drive = L"R:";
    if (!DefineDosDeviceW(0, drive, platform::toWide(folder).c_str())) {
        GTEST_SKIP() << "no substituted drive here: " << platform::systemText(GetLastError());
    }
    // Wine defines the drive but does not reach files through it.
    if (GetFileAttributesW(L"R:\\clip.MP4") == INVALID_FILE_ATTRIBUTES) {
        DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, platform::toWide(folder).c_str());
        GTEST_SKIP() << "a substituted drive does not reach its folder here";
    }
    auto substituted = platform::identityPath("R:\\clip.MP4");
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, platform::toWide(folder).c_str());
    ASSERT_TRUE(substituted) << substituted.error().message;
    EXPECT_EQ(*substituted, identity);
}

// An upload broken off and run again with the path typed in other letter case
// resumes its session instead of opening a second one.
TEST(UploadKeyPath, ResumeTypedInOtherCaseFindsTheSession) {
    TempDir tmp;
    ScopedEnv home{"REELBOX_HOME", tmp.file("conf").c_str()};
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(svc.start());
    Context noSleep = Context::background().with(UploadTimers{.retrySleep = [](const Context&, std::chrono::milliseconds) {}});
    Session session{newClient(svc.baseURL()), "tok", "acct"};
    std::string path = platform::absPath(tmp.file("Clip.mp4")).value();
    ASSERT_TRUE(platform::writeFileAtomic(path, std::string(100, 'x'), 0644));
    auto run = [&](const std::string& typed) {
        progressReporter silent = newSilentProgressReporter();
        return runUpload(noSleep, session, silent, typed, {.Privacy = "unlisted"});
    };
    svc.inject({.method = "PUT", .pathPrefix = "/api/uploads/", .reply = {.status = 500}, .times = 5});
    ASSERT_FALSE(run(path));
    auto resumed = run(upper(path));
    ASSERT_TRUE(resumed) << resumed.error().message;
    int sessions = 0;
    for (const auto& r : svc.requests()) sessions += r.method == "POST" && r.target == "/api/uploads";
    EXPECT_EQ(sessions, 1) << "a second session for the same file";
}

}  // namespace
