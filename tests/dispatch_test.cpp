#include <gtest/gtest.h>

#include "commands.hpp"
#include "support/capture.hpp"

namespace {

TEST(Dispatch, NoCommandPrintsUsageAndExits2) {
    RunResult r = runCommand({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usageText());
}

TEST(Dispatch, HelpWordsPrintUsageAndExit0) {
    for (std::string word : {"help", "-h", "--help"}) {
        RunResult r = runCommand({word, "ignored"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, usageText()) << word;
    }
}

TEST(Dispatch, VersionWords) {
    for (std::string word : {"version", "--version", "-v"}) {
        RunResult r = runCommand({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "reelbox 0.1.1\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Dispatch, UnknownCommands) {
    struct Case {
        std::string arg, quoted;
    } cases[] = {{"LIST", "\"LIST\""}, {"", "\"\""}, {"--server", "\"--server\""}, {"a\tb", "\"a\\tb\""}};
    for (const auto& c : cases) {
        RunResult r = runCommand({c.arg, "list"});
        EXPECT_EQ(r.status, 2) << c.arg;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + usageText());
    }
}

TEST(Dispatch, UsageTextLayout) {
    std::string u = usageText();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(u.substr(start, nl - start));
    ASSERT_EQ(start, u.size()) << "ends with a newline";
    ASSERT_EQ(lines.size(), 36u);
    EXPECT_EQ(lines[0], "reelbox — upload and manage videos from the terminal");
    EXPECT_EQ(lines[3], "  reelbox login                         Log in to an Reelbox server (OIDC)");
    EXPECT_EQ(lines[10], "  reelbox token mint|list|revoke        Manage machine bearer tokens");
    EXPECT_EQ(lines[16], "  login    --server <url>               Server base URL (default https://video.tarnwell.com)");
    EXPECT_EQ(lines[21], "  upload   --tag <text>                 Repeatable — attach a tag");
    EXPECT_EQ(lines[27], "  edit     --title/--description/--privacy/--password <text>");
    EXPECT_EQ(lines[29], "  chapters --add \"MM:SS=Title\"          Append a single chapter");
    EXPECT_EQ(lines[31], "  token mint --label <text>             Name the token (helps you find it later)");
    EXPECT_EQ(lines[32], "");
    EXPECT_EQ(lines[33], "Env: REELBOX_SERVER, REELBOX_ISSUER, REELBOX_CLIENT_ID, REELBOX_HOME");
    for (int i : {3, 13, 16, 21, 29, 31}) EXPECT_EQ(lines[i].find_first_not_of(' ', 40), 40u) << lines[i];
    EXPECT_EQ(lines[35], "     USE_ASPIRE=1       use the local Aspire dev server (tunnel) for every command");
}

TEST(Dispatch, FlagErrorsBecomeErrorLines) {
    RunResult r = runCommand({"list", "--bogus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "flag provided but not defined: -bogus\n"
              "Usage of list:\n"
              "  -json\n    \tprint videos as JSON\n"
              "  -limit int\n    \tcap the number of videos returned\n"
              "error: flag provided but not defined: -bogus\n");
}

TEST(Dispatch, HelpFlagOnACommand) {
    RunResult r = runCommand({"show", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage of show:\n  -json\n    \tprint the video as JSON\nerror: flag: help requested\n");
}

TEST(Dispatch, BinaryExitStatuses) {
    EXPECT_EQ(runBinary({}).status, 2);
    RunResult v = runBinary({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "reelbox 0.1.1\n");
    // Through a pipe, as a script reads it: no "\r" added on any system.
    EXPECT_EQ(runBinary({"version"}).out, "reelbox 0.1.1\n");
    RunResult bad = runBinary({"show"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: usage: reelbox show <ID> [--json]\n");
}

}  // namespace
