/*
 * Pins down how the command line picks a command and reports the outcome: exit status, standard
 * output and standard error for given argument lists. Most tests pass arguments to runCommand and
 * compare the fields of the RunResult it returns, while the last one goes through runBinary.
 * Status 0 goes with help and version, 2 with a missing or unknown command, and 1 with a known
 * command that fails on its arguments. Expected usage output is built from usageText(), whose
 * exact wording is checked in one test.
 */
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

// Asking for help succeeds, yet the usage still goes to standard error and standard output stays
// empty. The extra argument shows that words after the help word change nothing.
TEST(Dispatch, HelpWordsPrintUsageAndExit0) {
    for (std::string word : {"help", "-h", "--help"}) {
        RunResult r = runCommand({word, "ignored"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, usageText()) << word;
    }
}

// Unlike help, the version goes to standard output. The number is spelled out here and twice in
// the binary test, so a version change must update all three.
TEST(Dispatch, VersionWords) {
    for (std::string word : {"version", "--version", "-v"}) {
        RunResult r = runCommand({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "reelbox 0.1.1\n");
        EXPECT_EQ(r.err, "");
    }
}

// Matching is case-sensitive, and an empty argument counts as an unknown command, not as a missing
// one: it gets the error line before the usage. The name is echoed quoted and escaped, so a real
// tab between a and b is shown as a backslash followed by t.
TEST(Dispatch, UnknownCommands) {
    struct Case {
        std::string arg, quoted;
    } cases[] = {{"LIST", "\"LIST\""}, {"", "\"\""}, {"--server", "\"--server\""}, {"a\tb", "\"a\\tb\""}};
    for (const auto& c : cases) {
        // The valid second word must not rescue the call: only the first argument selects the
        // command.
        RunResult r = runCommand({c.arg, "list"});
        EXPECT_EQ(r.status, 2) << c.arg;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + usageText());
    }
}

TEST(Dispatch, UsageTextLayout) {
    // Compared as one exact string, so column spacing, dashes and the final newline all count. The
    // other tests would accept any wording, since they call usageText() themselves.
    EXPECT_EQ(usageText(),
              "reelbox — upload and manage videos from the terminal\n"
              "\n"
              "Usage:\n"
              "  reelbox login                         Log in to an Reelbox server (OIDC)\n"
              "  reelbox upload <FILE>                 Chunked resumable upload\n"
              "  reelbox list | ls                     List your videos\n"
              "  reelbox show <ID>                     Show one video's metadata\n"
              "  reelbox edit <ID>                     Update title/description/privacy/password\n"
              "  reelbox chapters <ID>                 Set or add chapter markers\n"
              "  reelbox rm <ID>                       Delete a video\n"
              "  reelbox token mint|list|revoke        Manage machine bearer tokens\n"
              "  reelbox mcp                           Run the stdio MCP server (upload/list/show tools)\n"
              "  reelbox install [aspire]              Wire ./.mcp.json to run `reelbox mcp`\n"
              "  reelbox version                       Print the version\n"
              "\n"
              "Flags:\n"
              "  login    --server <url>               Server base URL (default https://video.tarnwell.com)\n"
              "  upload   --title <text>               Video title (default: the file name)\n"
              "  upload   --description <text>         Video description\n"
              "  upload   --privacy <tier>             public | unlisted | password | private (default unlisted)\n"
              "  upload   --password <text>            Required when --privacy password\n"
              "  upload   --tag <text>                 Repeatable — attach a tag\n"
              "  upload   --wait                       Block until server-side processing finishes\n"
              "  upload   --json                       Print the resulting video as JSON\n"
              "  list     --json                       Print videos as JSON\n"
              "  list     --limit <n>                  Cap the number of videos returned\n"
              "  show     --json                       Print the video as JSON\n"
              "  edit     --title/--description/--privacy/--password <text>\n"
              "  chapters --set <file.json>            Replace all chapters from a JSON file\n"
              "  chapters --add \"MM:SS=Title\"          Append a single chapter\n"
              "  rm       --force                      Skip the confirmation prompt\n"
              "  token mint --label <text>             Name the token (helps you find it later)\n"
              "\n"
              "Env: REELBOX_SERVER, REELBOX_ISSUER, REELBOX_CLIENT_ID, REELBOX_HOME\n"
              "     REELBOX_TOKEN      bearer token — skips OIDC login (CI / agents with no browser)\n"
              "     USE_ASPIRE=1       use the local Aspire dev server (tunnel) for every command\n");
}

// Flag problems inside a known command give status 1, not 2. For list --bogus the message appears
// twice, before the flag list and again on the closing error line, with the flag written with one
// dash. A help request after a command also ends in status 1, unlike a leading -h, but has no
// message above its flag list.
TEST(Dispatch, FlagErrorsAndHelpBecomeTheUsageAndAnErrorLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"list", "--bogus"},
         "flag provided but not defined: -bogus\n"
         "Usage of list:\n"
         "  -json\n    \tprint videos as JSON\n"
         "  -limit int\n    \tcap the number of videos returned\n"
         "error: flag provided but not defined: -bogus\n"},
        {{"show", "-h"}, "Usage of show:\n  -json\n    \tprint the video as JSON\nerror: flag: help requested\n"},
    };
    for (const auto& c : cases) {
        // Labels failures with the flag under test, so each case needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        RunResult r = runCommand(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Dispatch, BinaryExitStatuses) {
    EXPECT_EQ(runBinary({}).status, 2);
    RunResult v = runBinary({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "reelbox 0.1.1\n");
    // Through a pipe, as a script reads it: no "\r" added on any system.
    EXPECT_EQ(runBinary({"version"}).out, "reelbox 0.1.1\n");
    // A missing ID yields a single error line with the command's own syntax, without the general
    // usage text.
    RunResult bad = runBinary({"show"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: usage: reelbox show <ID> [--json]\n");
}

}  // namespace
