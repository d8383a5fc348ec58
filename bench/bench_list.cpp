// Times `reelbox list --json` against the local reference service next to curl
// making the same GET, and the startup of `reelbox version`.
//
// Usage: bench_list [RUNS]   (reelbox is looked up next to this program)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "refservice.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with standard output and error on the null device; returns the wall time in ms.
double timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings(env);
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0]);
        std::exit(1);
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string siblingPath(const char* argv0, const std::string& name) {
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    std::string reelbox = siblingPath(argv[0], "reelbox");

    refservice::Service svc({.tokens = {"bench-token"}});
    if (!svc.start()) return 1;
    for (int i = 0; i < 100; ++i) {
        svc.addVideo({.Title = fmt::format("Video number {} & friends", i), .Privacy = "unlisted", .Status = "ready",
                      .Duration = 61.5 + i, .Tags = {"bench", "list"}, .ViewCount = i});
    }
    std::string url = svc.baseURL() + "/api/videos";
    std::vector<std::string> env = {"REELBOX_TOKEN=bench-token", "REELBOX_SERVER=" + svc.baseURL(), "REELBOX_HOME=/nonexistent"};

    // The three commands take turns, so a change in machine load hits each alike.
    std::vector<double> list, curl, curlCompressed, version, curlVersion, baseline;
    for (int i = 0; i < runs; ++i) {
        list.push_back(timeRun({reelbox, "list", "--json"}, env));
        curl.push_back(timeRun({"curl", "-sf", "-H", "Authorization: Bearer bench-token", url}, {}));
        curlCompressed.push_back(timeRun({"curl", "-sf", "--compressed", "-H", "Authorization: Bearer bench-token", url}, {}));
        version.push_back(timeRun({reelbox, "version"}, {}));
        curlVersion.push_back(timeRun({"curl", "--version"}, {}));
        baseline.push_back(timeRun({"true"}, {}));
    }
    double l = median(list), c = median(curl), cc = median(curlCompressed);
    std::printf("runs: %d, 100 videos, medians\n", runs);
    std::printf("reelbox list --json         %7.2f ms\n", l);
    std::printf("curl (same GET, compressed) %7.2f ms   ratio %.2f (goal <= 1.2)\n", cc, l / cc);
    std::printf("curl (plain)                %7.2f ms   ratio %.2f\n", c, l / c);
    std::printf("reelbox version             %7.2f ms   (goal < 2 ms)\n", median(version));
    std::printf("curl --version              %7.2f ms\n", median(curlVersion));
    std::printf("true (process start alone)  %7.2f ms\n", median(baseline));
    return 0;
}
