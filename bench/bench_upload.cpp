// Uploads a 64 MiB and a 1 GiB file to the standalone reference service on loopback
// with reelbox, and the same files with `curl -T` to the service's plain PUT sink,
// and prints both throughputs, their ratio and reelbox's peak resident memory.
// Usage: bench_upload [DIR]  (reelbox and refservice are found beside this program;
// DIR holds the files, default a temporary directory)
// With REELBOX_WINE_EXE naming a cross-built reelbox.exe, it then uploads 512 MiB with
// the Linux build and with reelbox.exe under /usr/lib/wine/wine64 (in WINEPREFIX; keep
// a `wineserver -p` running) and prints their throughputs, ratio and peak memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunStats {
    double seconds = 0;
    long maxRSSKiB = 0;
    int status = -1;
};

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : extraEnv) envStore.push_back(e);
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        std::perror(args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

RunStats timed(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int devnull = open("/dev/null", O_WRONLY);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(argv, devnull, env);
    RunStats s;
    rusage usage{};
    wait4(pid, &s.status, 0, &usage);
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.maxRSSKiB = usage.ru_maxrss;
    close(devnull);
    return s;
}

void writeFile(const std::string& path, int64_t size) {
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 88172645463325252ull;
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int64_t left = size; left > 0;) {
        for (auto& w : block) x ^= x << 13, x ^= x >> 7, x ^= x << 17, w = x;
        size_t n = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
        std::fwrite(block.data(), 1, n, f);
        left -= static_cast<int64_t>(n);
    }
    std::fclose(f);
}

// Starts the service and returns its pid and base URL.
std::pair<pid_t, std::string> startService(const std::string& bin, const std::string& dataDir) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = spawn({bin, "--token", "bench", "--data-dir", dataDir}, fds[1]);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
        std::fprintf(stderr, "refservice did not start: %s\n", line.c_str());
        std::exit(1);
    }
    return {pid, line.substr(prefix.size())};
}

void clearData(const std::string& dataDir) {
    for (const auto& e : fs::directory_iterator(dataDir)) fs::remove(e.path());
}

// Best of three uploads of file by each client, alternating so both see the same load.
std::pair<RunStats, RunStats> bestOfThree(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                          const std::vector<std::string>& env, const std::string& dataDir) {
    RunStats best[2];
    best[0].seconds = best[1].seconds = 1e9;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            RunStats r = timed(i == 0 ? first : second, env);
            clearData(dataDir);
            if (r.status != 0) {
                std::fprintf(stderr, "a run of %s failed (%d)\n", (i == 0 ? first : second)[0].c_str(), r.status);
                std::exit(1);
            }
            best[i].seconds = std::min(best[i].seconds, r.seconds);
            best[i].maxRSSKiB = std::max(best[i].maxRSSKiB, r.maxRSSKiB);
        }
    }
    return {best[0], best[1]};
}

void compareWithWine(const std::string& reelbox, const std::string& wineExe, const fs::path& dir,
                     const std::vector<std::string>& env) {
    constexpr int64_t mib = 512;
    std::string file = (dir / "bench-wine.bin").string();
    writeFile(file, mib << 20);
    auto [native, wine] = bestOfThree({reelbox, "upload", "--json", file},
                                     {"/usr/lib/wine/wine64", wineExe, "upload", "--json", file}, env,
                                     (dir / "data").string());
    double linuxRate = static_cast<double>(mib) / native.seconds, wineRate = static_cast<double>(mib) / wine.seconds;
    std::printf("\n%-8s %14s %14s %7s %12s %12s\n", "size", "linux MiB/s", "wine MiB/s", "ratio", "linux peak", "wine peak");
    std::printf("%-8s %14.1f %14.1f %6.2fx %8.1f MiB %8.1f MiB\n", "512 MiB", linuxRate, wineRate, wineRate / linuxRate,
                static_cast<double>(native.maxRSSKiB) / 1024, static_cast<double>(wine.maxRSSKiB) / 1024);
    fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path self = fs::canonical("/proc/self/exe").parent_path();
    std::string reelbox = (self / "reelbox").string(), refservice = (self / "refservice").string();
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("bench-upload-" + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    auto [svc, url] = startService(refservice, (dir / "data").string());
    std::vector<std::string> env = {"REELBOX_TOKEN=bench", "REELBOX_SERVER=" + url, "REELBOX_HOME=" + (dir / "home").string()};

    std::printf("%-8s %14s %14s %7s %16s\n", "size", "reelbox MiB/s", "curl MiB/s", "ratio", "reelbox peak RSS");
    for (int64_t mib : {64, 1024}) {
        std::string file = (dir / ("bench-" + std::to_string(mib) + ".bin")).string();
        writeFile(file, mib << 20);
        auto [bestCurl, bestReelbox] =
            bestOfThree({"/usr/bin/curl", "-sS", "-f", "-T", file, "-o", "/dev/null", url + "/bench/sink"},
                        {reelbox, "upload", "--json", file}, env, (dir / "data").string());
        double reelboxRate = static_cast<double>(mib) / bestReelbox.seconds;
        double curlRate = static_cast<double>(mib) / bestCurl.seconds;
        std::printf("%-8s %14.1f %14.1f %6.2fx %13.1f MiB\n", (std::to_string(mib) + " MiB").c_str(), reelboxRate, curlRate,
                    reelboxRate / curlRate, static_cast<double>(bestReelbox.maxRSSKiB) / 1024);
        std::fflush(stdout);
        fs::remove(file);
    }
    if (const char* wineExe = std::getenv("REELBOX_WINE_EXE")) compareWithWine(reelbox, wineExe, dir, env);
    kill(svc, SIGTERM);
    waitpid(svc, nullptr, 0);
    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
