// Every command against a service that answers badly: the run ends with one clear
// error line (or, for commands that never read the answer, success), never with a
// crash, and never waits past the per-request limit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "hostile_server.hpp"
#include "json.hpp"
#include "mcp.hpp"
#include "support/mcp_session.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"

extern char** environ;

namespace {

using namespace std::chrono;

struct Outcome {
    int status = -1;     // exit status, or -signal
    std::string err;
    seconds elapsed{0};
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the binary with its streams in files (not pipes: a child would otherwise
// inherit its siblings' pipe ends and keep them open), stdin from the null device.
Outcome runReelbox(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outDir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (outDir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (outDir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        if (!kv.starts_with("REELBOX_")) envStrings.push_back(kv);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> argv{const_cast<char*>(REELBOX_BIN)}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& kv : envStrings) envp.push_back(kv.data());
    envp.push_back(nullptr);

    auto start = steady_clock::now();
    pid_t pid;
    Outcome o;
    if (posix_spawn(&pid, REELBOX_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) return o;
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.elapsed = duration_cast<seconds>(steady_clock::now() - start);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    o.err = slurp(outDir + "/err");
    return o;
}

struct Command {
    std::string name;
    std::vector<std::string> args;
    bool ownerLogin = false;     // a token command: needs the saved login, not a machine token
    bool ignoresAnswer = false;  // a 2xx is success without reading the body
};

// The response to request id, waiting up to limit for the server to write it.
json::Value awaitResponse(MCPSession& session, int id, seconds limit) {
    for (size_t i = 0;; ++i) {
        std::string line = session.out.line(i, limit);
        if (line.empty()) return nullptr;
        auto v = json::parse(line);
        if (v && v->is_object() && v->value("id", json::Value()) == id) return *v;
    }
}

const char* hostilityName(Hostility h) {
    switch (h) {
        case Hostility::NotJSON: return "not JSON";
        case Hostility::Truncated: return "truncated";
        case Hostility::Huge: return "100 MiB body";
        case Hostility::Trickle: return "trickle";
        case Hostility::ResetMidBody: return "reset mid-body";
        case Hostility::WrongLength: return "wrong Content-Length";
        case Hostility::RedirectLoop: return "redirect loop";
    }
    return "?";
}

class HostileAnswers : public ::testing::TestWithParam<Hostility> {};

TEST_P(HostileAnswers, EveryCommandFailsClearlyInTime) {
    TempDir tmp;
    std::ofstream(tmp.file("clip.mp4")) << std::string(100000, 'v');
    std::ofstream(tmp.file("chapters.json")) << R"([{"timestamp":0,"title":"Intro"}])";
    HostileServer server(GetParam());
    FakeOIDC idp;
    writeCredFor(idp, tmp.file("home"), server.baseURL());

    const std::vector<Command> commands = {
        {"list", {"list"}},
        {"show", {"show", "v1"}},
        {"edit", {"edit", "--title", "new", "v1"}},
        {"chapters-add", {"chapters", "--add", "1:00=Part", "v1"}},
        {"chapters-set", {"chapters", "--set", tmp.file("chapters.json"), "v1"}},
        {"rm", {"rm", "--force", "v1"}, false, true},
        {"upload", {"upload", tmp.file("clip.mp4")}},
        {"token-mint", {"token", "mint", "--label", "ci"}, true},
        {"token-list", {"token", "list"}, true},
        {"token-revoke", {"token", "revoke", "t1"}, true, true},
    };
    // Set before the runs start: they copy the environment while they spawn.
    ScopedEnv homeEnv{"REELBOX_HOME", tmp.file("home").c_str()};
    ScopedEnv serverEnv{"REELBOX_SERVER", server.baseURL().c_str()};
    ScopedEnv tokenEnv{"REELBOX_TOKEN", "soak"};
    std::vector<std::future<Outcome>> runs;
    for (const auto& c : commands) {
        std::string dir = tmp.file(c.name);
        std::filesystem::create_directories(dir);
        std::vector<std::string> env = {"REELBOX_HOME=" + tmp.file("home"), "REELBOX_SERVER=" + server.baseURL()};
        if (!c.ownerLogin) env.push_back("REELBOX_TOKEN=soak");
        runs.push_back(std::async(std::launch::async, runReelbox, c.args, env, dir));
    }
    // The per-request limit is 30 seconds; startup, the sign-in refresh and a loaded
    // machine get the rest.
    constexpr seconds limit{45};

    // The MCP server, in-process beside the commands: each call ends as a tool error.
    {
        SCOPED_TRACE(std::string("mcp against ") + hostilityName(GetParam()));
        MCPSession session(newMCPServer());
        auto start = steady_clock::now();
        session.send(toolCall(1, "list", json::Value::object()));
        session.send(toolCall(2, "show", {{"id", "v1"}}));
        for (int id : {1, 2}) {
            json::Value resp = awaitResponse(session, id, limit);
            EXPECT_TRUE(resp.is_object() && resp["result"].value("isError", false)) << resp.dump();
        }
        EXPECT_LT(steady_clock::now() - start, limit);
        EXPECT_TRUE(session.close());
    }
    for (size_t i = 0; i < commands.size(); ++i) {
        const Command& c = commands[i];
        Outcome o = runs[i].get();
        SCOPED_TRACE(c.name + " against " + hostilityName(GetParam()));
        EXPECT_LT(o.elapsed, limit);
        EXPECT_LT(o.err.size(), 4096u) << o.err.substr(0, 300);
        if (o.status == 0 && c.ignoresAnswer && GetParam() != Hostility::RedirectLoop) continue;
        EXPECT_EQ(o.status, 1) << o.err.substr(0, 300);
        std::string lastLine = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
        EXPECT_TRUE(lastLine.starts_with("error: ")) << o.err.substr(0, 300);
    }
}

INSTANTIATE_TEST_SUITE_P(Soak, HostileAnswers,
                         ::testing::Values(Hostility::NotJSON, Hostility::Truncated, Hostility::Huge, Hostility::Trickle,
                                           Hostility::ResetMidBody, Hostility::WrongLength, Hostility::RedirectLoop),
                         [](const auto& testInfo) {
                             std::string name = hostilityName(testInfo.param);
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
