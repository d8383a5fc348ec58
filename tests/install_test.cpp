#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "install.hpp"
#include "json.hpp"
#include "support/capture.hpp"
#include "support/scoped.hpp"
#include "support/sys.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The home folder the tests give, and the folder install names for a local server.
std::string annHome() { return thisSystem.windows ? R"(C:\Users\ann)" : "/home/ann"; }
std::string annAspireHome() { return annHome() + (thisSystem.windows ? "\\" : "/") + ".reelbox-aspire"; }

// The expected files name the POSIX folder; on Windows it is spelled as Windows does.
std::string golden(const std::string& name) {
    std::string text = slurp(std::string(TEST_SOURCE_DIR) + "/testdata/install/" + name);
    const std::string posix = "/home/ann/.reelbox-aspire";
    if (size_t at = text.find(posix); at != std::string::npos) text.replace(at, posix.size(), escapedPath(annAspireHome()));
    return text;
}

const std::string productionOut =
    "Wired reelbox into .mcp.json \u2192 production (default server).\n"
    "(Requires `reelbox` on PATH and a prior `reelbox login`, or REELBOX_TOKEN in the environment.)\n";

// Runs in a directory of its own, with a scripted `aspire` as the only program on PATH.
class InstallTest : public ::testing::Test {
protected:

    // The next `aspire` run records its arguments, prints out on standard output
    // (and noise on standard error) and exits with status, leaving a child behind
    // that holds its output when one is given.
    void fakeAspire(const std::string& out, int status = 0, const Lingering* leftBehind = nullptr) {
        spit(bin.file("aspire.out"), out);
        if (thisSystem.windows) {
            // One argument at a time: Wine's cmd ignores a redirection after a bracketed loop.
            spit(bin.file("aspire.cmd"), "@echo off\r\n"
                                         "type nul > \"" + bin.file("args") + "\"\r\n"
                                         ":next\r\n"
                                         "if \"%~1\"==\"\" goto done\r\n"
                                         ">>\"" + bin.file("args") + "\" echo %~1\r\n"
                                         "shift\r\n"
                                         "goto next\r\n"
                                         ":done\r\n"
                                         "echo aspire: something on stderr 1>&2\r\n"
                                         "type \"" + bin.file("aspire.out") + "\"\r\n" +
                                         (leftBehind ? leftBehind->scriptLine() + "\r\n" : "") +
                                         "exit /b " + std::to_string(status) + "\r\n");
            return;
        }
        spit(bin.file("aspire"), "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + bin.file("args") + "'\n"
                                 "echo 'aspire: something on stderr' >&2\n"
                                 "/bin/cat '" + bin.file("aspire.out") + "'\n" +
                                 (leftBehind ? "PATH=/bin:/usr/bin; " + leftBehind->scriptLine() + "\n" : "") +
                                 "exit " + std::to_string(status) + "\n");
        fs::permissions(bin.file("aspire"), fs::perms::owner_all);
    }

    // The arguments of the last `aspire` run, one per line; none when it did not run.
    std::optional<std::string> aspireArgs() const {
        if (!fs::exists(bin.file("args"))) return std::nullopt;
        std::string args = slurp(bin.file("args"));
        std::erase(args, '\r');  // the batch file's echo ends lines with CR LF
        return args;
    }

    std::string mcpFile() const { return work.file(".mcp.json"); }

    TempDir work, bin;
    ScopedEnv path{"PATH", bin.path().c_str()};
    ScopedEnv home{thisSystem.homeVariable, annHome().c_str()};
    ScopedCwd inWork{work.path()};
};

const std::string describeArgs = "describe\nvideo\n--format\nJson\n--non-interactive\n--nologo\n";

const std::string withIssuer = R"(Aspire CLI 9.4 - describing resources
{
  "resources": [{
    "name": "video",
    "urls": [{"name": "https", "url": "https://localhost:7001/"}, {"name": "http", "url": "http://localhost:5000"}],
    "environment": {"OIDC_ISSUER": "https://localhost:8443/realms/dev/", "ASPNETCORE_ENVIRONMENT": "Development"}
  }]
})";

const std::string withoutIssuer = R"({"resources": [{"urls": [{"url": "http://localhost:5000"}]}]})";

TEST_F(InstallTest, ProductionEntryInEmptyDirectory) {
    fakeAspire(withIssuer);
    RunResult r = runCommand({"install"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, productionOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(mcpFile()), golden("production.json"));
    EXPECT_EQ(permissionBits(mcpFile()), 0644u);
    EXPECT_EQ(aspireArgs(), std::nullopt);
}

TEST_F(InstallTest, AspireEntries) {
    struct Case {
        std::string describe, goldenFile, out;
    } cases[] = {
        {withIssuer, "aspire_issuer.json",
         "Wired reelbox into .mcp.json \u2192 local Aspire \u2014 https://localhost:7001.\n"
         "Log into the local server (separate cred dir):\n"
         "  REELBOX_HOME=\"" + escapedPath(annAspireHome()) + "\" REELBOX_ISSUER=\"https://localhost:8443/realms/dev/\" "
         "reelbox login --server https://localhost:7001\n"
         "(If the local server runs open / no-OIDC, login isn't needed.)\n"},
        {withoutIssuer, "aspire_no_issuer.json",
         "Wired reelbox into .mcp.json \u2192 local Aspire \u2014 http://localhost:5000.\n"
         "Log into the local server (separate cred dir):\n"
         "  REELBOX_HOME=\"" + escapedPath(annAspireHome()) + "\" reelbox login --server http://localhost:5000\n"
         "(If the local server runs open / no-OIDC, login isn't needed.)\n"},
    };
    for (const auto& c : cases) {
        fs::remove(mcpFile());
        fakeAspire(c.describe);
        RunResult r = runCommand({"install", "aspire"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(mcpFile()), golden(c.goldenFile));
        EXPECT_EQ(aspireArgs(), describeArgs);
    }
}

// .NET tools leave build servers running that hold the tool's output: install goes
// on once aspire itself has ended, not when they do.
TEST_F(InstallTest, AspireThatLeavesAChildBehind) {
    Lingering buildServer("", "");
    fakeAspire(withoutIssuer, 0, &buildServer);
    auto start = std::chrono::steady_clock::now();
    RunResult r = runCommand({"install", "aspire"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(mcpFile()), golden("aspire_no_issuer.json"));
    EXPECT_LT(took, std::chrono::seconds(30)) << "waited for the child";
}

TEST_F(InstallTest, HomeDirectoryIsQuotedInHintAndEscapedInFile) {
    // A backslash is a separator on Windows, so there the odd name keeps only the quote.
    std::string odd = thisSystem.windows ? R"(C:\a"b\c\)" : "/home/a\"b\\c/";
    std::string folder = odd + ".reelbox-aspire";
    ScopedEnv oddHome(thisSystem.homeVariable, odd.c_str());
    fakeAspire(withoutIssuer);
    RunResult r = runCommand({"install", "aspire"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  REELBOX_HOME=\"" + escapedPath(folder) + "\" reelbox login --server http://localhost:5000\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(slurp(mcpFile()).find("\"REELBOX_HOME\": \"" + escapedPath(folder) + "\","), std::string::npos);
}

TEST_F(InstallTest, TargetAndResourceName) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> resource;  // none: the production target
    } cases[] = {
        {{"install"}, std::nullopt},
        {{"install", "Aspire"}, std::nullopt},
        {{"install", "local", "aspire"}, std::nullopt},
        {{"install", " aspire"}, std::nullopt},
        {{"install", "-h"}, std::nullopt},
        {{"install", "aspire"}, "video"},
        {{"install", "aspire", ""}, "video"},
        {{"install", "aspire", " \t "}, "video"},
        {{"install", "aspire", "web"}, "web"},
        {{"install", "aspire", " web "}, " web "},
        {{"install", "aspire", "web", "extra"}, "web"},
    };
    for (const auto& c : cases) {
        std::string what = ::testing::PrintToString(c.args);
        fs::remove(bin.file("args"));
        fakeAspire(withoutIssuer);
        RunResult r = runCommand(c.args);
        ASSERT_EQ(r.status, 0) << what << r.err;
        if (!c.resource) {
            EXPECT_EQ(aspireArgs(), std::nullopt) << what;
            EXPECT_EQ(r.out, productionOut) << what;
            EXPECT_EQ(slurp(mcpFile()), golden("production.json")) << what;
        } else {
            EXPECT_EQ(aspireArgs(), "describe\n" + *c.resource + "\n--format\nJson\n--non-interactive\n--nologo\n") << what;
            EXPECT_EQ(slurp(mcpFile()), golden("aspire_no_issuer.json")) << what;
        }
    }
}

TEST_F(InstallTest, MergeKeepsEveryOtherValueAndIsStable) {
    spit(mcpFile(), golden("merge_input.json"));
    RunResult first = runCommand({"install"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(slurp(mcpFile()), golden("merge_expected.json"));
    RunResult second = runCommand({"install"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(slurp(mcpFile()), golden("merge_expected.json"));
}

TEST_F(InstallTest, ServersValueThatIsNoObjectIsReplaced) {
    const std::string entry = R"({"reelbox":{"args":["mcp"],"command":"reelbox"}})";
    for (std::string servers : {"[1, 2]", "\"x\"", "null", "7", "1.5", "false"}) {
        spit(mcpFile(), R"({"keep": {"b": 1, "a": 2}, "mcpServers": )" + servers + "}");
        RunResult r = runCommand({"install"});
        ASSERT_EQ(r.status, 0) << servers << r.err;
        auto doc = json::parse(slurp(mcpFile()));
        ASSERT_TRUE(doc) << servers;
        EXPECT_EQ(json::compact((*doc)["mcpServers"]), entry) << servers;
        EXPECT_EQ(json::compact((*doc)["keep"]), R"({"a":2,"b":1})") << servers;
    }
}

TEST_F(InstallTest, AspireEntryIsReplacedWholeByProductionEntry) {
    fakeAspire(withIssuer);
    ASSERT_EQ(runCommand({"install", "aspire"}).status, 0);
    ASSERT_EQ(slurp(mcpFile()), golden("aspire_issuer.json"));
    RunResult r = runCommand({"install"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(mcpFile()), golden("production.json"));
}

TEST_F(InstallTest, RefusesToReplaceFileItCannotMerge) {
    struct Case {
        std::string content, err;  // err: the start of the error line
    } cases[] = {
        {"// servers\n{\"mcpServers\": {}}\n", "error: .mcp.json is not valid JSON, so it was left unchanged: "},
        {"{\"mcpServers\": {\"a\": {},}}", "error: .mcp.json is not valid JSON, so it was left unchanged: "},
        {"{} {}", "error: .mcp.json is not valid JSON, so it was left unchanged: "},
        {"", "error: .mcp.json is not valid JSON, so it was left unchanged: "},
        {"[{\"mcpServers\": {}}]", "error: .mcp.json holds a JSON array instead of an object, so it was left unchanged\n"},
        {"\"text\"", "error: .mcp.json holds a JSON string instead of an object, so it was left unchanged\n"},
        {"null\n", "error: .mcp.json holds a JSON null instead of an object, so it was left unchanged\n"},
        {"0.10", "error: .mcp.json holds a JSON number 0.10 instead of an object, so it was left unchanged\n"},
    };
    for (const auto& c : cases) {
        spit(mcpFile(), c.content);
        RunResult r = runCommand({"install"});
        EXPECT_EQ(r.status, 1) << c.content;
        EXPECT_EQ(r.out, "") << c.content;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n") && r.err.find('\n') == r.err.size() - 1) << r.err;
        EXPECT_EQ(slurp(mcpFile()), c.content);
    }
}

// Writing and copying a document recurse once per level. Windows gives its main
// thread a 1 MiB stack; the deepest document read must fit there.
TEST_F(InstallTest, DeepNestingNeverCrashesOnASmallStack) {
    if (!childCapsWork) GTEST_SKIP() << "no stack cap for a child process here";
    struct Case {
        size_t depth;
        bool installs;
    } cases[] = {{json::maxNesting, true}, {json::maxNesting + 1, false}, {9990, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string content = "{\"x\": " + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
        spit(mcpFile(), content);
        RunResult r = runCapped({"install"}, "", {.stackBytes = 1 << 20});
        if (c.installs) {
            ASSERT_EQ(r.status, 0) << r.err;
            auto written = json::parse(slurp(mcpFile()));
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ((*written)["x"], json::parse(content).value()["x"]);
            EXPECT_TRUE(written->contains("mcpServers"));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, fmt::format("error: .mcp.json is not valid JSON, so it was left unchanged: exceeded max depth of {}\n",
                                         json::maxNesting));
            EXPECT_EQ(slurp(mcpFile()), content);
        }
    }
}

// Nothing in a command throws, but running out of memory still can: the command
// then fails with its "error: " line like any other, and the file stays as it was.
TEST_F(InstallTest, RunningOutOfMemoryFailsTheCommand) {
    if (!childCapsWork) GTEST_SKIP() << "no memory cap for a child process here";
    // Read, each element of the array takes 16 bytes: far more than the cap.
    std::string content = "{\"x\": [";
    content.reserve(15 << 20);
    while (content.size() < (14 << 20)) content += "0,";
    content += "0]}";
    spit(mcpFile(), content);
    RunResult r = runCapped({"install"}, "", {.dataBytes = uint64_t(96) << 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: std::bad_alloc\n");
    EXPECT_TRUE(slurp(mcpFile()) == content);
}

TEST_F(InstallTest, UnreadableFileIsReportedByName) {
    fs::create_directory(mcpFile());
    RunResult r = runCommand({"install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + fmt::format(fmt::runtime(thisSystem.readingAFolder), ".mcp.json") + "\n");
    EXPECT_TRUE(fs::is_directory(mcpFile()));
}

TEST_F(InstallTest, FailedResolutionWritesNothing) {
    const std::string content = "{\"mcpServers\": {\"other\": {\"command\": \"x\"}}}";
    spit(mcpFile(), content);
    fakeAspire("", 1);
    RunResult r = runCommand({"install", "aspire", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: `aspire describe web` failed \u2014 is the AppHost running (`aspire run`)? exit status 1\n");
    EXPECT_EQ(slurp(mcpFile()), content);
}

TEST_F(InstallTest, RewriteKeepsModeAndFollowsSymlinks) {
    spit(work.file("shared.json"), "{}");
    fs::permissions(work.file("shared.json"), fs::perms::owner_read | fs::perms::owner_write);
    SYMLINK_OR_SKIP("shared.json", mcpFile());
    ASSERT_EQ(runCommand({"install"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(mcpFile()));
    EXPECT_EQ(slurp(work.file("shared.json")), golden("production.json"));
    EXPECT_EQ(permissionBits(work.file("shared.json")), 0600u);
    // Nothing but the two names is left behind (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 2);
}

TEST_F(InstallTest, SymlinkToMissingFile) {
    fs::create_directory(work.file("conf"));
    SYMLINK_OR_SKIP("conf/mcp.json", mcpFile());
    ASSERT_EQ(runCommand({"install"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(mcpFile()));
    EXPECT_EQ(slurp(work.file("conf/mcp.json")), golden("production.json"));

    // A link into a directory that does not exist cannot be written; the error names the file.
    fs::remove(mcpFile());
    fs::create_symlink("missing/mcp.json", mcpFile());
    RunResult r = runCommand({"install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: open .mcp.json: " + thisSystem.notFound + "\n");
    EXPECT_TRUE(fs::is_symlink(mcpFile()));
}

// ---- aspireResolve ----------------------------------------------------------

TEST_F(InstallTest, AspireNotOnPath) {
    auto res = aspireResolve(Context::background(), "video");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message,
              "`aspire describe video` failed \u2014 is the AppHost running (`aspire run`)? "
              "exec: \"aspire\": executable file not found in " + thisSystem.pathVariable);
}

TEST_F(InstallTest, AspireResolveOutputs) {
    struct Case {
        std::string name, out;
        int status;
        std::string endpoint, issuer, err;  // err set: the expected error (a prefix for parse errors)
    } cases[] = {
        {"exit status", "{\"resources\": []}", 3, "", "",
         "`aspire describe video` failed \u2014 is the AppHost running (`aspire run`)? exit status 3"},
        {"banner then JSON", "Aspire CLI banner line\nanother line\n" + withoutIssuer, 0, "http://localhost:5000", "", ""},
        {"banner holding a brace", "log {level} ready\n" + withoutIssuer, 0, "", "", "parse `aspire describe` JSON: "},
        {"text after the JSON", withoutIssuer + "\ndone.\n", 0, "", "", "parse `aspire describe` JSON: "},
        {"not JSON", "no AppHost here\n", 0, "", "", "parse `aspire describe` JSON: "},
        {"empty output", "", 0, "", "", "parse `aspire describe` JSON: "},
        {"resources not an array", R"({"resources": {}})", 0, "", "", "parse `aspire describe` JSON: "},
        {"urls not an array", R"({"resources": [{"urls": "http://a"}]})", 0, "", "", "parse `aspire describe` JSON: "},
        {"url not a string", R"({"resources": [{"urls": [{"url": 5}]}]})", 0, "", "", "parse `aspire describe` JSON: "},
        {"environment not an object", R"({"resources": [{"urls": [{"url": "http://a"}], "environment": "x"}]})", 0, "", "",
         "parse `aspire describe` JSON: "},
        {"empty resources", R"({"resources": []})", 0, "", "", "resource \"video\" not found in the running AppHost"},
        {"no resources key", R"({"other": 1})", 0, "", "", "resource \"video\" not found in the running AppHost"},
        {"public base URL wins",
         R"({"resources": [{"urls": [{"url": "http://localhost:5000"}], "environment": {"PUBLIC_BASE_URL": "https://pub.example/"}}]})",
         0, "https://pub.example", "", ""},
        {"public base URL relative",
         R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"PUBLIC_BASE_URL": "/video/"}}]})", 0,
         "http://a", "", ""},
        {"public base URL upper case",
         R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"PUBLIC_BASE_URL": "HTTPS://B"}}]})", 0,
         "http://a", "", ""},
        {"public base URL a number",
         R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"PUBLIC_BASE_URL": 8080}}]})", 0, "http://a",
         "", ""},
        {"tcp URL first",
         R"({"resources": [{"urls": [{"name": "tcp", "url": "tcp://localhost:6379"}, {"name": "http", "url": "http://b/"}, {"url": "https://c"}]}]})",
         0, "http://b", "", ""},
        {"several trailing slashes", R"({"resources": [{"urls": [{"url": "https://a/base///"}]}]})", 0,
         "https://a/base", "", ""},
        {"issuer keeps its slash",
         R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"OIDC_ISSUER": "https://id/realms/dev/"}}]})",
         0, "http://a", "https://id/realms/dev/", ""},
        {"issuer not a string",
         R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"OIDC_ISSUER": {"url": "https://id"}}}]})", 0,
         "http://a", "", ""},
        {"issuer not http", R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"OIDC_ISSUER": "id.local"}}]})",
         0, "http://a", "", ""},
        {"two resources", R"({"resources": [{"urls": [{"url": "http://first"}]}, {"urls": [{"url": "http://second"}], "environment": {"OIDC_ISSUER": "https://id"}}]})",
         0, "http://first", "", ""},
        {"keys in any letter case",
         R"({"RESOURCES": [{"Urls": [{"NAME": "x", "URL": "http://a"}], "Environment": {"OIDC_ISSUER": "https://id"}}]})", 0,
         "http://a", "https://id", ""},
        {"variable names are exact",
         R"({"resources": [{"urls": [{"url": "http://a"}], "environment": {"public_base_url": "http://b", "oidc_issuer": "https://id"}}]})",
         0, "http://a", "", ""},
        {"no http endpoint", R"({"resources": [{"urls": [{"url": "tcp://a"}], "environment": {"PUBLIC_BASE_URL": "ftp://b"}}]})",
         0, "", "", "no endpoint URL found for resource \"video\""},
        {"no urls", R"({"resources": [{"name": "video"}]})", 0, "", "", "no endpoint URL found for resource \"video\""},
    };
    for (const auto& c : cases) {
        fakeAspire(c.out, c.status);
        auto res = aspireResolve(Context::background(), "video");
        EXPECT_EQ(aspireArgs(), describeArgs) << c.name;
        if (c.err.empty()) {
            ASSERT_TRUE(res) << c.name << ": " << res.error().message;
            EXPECT_EQ(res->endpoint, c.endpoint) << c.name;
            EXPECT_EQ(res->issuer, c.issuer) << c.name;
        } else if (c.err.ends_with(": ")) {
            ASSERT_FALSE(res) << c.name;
            EXPECT_TRUE(res.error().message.starts_with(c.err)) << c.name << ": " << res.error().message;
            EXPECT_GT(res.error().message.size(), c.err.size()) << c.name;
        } else {
            ASSERT_FALSE(res) << c.name;
            EXPECT_EQ(res.error().message, c.err) << c.name;
        }
    }
}

TEST_F(InstallTest, ResourceNameIsQuotedInMessages) {
    fakeAspire(R"({"resources": []})");
    // A batch file (the Windows fake) takes no quote in an argument; a backslash
    // needs escaping all the same.
    std::string name = thisSystem.windows ? "my \\web" : "my \"web\"";
    std::string quoted = thisSystem.windows ? "\"my \\\\web\"" : "\"my \\\"web\\\"\"";
    auto res = aspireResolve(Context::background(), name);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "resource " + quoted + " not found in the running AppHost");
}

}  // namespace
