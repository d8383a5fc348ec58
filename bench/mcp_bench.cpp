// Figures for `reelbox mcp`: idle memory, the latency of sequential list calls,
// how eight list calls overlap when the service takes 200 ms over each answer, how
// long one line at the 1 MiB message limit holding one wide object takes, and the
// peak memory of a list call for answers of several shapes.
//
//   mcp_bench [PATH_TO_REELBOX]    (default: the reelbox next to this program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json.hpp"
#include "platform.hpp"
#include "refservice.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double cpuMsSince(std::clock_t t) { return 1000.0 * static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC; }

// A `reelbox mcp` child with its standard input and output on pipes.
class Server {
public:
    Server(const std::string& bin, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {bin, "mcp"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> fullEnv = env;
        for (char** e = environ; *e; ++e) fullEnv.emplace_back(*e);
        for (auto& e : fullEnv) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start " + bin);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toServer_ = in[1];
        fromServer_ = out[0];
    }

    ~Server() {
        close(toServer_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(fromServer_);
    }

    void send(const std::string& line) {
        std::string data = line + "\n";
        if (write(toServer_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) throw std::runtime_error("write");
    }

    std::string readLine() {
        for (;;) {
            if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = read(fromServer_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("server closed its output");
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Resident set size in KiB, from /proc: now (VmRSS) or at its peak (VmHWM).
    long rssKiB(std::string_view which = "VmRSS:") const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(which)) return std::stol(line.substr(which.size()));
        return -1;
    }

private:
    pid_t pid_ = -1;
    int toServer_ = -1, fromServer_ = -1;
    std::string buf_;
};

std::string listCall(int id) {
    return json::compact({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                          {"params", {{"name", "list"}, {"arguments", json::Value::object()}}}});
}

void expectSuccess(const std::string& line) {
    auto v = json::parse(line);
    if (!v || !(*v)["result"].contains("structuredContent")) throw std::runtime_error("unexpected answer: " + line);
}

// A ping whose params are one object of as many short keys as fit in a line of
// just under the 1 MiB bound; keys is set to their number.
std::string widePing(int id, size_t& keys) {
    const size_t limit = (size_t(1) << 20) - 64;
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{)";
    keys = 0;
    for (std::string member; line.size() + (member = fmt::format(R"("k{}":{},)", keys, keys % 10)).size() < limit; ++keys)
        line += member;
    line.back() = '}';
    return line + "}";
}

// The peak memory of a fresh server over one list call, for answers of several
// shapes up to the 64 MiB body limit. The bound: the 32 MiB result cap, plus the
// answer, plus 16 MiB.
void listPeaks(const std::string& bin, const std::string& home) {
    refservice::Service svc(refservice::Options{.tokens = {"bench"}});
    if (!svc.start()) std::exit(1);
    std::string answer;
    svc.setResponder([&](const refservice::RecordedRequest&) -> std::optional<refservice::Reply> {
        return refservice::Reply{.body = answer};
    });
    auto empties = [](size_t bytes) {
        std::string a = "[{}";
        while (a.size() < bytes) a += ",{}";
        return a + "]";
    };
    auto videos = [](size_t count, size_t titleSize) {
        std::vector<Video> list;
        for (size_t i = 0; i < count; ++i)
            list.push_back({.ID = fmt::format("v{}", i), .Title = std::string(titleSize, 't'), .Privacy = "public",
                            .Status = "ready", .Duration = 61.5, .Tags = {"a", "b"}, .Chapters = {{0, "Intro"}},
                            .CreatedAt = "2026-01-15T09:30:00Z"});
        return json::compact(json::encode(list));
    };
    const std::pair<std::string, std::string> cases[] = {
        {"20,000 videos", videos(20000, 40)},
        {"27,000 videos of 1 KiB titles", videos(27000, 1024)},
        {"4 MiB of [{},...]", empties(4 << 20)},
        {"64 MiB of [{},...]", empties((64 << 20) - 16)},
    };
    std::printf("\nlist calls, one fresh server each: peak memory (bound: 32 MiB cap + answer + 16 MiB)\n");
    std::printf("%-32s %11s %-28s %10s %10s\n", "answer", "answer MiB", "result", "peak MiB", "bound MiB");
    for (const auto& [name, body] : cases) {
        answer = body;
        double answerMiB = static_cast<double>(body.size()) / (1 << 20), peakMiB = 0;
        std::string result;
        try {
            Server server(bin, {"REELBOX_SERVER=" + svc.baseURL(), "REELBOX_TOKEN=bench", "REELBOX_HOME=" + home});
            server.send(listCall(1));
            std::string line = server.readLine();
            peakMiB = static_cast<double>(server.rssKiB("VmHWM:")) / 1024;
            result = line.find(R"("isError":true)") != std::string::npos
                         ? "refused"
                         : fmt::format("a {:.1f} MiB line", static_cast<double>(line.size()) / (1 << 20));
        } catch (const std::exception& e) {
            result = std::string("failed: ") + e.what();
        }
        double bound = 32 + answerMiB + 16;
        std::printf("%-32s %11.1f %-28s %10.1f %10.1f%s\n", name.c_str(), answerMiB, result.c_str(), peakMiB, bound,
                    peakMiB > bound ? "  OVER" : "");
    }
}

std::string defaultBinary(const char* argv0) {
    auto self = platform::absPath(argv0);
    return platform::joinPath(platform::dirName(self ? *self : argv0), "reelbox");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string bin = argc > 1 ? argv[1] : defaultBinary(argv[0]);

    refservice::Service svc(refservice::Options{.tokens = {"bench"}});
    if (!svc.start()) return 1;
    for (int i = 0; i < 20; ++i) svc.addVideo({.Title = "video " + std::to_string(i), .Duration = 60.5, .Tags = {"a", "b"}});
    std::atomic<int> delayMs = 0;
    svc.setResponder([&](const refservice::RecordedRequest&) -> std::optional<refservice::Reply> {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        return std::nullopt;
    });

    char home[] = "/tmp/reelbox-bench-XXXXXX";
    if (!mkdtemp(home)) return 1;
    Server server(bin, {"REELBOX_SERVER=" + svc.baseURL(), "REELBOX_TOKEN=bench", std::string("REELBOX_HOME=") + home});
    server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    server.readLine();
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("idle RSS after initialize:        %ld KiB\n", server.rssKiB());

    const int sequential = 100;
    std::vector<double> latencies;
    auto start = Clock::now();
    for (int i = 1; i <= sequential; ++i) {
        auto t = Clock::now();
        server.send(listCall(i));
        expectSuccess(server.readLine());
        latencies.push_back(msSince(t));
    }
    double total = msSince(start);
    std::sort(latencies.begin(), latencies.end());
    std::printf("%d sequential list calls:         %.1f ms total, mean %.2f ms, median %.2f ms, p99 %.2f ms\n", sequential,
                total, total / sequential, latencies[sequential / 2], latencies[sequential * 99 / 100]);

    // Overlapping calls against a slow service: the goal is that n calls take less than
    // 1.5 times as long as one.
    delayMs = 200;
    int nextID = 1000;
    auto timeCalls = [&](int n) {
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) server.send(listCall(nextID++));
        for (int i = 0; i < n; ++i) expectSuccess(server.readLine());
        return msSince(t);
    };
    double one = timeCalls(1);
    std::printf("1 list call, 200 ms service delay:  %.1f ms\n", one);
    for (int n : {8, 32}) {
        double overlapped = timeCalls(n);
        std::printf("%d concurrent list calls:          %.1f ms, %.2fx one call (goal < 1.5x)\n", n, overlapped, overlapped / one);
    }
    std::printf("RSS after the calls:              %ld KiB\n", server.rssKiB());

    size_t keys = 0;
    std::string wide = widePing(2000, keys);
    // Processor time as well: on a busy machine the wall clock says little.
    start = Clock::now();
    std::clock_t cpuStart = std::clock();
    auto parsed = json::parse(wide);
    if (!parsed) throw std::runtime_error("wide line does not parse: " + parsed.error().message);
    double parseMs = msSince(start);
    double parseCPUms = cpuMsSince(cpuStart);
    cpuStart = std::clock();
    parsed = json::Value();
    double freeCPUms = cpuMsSince(cpuStart);
    start = Clock::now();
    server.send(wide);
    std::string pong = server.readLine();
    if (auto v = json::parse(pong); !v || !v->contains("result")) throw std::runtime_error("unexpected answer: " + pong);
    std::printf("one %.1f MiB line, one object of %zu keys: parsed in-process in %.0f ms (%.0f ms of processor time, "
                "goal well under 1000; freeing the value %.0f ms more), answered in %.0f ms\n",
                static_cast<double>(wide.size()) / (1 << 20), keys, parseMs, parseCPUms, freeCPUms, msSince(start));
    listPeaks(bin, home);
    std::filesystem::remove_all(home);
    return 0;
}
