// POSIX only: the built program in configuration folders as users have them: a
// read-only home, a folder that takes no new files, a full file system, a lock file
// of another owner. Each run gets a mount namespace of its own (so that no mount
// outlives it) and runs as the folder's owner "nobody" where permission bits must
// count: CI runs as root, which they do not stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/exec_posix.hpp"
#include "support/fake_oidc.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) { return platform::readFile(path).value_or(""); }

constexpr uid_t nobody = 65534;

// How a run sees the folder that holds its configuration folder: shell commands that
// make it so, run as root in the run's mount namespace with that folder in $H, and
// whether the program then runs as "nobody".
struct Home {
    std::string prepare;
    bool asNobody = false;
};

const Home readOnly{R"(mount -o bind,ro "$H" "$H")"};
const Home full{R"(rm -rf "$T/seed"; cp -a "$H" "$T/seed"; mount -t tmpfs -o size=64k,mode=0700 tmpfs "$H"; cp -a "$T/seed/." "$H";
                   cat /dev/zero >"$H/filler" 2>/dev/null || true)"};
// Mode 0500: no new file can be made in it, and cred.json can still be written.
const Home noNewFiles{R"(chown -R nobody "$H"; chmod 0500 "$H")", true};

struct HomeRun {
    int status = -1;
    std::string out, err;
    std::string credAfter;  // cred.json once the run has ended, as the run saw it
};

// Why runs in such homes cannot happen here, or "".
std::string homesUnavailable() {
    if (::geteuid() != 0) return "needs root, for a mount namespace and to run as another user";
    pid_t child = ::fork();
    if (child == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "no mount namespace allowed here";
    return "";
}

#define SKIP_WITHOUT_HOMES()                                                   \
    if (std::string why = homesUnavailable(); !why.empty()) GTEST_SKIP() << why

class Homes : public ::testing::Test {
protected:
    Homes() {
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(home);
    }

    // Runs the program with args in a home like that, input on its standard input.
    HomeRun run(const Home& how, const std::vector<std::string>& args, const std::string& input = "") {
        std::string script = tmp.file("run.sh");
        std::ofstream(script) << "H=\"$T/home\"\n"
                              << "if ! (set -e; " << how.prepare << "\n); then exit 124; fi\n"
                              << (how.asNobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "")
                              << "\"$REELBOX\" \"$@\" <\"$T/in\" >\"$T/out\" 2>\"$T/err\"\n"
                              << "status=$?\n"
                              << "cat \"$REELBOX_HOME/cred.json\" >\"$T/cred.after\" 2>/dev/null\n"
                              << "exit $status\n";
        std::ofstream(tmp.file("in")) << input;
        std::vector<std::string> overrides{std::string("REELBOX=") + REELBOX_BIN, "T=" + tmp.path()};
        for (const auto& [name, value] : env) overrides.push_back(name + "=" + value);
        std::vector<std::string> shArgs{"sh", script};
        shArgs.insert(shArgs.end(), args.begin(), args.end());
        // The service and the provider run threads: the child only execs.
        ExecStrings argv(std::move(shArgs)), envp = environWith(overrides);
        pid_t child = ::fork();
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(125);
            ::execve("/bin/sh", argv.get(), envp.get());
            _exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        HomeRun r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_NE(r.status, 124) << "the home could not be prepared";
        r.out = slurp(tmp.file("out"));
        r.err = slurp(tmp.file("err"));
        r.credAfter = slurp(tmp.file("cred.after"));
        fs::remove(tmp.file("cred.after"));
        return r;
    }

    std::string credFile() const { return home + "/cred.json"; }
    std::string lockFile() const { return home + "/lock"; }

    TempDir tmp;
    std::string home = tmp.file("home");
    FakeOIDC idp;
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    std::vector<std::pair<std::string, std::string>> env{
        {"REELBOX_HOME", home}, {"HOME", tmp.path()}, {"REELBOX_TOKEN", ""}, {"REELBOX_SERVER", ""},
        {"REELBOX_ISSUER", ""}, {"REELBOX_CLIENT_ID", ""}, {"USE_ASPIRE", ""}};
};

std::string warning(const std::string& file, const std::string& cause) {
    return "warning: could not save the renewed login to " + file + ": " + cause +
           "; the next command will need `reelbox login`\n";
}

// A renewed login that cannot be saved is said, once, on the error stream, and the
// command still succeeds. Where only new files are refused, it is rewritten in
// place and the next command goes on with it.
TEST_F(Homes, RotatedLoginInAFolderThatRefusesWrites) {
    SKIP_WITHOUT_HOMES();
    ASSERT_TRUE(svc.start());
    idp.setRotate(true);  // every refresh hands out a new token and refuses the old one
    struct Case {
        std::string name;
        Home home;
        bool lockFile;   // present before the run
        bool credWritable;
        std::string cause;  // of the warning; "" when the login is saved
        bool lockReadOnly = false;
    } cases[] = {
        {"read-only file system", readOnly, false, true, "open {}: read-only file system"},
        {"read-only file system, lock file there", readOnly, true, true, "open {}: read-only file system"},
        {"full file system", full, true, true, "write {}: no space left on device"},
        {"no new files", noNewFiles, false, true, ""},
        {"no new files, lock file there", noNewFiles, true, true, ""},
        {"no new files, read-only lock file there", noNewFiles, true, true, "", true},
        {"no new files, cred.json read-only", noNewFiles, false, false, "open {}: permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        Cred saved = writeCredFor(idp, home, svc.baseURL(), "rt-" + c.name);  // not refused yet
        if (!c.credWritable) fs::permissions(credFile(), fs::perms::owner_read);
        if (c.lockFile) std::ofstream(lockFile()).put('\0');
        if (c.lockReadOnly) fs::permissions(lockFile(), fs::perms::owner_read);
        const std::string before = slurp(credFile());
        for (int round = 1; round <= 2; ++round) {
            HomeRun r = run(c.home, {"list"});
            ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
            EXPECT_EQ(r.out, "No videos. Upload one with: reelbox upload <file>\n");
            if (!c.cause.empty()) {
                EXPECT_EQ(r.err, warning(credFile(), fmt::format(fmt::runtime(c.cause), credFile())));
                EXPECT_EQ(r.credAfter, before) << "the saved login changed";
                break;  // the provider has refused the saved token since
            }
            EXPECT_EQ(r.err, "");
            saved.RefreshToken = idp.lastRefreshToken();
            EXPECT_EQ(r.credAfter, json::indented(json::encode(saved))) << "round " << round;
        }
    }
}

// No lock is needed where nothing can be written, but a lock that cannot be had for
// another reason stops the command: a lock file of another owner, or a read-only one
// in a folder that still takes writes.
TEST_F(Homes, ALockFileThatCannotBeOpenedInAWritableFolderIsAnError) {
    SKIP_WITHOUT_HOMES();
    ASSERT_TRUE(svc.start());
    struct Case {
        std::string name;
        Home home;
    } cases[] = {
        {"of another owner", {R"(chown nobody "$H" "$H/cred.json")", true}},  // the lock file stays root's
        {"read-only, ours", {R"(chown nobody "$H" "$H/cred.json" "$H/lock"; chmod 0400 "$H/lock")", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        writeCredFor(idp, home, svc.baseURL());
        std::ofstream(lockFile()).put('\0');
        fs::permissions(lockFile(), fs::perms::owner_read | fs::perms::owner_write);
        size_t tokenRequests = idp.tokenRequests().size();
        HomeRun r = run(c.home, {"list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: open " + lockFile() + ": permission denied\n");
        EXPECT_EQ(idp.tokenRequests().size(), tokenRequests) << "refreshed without the lock";
    }
}

// A CI job with a machine token and a read-only home: uploads work, their state
// file cannot be kept, as when it cannot be saved for any other reason.
TEST_F(Homes, MachineTokenWithAReadOnlyHome) {
    SKIP_WITHOUT_HOMES();
    ASSERT_TRUE(svc.start());
    std::ofstream(tmp.file("clip.mp4"), std::ios::binary) << std::string(1000, 'v');
    env.push_back({"REELBOX_TOKEN", "machine-token"});
    env.push_back({"REELBOX_SERVER", svc.baseURL()});
    struct Case {
        std::string name, configDir;
    } cases[] = {
        {"the folder there", home},
        {"the folder missing", home + "/never-made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.push_back({"REELBOX_HOME", c.configDir});
        HomeRun list = run(readOnly, {"list"});
        EXPECT_EQ(list.status, 0) << list.err;
        HomeRun upload = run(readOnly, {"upload", tmp.file("clip.mp4")});
        EXPECT_EQ(upload.status, 0) << upload.err;
        EXPECT_NE(upload.out.find("created"), std::string::npos) << upload.out;
        env.pop_back();
    }
    EXPECT_EQ(svc.videos().size(), 2u);
    EXPECT_FALSE(fs::exists(home + "/uploads"));
}

// An MCP server warns on its own error stream; its answers stay on the output.
TEST_F(Homes, MCPServerWarnsOnItsErrorStream) {
    SKIP_WITHOUT_HOMES();
    ASSERT_TRUE(svc.start());
    idp.setRotate(true);
    writeCredFor(idp, home, svc.baseURL());
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list","arguments":{}}})"
        "\n";
    // The input stays open until the call has been answered (for 10 s at most).
    Home readOnlyServed{readOnly.prepare + R"(; mv "$T/in" "$T/in.text"; mkfifo "$T/in"
        (cat "$T/in.text"; for i in $(seq 200); do grep -q '"id":2' "$T/out" && break; sleep 0.05; done) >"$T/in" &)"};
    HomeRun r = run(readOnlyServed, {"mcp"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warning(credFile(), "open " + credFile() + ": read-only file system"));
    EXPECT_NE(r.out.find(R"("id":2,"result")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

}  // namespace
