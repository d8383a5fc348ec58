// Times `reelbox list` against the local reference service next to curl making the
// same GET: for 100 videos (wall time), and for 20,000 videos (an answer of some
// 8.4 MB: wall time, processor time and peak memory of `list` and `list --json`);
// and the startup of `reelbox version`; then the peak memory of list and show for
// answers of hostile shapes (once each). All runs take turns, so a change in machine
// load hits each alike; the figures are medians.
//
// Usage: bench_list [RUNS]   (reelbox is looked up next to this program)
// With REELBOX_WINE_EXE naming a cross-built reelbox.exe, the 20,000-video runs also
// take it under /usr/lib/wine/wine64 (in WINEPREFIX; keep a `wineserver -p` running).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "refservice.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double wallMs = 0;
    double cpuMs = 0;  // user and system
    double peakMiB = 0;
};

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// Runs argv with standard output on out and error on the null device. It goes
// through /usr/bin/time for its peak memory: a child spawned from this process
// would count this process's memory (the service's videos) as its own.
Run timeRun(const std::vector<std::string>& command, const std::vector<std::string>& env, const char* out = "/dev/null") {
    static const std::string peakFile = "/tmp/bench_list-peak-" + std::to_string(getpid());
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    argv.insert(argv.end(), command.begin(), command.end());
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
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", command[0].c_str());
        std::exit(1);
    }
    if (FILE* f = std::fopen(peakFile.c_str(), "r")) {
        long kib = 0;
        if (std::fscanf(f, "%ld", &kib) == 1) r.peakMiB = static_cast<double>(kib) / 1024;
        std::fclose(f);
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Series {
    std::vector<double> wall, cpu, peak;
    void add(const Run& r) {
        wall.push_back(r.wallMs);
        cpu.push_back(r.cpuMs);
        peak.push_back(r.peakMiB);
    }
};

std::string siblingPath(const char* argv0, const std::string& name) {
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

void addVideos(refservice::Service& svc, int count) {
    for (int i = 0; i < count; ++i) {
        svc.addVideo({.Title = fmt::format("Video number {} & friends", i),
                      .Description = fmt::format("Recorded for the list benchmark, take {}", i), .Privacy = "unlisted",
                      .Status = "ready", .Duration = 61.5 + i, .Tags = {"bench", "list"},
                      .Chapters = {{0, "Intro"}, {30, "Main part"}}, .ViewCount = i,
                      .URL = fmt::format("https://videos.example.com/v/{:08x}", i),
                      .CreatedAt = "2026-01-15T09:30:00.123456Z"});
    }
}

std::vector<std::string> serviceEnv(const refservice::Service& svc) {
    return {"REELBOX_TOKEN=bench-token", "REELBOX_SERVER=" + svc.baseURL(), "REELBOX_HOME=/nonexistent"};
}

std::vector<std::string> curlGet(const refservice::Service& svc, bool compressed = false) {
    std::vector<std::string> argv = {"curl", "-sf", "-H", "Authorization: Bearer bench-token", svc.baseURL() + "/api/videos"};
    if (compressed) argv.insert(argv.begin() + 2, "--compressed");
    return argv;
}

// The 100-video answer and the start of the program.
void smallList(const std::string& reelbox, int runs) {
    refservice::Service svc({.tokens = {"bench-token"}});
    if (!svc.start()) std::exit(1);
    addVideos(svc, 100);
    std::vector<double> list, curl, curlCompressed, version, curlVersion, baseline;
    for (int i = 0; i < runs; ++i) {
        list.push_back(timeRun({reelbox, "list", "--json"}, serviceEnv(svc)).wallMs);
        curl.push_back(timeRun(curlGet(svc), {}).wallMs);
        curlCompressed.push_back(timeRun(curlGet(svc, true), {}).wallMs);
        version.push_back(timeRun({reelbox, "version"}, {}).wallMs);
        curlVersion.push_back(timeRun({"curl", "--version"}, {}).wallMs);
        baseline.push_back(timeRun({"true"}, {}).wallMs);
    }
    double l = median(list), c = median(curl), cc = median(curlCompressed);
    std::printf("runs: %d, 100 videos, medians\n", runs);
    std::printf("reelbox list --json         %7.2f ms\n", l);
    std::printf("curl (same GET, compressed) %7.2f ms   ratio %.2f (goal <= 1.2)\n", cc, l / cc);
    std::printf("curl (plain)                %7.2f ms   ratio %.2f\n", c, l / c);
    std::printf("reelbox version             %7.2f ms   (goal < 2 ms)\n", median(version));
    std::printf("curl --version              %7.2f ms\n", median(curlVersion));
    std::printf("true (process start alone)  %7.2f ms\n", median(baseline));
}

// 20,000 videos: list and list --json beside curl, and the Windows build when asked.
void bigList(const std::string& reelbox, int runs) {
    refservice::Service svc({.tokens = {"bench-token"}});
    if (!svc.start()) std::exit(1);
    addVideos(svc, 20000);
    // Served ready-made, so the figures show the clients rather than the service's encoder.
    const std::string answer = json::compact(json::encode(svc.videos()));
    svc.setResponder([&answer](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        if (r.method != "GET" || r.target != "/api/videos") return std::nullopt;
        return refservice::Reply{.body = answer};
    });
    double answerMiB = static_cast<double>(answer.size()) / (1 << 20);

    std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"curl (same GET)", curlGet(svc)},
        {"reelbox list", {reelbox, "list"}},
        {"reelbox list --json", {reelbox, "list", "--json"}},
    };
    if (const char* wineExe = std::getenv("REELBOX_WINE_EXE")) {
        commands.push_back({"reelbox.exe list (Wine)", {"/usr/lib/wine/wine64", wineExe, "list"}});
        commands.push_back({"reelbox.exe list --json (Wine)", {"/usr/lib/wine/wine64", wineExe, "list", "--json"}});
    }
    std::map<std::string, Series> series;
    for (int i = 0; i < runs; ++i) {
        for (const auto& [name, argv] : commands) series[name].add(timeRun(argv, name.starts_with("curl") ? std::vector<std::string>{} : serviceEnv(svc)));
    }
    const Series& curl = series["curl (same GET)"];
    double curlWall = median(curl.wall);
    std::printf("\nruns: %d, 20,000 videos, answer %zu bytes (%.1f MiB), medians\n", runs, answer.size(), answerMiB);
    std::printf("goals: wall <= 2x curl's, processor <= 4x curl's wall, peak <= answer + 16 MiB (%.1f MiB)\n",
                answerMiB + 16);
    std::printf("%-32s %10s %7s %12s %7s %10s\n", "", "wall ms", "x curl", "processor ms", "x curl", "peak MiB");
    for (const auto& [name, argv] : commands) {
        const Series& s = series[name];
        double wall = median(s.wall), cpu = median(s.cpu);
        std::printf("%-32s %10.1f %7.2f %12.1f %7.2f %10.1f\n", name.c_str(), wall, wall / curlWall, cpu, cpu / curlWall,
                    median(s.peak));
    }
}

// Answers of hostile shapes, each served as it is: the peak memory of list and
// list --json beside their output (the bound: output + 16 MiB, the output being
// held until it is complete), and of show, which also holds the one video it
// prints (the bound: answer + output + 16 MiB).
void hostileShapes(const std::string& reelbox) {
    refservice::Service svc({.tokens = {"bench-token"}});
    if (!svc.start()) std::exit(1);
    std::string answer;
    svc.setResponder([&answer](const refservice::RecordedRequest&) -> std::optional<refservice::Reply> {
        return refservice::Reply{.body = answer};
    });
    auto empties = [](size_t bytes) {
        std::string a = "[{}";
        while (a.size() < bytes) a += ",{}";
        return a + "]";
    };
    auto chapters = [](size_t count) {
        std::string a = R"({"id":"a","title":"t","chapters":[)";
        for (size_t i = 0; i < count; ++i) a += fmt::format(R"({}{{"timestamp":{},"title":"c"}})", i ? "," : "", i);
        return a + "]}";
    };
    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> args;
    } cases[] = {
        {"4 MiB of [{},...]", empties(4 << 20), {"list"}},
        {"4 MiB of [{},...]", empties(4 << 20), {"list", "--json"}},
        {"16 MiB of [{},...]", empties(16 << 20), {"list"}},
        {"16 MiB of [{},...]", empties(16 << 20), {"list", "--json"}},
        {"a 60 MB title", R"({"id":"a","title":")" + std::string(60'000'000, 't') + R"("})", {"show", "a"}},
        {"a 60 MB title", R"({"id":"a","title":")" + std::string(60'000'000, 't') + R"("})", {"show", "--json", "a"}},
        {"2,000,000 chapters", chapters(2'000'000), {"show", "a"}},
        {"2,000,000 chapters", chapters(2'000'000), {"show", "--json", "a"}},
    };
    const std::string outFile = "/tmp/bench_list-out-" + std::to_string(getpid());
    std::printf("\nanswers of hostile shapes: peak memory (bound: list output + 16 MiB, show answer + output + 16 MiB)\n");
    std::printf("%-22s %-22s %11s %11s %10s %10s\n", "answer", "command", "answer MiB", "output MiB", "peak MiB", "bound MiB");
    for (const auto& c : cases) {
        answer = c.body;
        std::vector<std::string> argv = {reelbox};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Run r = timeRun(argv, serviceEnv(svc), outFile.c_str());
        struct stat st{};
        stat(outFile.c_str(), &st);
        double answerMiB = static_cast<double>(c.body.size()) / (1 << 20);
        double outMiB = static_cast<double>(st.st_size) / (1 << 20);
        double bound = outMiB + 16 + (c.args[0] == "show" ? answerMiB : 0);
        std::string command;
        for (const auto& a : c.args) command += (command.empty() ? "" : " ") + a;
        std::printf("%-22s %-22s %11.1f %11.1f %10.1f %10.1f%s\n", c.name.c_str(), command.c_str(), answerMiB, outMiB,
                    r.peakMiB, bound, r.peakMiB > bound ? "  OVER" : "");
    }
    std::remove(outFile.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The service copies the 7 MB answer for every request. Kept on the heap, the
    // copies reuse memory rather than fault in fresh pages each time (slow on some
    // virtual machines), so the service's share of every figure stays small and alike.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    std::string reelbox = siblingPath(argv[0], "reelbox");
    smallList(reelbox, runs);
    bigList(reelbox, std::max(runs / 3, 5));
    hostileShapes(reelbox);
    return 0;
}
