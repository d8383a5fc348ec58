// Upload soak: random, seeded schedules of `reelbox upload` runs and MCP upload calls
// over several files at once, against two reference services that share one
// configuration folder, with a saved login at a slow identity provider that rotates
// refresh tokens, machine tokens, random SIGKILLs, injected service faults, files
// changed during their upload and saved sessions the service refuses for good.
// After each schedule the invariants below are checked; any breach is reported with
// the seed that makes the schedule again.
//
//   upload_soak [--seconds N] [--seed S] [--schedules N] [--run-bound SECONDS] [--keep]
//
// --keep copies the folder of a schedule that broke an invariant (files, state,
// each run's output and runs/log.txt) beside it, as .../reelbox-test-XXXXXX-kept.
//
// Runs of one file version to one service and account are started together in
// waves; a wave's completion is held until each of its runs has reached the
// upload's lock (a run holds the lock file open from then on), which is what
// "started together" means here. A wave that ended without a success is followed by
// another; the last ones run without faults or kills and must succeed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include <fmt/ranges.h>

#include "children.hpp"
#include "leftovers.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "http.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "timeutil.hpp"
#include "support/capture.hpp"
#include "support/fake_oidc.hpp"

namespace {

using namespace soak;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1024 * 1024;
constexpr int regularWaves = 4;  // waves with faults and kills before the clean ones
constexpr int cleanWaves = 3;    // clean waves allowed when a login was lost meanwhile
constexpr milliseconds gateLimit{5000};
constexpr milliseconds mcpSettle{300};  // an MCP call reaches its lock well within this
const char* const innerHeader = "x-soak-inner";

struct Options {
    double seconds = 150;
    uint64_t seed = 0;
    bool seedGiven = false;
    int maxSchedules = 0;
    milliseconds runBound{120'000};
    bool keep = false;
};

// Where a run uploads to and as whom.
struct Target {
    int service;
    bool machineToken;
    const char* name;
};
constexpr Target targets[] = {{0, false, "s1/login"}, {0, true, "s1/token"}, {1, false, "s2/login"}, {1, true, "s2/token"}};
constexpr int targetCount = 4;
const char* const machineTokens[] = {"mt-soak-one", "mt-soak-two"};

// Runs name their videos by campaign: file, target and the file version they were started on.
std::string titleOf(int file, int target, int version) { return fmt::format("f{}-t{}-v{}", file, target, version); }

struct Campaign {
    int file, target, version;
};

std::optional<Campaign> parseTitle(const std::string& title) {
    static const std::regex pattern("f([0-9]+)-t([0-9])-v([0-9]+)");
    std::smatch m;
    if (!std::regex_match(title, m, pattern)) return std::nullopt;
    int target = std::stoi(m[2]);
    if (target >= targetCount) return std::nullopt;
    return Campaign{std::stoi(m[1]), target, std::stoi(m[3])};
}

// The text that keys an upload: how the program names one version of one file.
std::string uploadKeyOf(const std::string& path, int64_t size, int64_t modTimeNs) {
    return crypto::hex(crypto::sha256(fmt::format("{}|{}|{}", path, size, modTimeNs))).substr(0, 16);
}

// The program under test: the build's, or another one named by REELBOX_BIN.
std::string binary() {
    const char* given = std::getenv("REELBOX_BIN");
    return given && *given ? given : REELBOX_BIN;
}

std::string quoteTitle(const std::string& title) { return "\"" + title + "\""; }

std::optional<Cred> loadCredAt(const std::string& home) {
    auto text = platform::readFile(home + "/cred.json");
    if (!text) return std::nullopt;
    auto cred = json::parseAs<Cred>(*text);
    return cred ? std::optional<Cred>(*cred) : std::nullopt;
}

// Findings over all schedules.
struct Findings {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> violations;  // kind → examples
    std::map<std::string, int> breaches;                          // kind → how often
    std::map<std::string, int> failures;                          // error texts of failed runs, numbers blanked
    int schedules = 0, runs = 0, mcpCalls = 0, kills = 0, videos = 0, changes = 0, refusedForGood = 0, relogins = 0;
    int ungated = 0, unseenChange = 0, recordsLeftByKilled = 0, sharedSlot = 0, lostCompletion = 0, writesLeftByKilled = 0;

    void violation(const std::string& kind, const std::string& example) {
        std::lock_guard lock(mu);
        ++breaches[kind];
        auto& list = violations[kind];
        if (list.size() < 8) list.push_back(example);
        else list.back() = fmt::format("(and more; last: {})", example);
    }
    void failed(const std::string& error) {
        static const std::regex numbers("[0-9]+"), folders("/[^ ]*/files/");
        std::string firstLine = std::regex_replace(error.substr(0, error.find('\n')), folders, ".../");
        std::lock_guard lock(mu);
        ++failures[std::regex_replace(firstLine.substr(0, 160), numbers, "N")];
    }
};

enum class Change { append, appendKeepTime, rewriteSameSize, touch, truncate };
const char* const changeNames[] = {"append", "append keeping the time", "rewrite keeping the size", "touch", "truncate"};
enum class Plant { none, legacyFuture, keyedFuture, foreignSession, refusedSession };

struct Version {
    std::string bytes;
    int64_t size = 0;
    int64_t modTimeNs = 0;
    std::string key;
    Clock::time_point from;
    std::optional<Clock::time_point> until;
};

struct Run {
    int file = 0, target = 0, version = 0, wave = 0;
    bool mcp = false, finalWave = false;
    std::unique_ptr<Child> child;  // a command-line run
    std::string outPath, errPath;
    MCPProcess* server = nullptr;  // an MCP call: its server and id
    pid_t serverPid = -1;
    int call = 0;
    Clock::time_point start, end;
    std::optional<Clock::time_point> killAt;
    bool done = false, killed = false, overBound = false, ok = false;
    std::string video, error;
    std::string describe() const {
        return fmt::format("f{} v{} {} wave {} {}", file, version, targets[target].name, wave, mcp ? "mcp" : "cli");
    }
};

struct FilePlan {
    std::vector<int> targets;
    int runsPerWave = 1;
    double mcpShare = 0.3;
    int64_t size = 0;
    std::optional<Change> change;
    int changeWave = 1;
    milliseconds changeDelay{0};
    Plant plant = Plant::none;
    bool fifo = false;
};

struct FileState {
    int index = 0;
    std::string path;
    FilePlan plan;
    std::vector<Version> versions;
    std::vector<std::shared_ptr<Run>> runs;  // every run, in launch order
    std::vector<std::shared_ptr<Run>> wave;  // the current wave's
    int waveVersion = 0;
    bool launching = false;  // the wave's runs are still being started
    std::set<int> faulty;  // targets whose requests may get faults now
    std::set<std::pair<int, int>> ungated;  // (version, target) completed before all its runs were in
    std::set<std::pair<int, int>> unseenChange;  // (version, target) with a run that had not looked when the file changed
    std::map<std::pair<int, int>, std::string> outcome;  // (version, target) → how its campaign ended
    std::map<int, std::unique_ptr<MCPProcess>> mcp;       // by target
    std::map<int, int> mcpStarts;
    std::set<pid_t> killedServers;
};

struct SchedulePlan {
    int chaosPercent = 0;
    milliseconds idpDelay{0};
    milliseconds chunkDelay{0};
    double killChance = 0;
    double mcpKillChance = 0;
    double refuseChance = 0;
    bool refuseLoginOnce = false;
    std::vector<FilePlan> files;
};

class Schedule {
public:
    Schedule(const Options& opts, uint64_t seed, Findings& findings)
        : opts_(opts), seed_(seed), findings_(findings), rng_(seed) {}

    // Plans, runs and checks one schedule; false when a breach was found.
    bool run();
    std::string summary() const { return summary_; }

private:
    SchedulePlan makePlan();
    bool startWorld();
    void runFile(FileState& f);
    void runFifo(FileState& f, std::mt19937_64& rng);
    void writeVersion(FileState& f, std::mt19937_64& rng, std::optional<Change> change);
    void plantRecord(FileState& f, std::mt19937_64& rng);
    MCPProcess& serverFor(FileState& f, int target);
    std::shared_ptr<Run> launch(FileState& f, int target, int wave, bool finalWave, bool mcp, const std::string& path);
    void runWave(FileState& f, std::mt19937_64& rng, int wave, bool finalWave, const std::set<int>& pending,
                 bool changeHere);
    bool pollRun(Run& r);
    void settle(FileState& f, std::mt19937_64& rng, int wave, bool finalWave, std::set<int>& pending);
    bool registered(const std::vector<std::shared_ptr<Run>>& runs, std::optional<int> target);
    void noteUnseen(FileState& f, const std::vector<std::shared_ptr<Run>>& runs);
    void gate(int file, int target);
    std::optional<refservice::Reply> respond(int service, const refservice::RecordedRequest& r);
    std::optional<std::pair<int, int>> campaignOf(int service, const refservice::RecordedRequest& r);
    std::optional<std::string> stateSessionOn(const FileState& f, int version, int target);
    std::optional<std::string> videoOfVersion(int target, const std::string& title, const std::string& bytes);
    void relogin();
    std::vector<std::string> envFor(int target) const;
    void note(int service, const refservice::RecordedRequest& r, const std::string& what);
    void settleLeftovers();
    void check();
    void writeLog();
    void breach(const std::string& kind, const std::string& example);
    void killed(pid_t pid) {
        std::lock_guard lock(mu_);
        killedPids_.insert(pid);
    }
    int roll(int below) {
        std::lock_guard lock(mu_);
        return std::uniform_int_distribution<int>(0, below - 1)(rng_);
    }

    const Options& opts_;
    uint64_t seed_;
    Findings& findings_;
    std::mt19937_64 rng_;  // for the services' fault rolls, under mu_
    SchedulePlan plan_;
    TempDir root_;
    std::string home_, lockPath_;
    std::unique_ptr<FakeOIDC> idp_;
    std::array<std::unique_ptr<refservice::Service>, 2> svc_;
    std::array<std::string, 2> decoy_;  // a video on each service that no run uploads
    std::mutex mu_;
    std::vector<std::unique_ptr<FileState>> files_;
    std::vector<Clock::time_point> loginKills_;  // when a run using the saved login was killed
    std::set<pid_t> killedPids_;                 // every process the soak sent SIGKILL
    std::array<std::map<std::string, int>, 2> refused_;  // upload id → status it is refused with for good
    std::atomic<int> relogins_{0};
    Clock::time_point began_ = Clock::now();
    std::vector<std::string> events_;  // the campaigns' requests as the services saw them, for the log
    bool breached_ = false;
    std::string summary_;
};

void Schedule::breach(const std::string& kind, const std::string& example) {
    {
        std::lock_guard lock(mu_);
        breached_ = true;
    }
    findings_.violation(kind, fmt::format("seed {}: {}", seed_, example));
}

SchedulePlan Schedule::makePlan() {
    std::mt19937_64 rng(seed_);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    SchedulePlan p;
    p.chaosPercent = uniform(0, 12);
    p.idpDelay = milliseconds(chance(0.7) ? uniform(100, 400) : 0);
    p.chunkDelay = milliseconds(uniform(0, 150));
    p.killChance = chance(0.8) ? uniform(10, 40) / 100.0 : 0;
    p.mcpKillChance = chance(0.5) ? 0.15 : 0;
    p.refuseChance = chance(0.5) ? 0.5 : 0;
    p.refuseLoginOnce = chance(0.15);
    int files = uniform(2, 4);
    for (int i = 0; i < files; ++i) {
        FilePlan f;
        if (chance(0.08)) {
            f.fifo = true;
            f.targets = {uniform(0, targetCount - 1)};
            f.mcpShare = 0.5;
            p.files.push_back(f);
            continue;
        }
        int first = uniform(0, targetCount - 1);
        f.targets = {first};
        if (chance(0.3)) {
            // One version to two services or accounts at once, taking turns in its slot.
            int second = (first + uniform(1, targetCount - 1)) % targetCount;
            f.targets.push_back(second);
            f.runsPerWave = uniform(1, 3);
        } else {
            f.runsPerWave = uniform(1, 4);
        }
        f.mcpShare = uniform(0, 10) / 10.0;
        int kind = uniform(0, 9);
        f.size = kind == 0 ? 0 : kind <= 6 ? uniform(1, 300'000) : 8 * MiB + uniform(1, 100'000);
        if (chance(0.3)) {
            f.change = static_cast<Change>(uniform(0, 4));
            f.changeWave = uniform(1, 2);
            f.changeDelay = milliseconds(uniform(0, 800));
        }
        if (chance(0.25)) f.plant = static_cast<Plant>(uniform(1, 4));
        p.files.push_back(f);
    }
    return p;
}

std::vector<std::string> Schedule::envFor(int target) const {
    const Target& t = targets[target];
    std::vector<std::string> env = {"REELBOX_HOME=" + home_, "REELBOX_SERVER=" + svc_[t.service]->baseURL() + "/",
                                    "PATH=/usr/bin:/bin"};
    if (t.machineToken) env.push_back(std::string("REELBOX_TOKEN=") + machineTokens[t.service]);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

bool Schedule::startWorld() {
    home_ = root_.file("home");
    lockPath_ = home_ + "/lock";
    fs::create_directories(root_.file("files"));
    fs::create_directories(root_.file("runs"));
    idp_ = std::make_unique<FakeOIDC>();
    idp_->setRotate(true);
    idp_->setDelay(plan_.idpDelay);
    for (int i = 0; i < 2; ++i) {
        svc_[i] = std::make_unique<refservice::Service>(
            refservice::Options{.dataDir = root_.file("data" + std::to_string(i)), .acceptAnyToken = true});
        if (!svc_[i]->start()) return false;
        decoy_[i] = svc_[i]->addVideo({.Title = "decoy", .Status = "ready"}).ID;
        svc_[i]->setResponder([this, i](const refservice::RecordedRequest& r) { return respond(i, r); });
    }
    writeCredFor(*idp_, home_, svc_[0]->baseURL(), "rt-start");
    return true;
}

// ---- The services' side -------------------------------------------------------

std::optional<std::string> uploadIDIn(const std::string& target) {
    static const std::regex pattern("/api/uploads/([^/?]+).*");
    std::smatch m;
    if (!std::regex_match(target, m, pattern)) return std::nullopt;
    return m[1].str();
}

// The session whose completion a failed run's error names.
std::optional<std::string> completionIn(const std::string& error) {
    static const std::regex pattern("/api/uploads/([^/?]+)/complete");
    std::smatch m;
    if (!std::regex_search(error, m, pattern)) return std::nullopt;
    return m[1].str();
}

std::optional<std::pair<int, int>> Schedule::campaignOf(int service, const refservice::RecordedRequest& r) {
    std::string title;
    if (r.method == "POST" && r.target == "/api/uploads") {
        auto body = json::parse(r.body);
        if (body && body->is_object() && body->contains("title") && (*body)["title"].is_string())
            title = (*body)["title"].get<std::string>();
    } else if (auto id = uploadIDIn(r.target)) {
        if (auto meta = svc_[service]->uploadMeta(*id)) title = meta->Title;
    } else if (r.method == "GET" && r.target.starts_with("/api/videos/")) {
        if (auto v = svc_[service]->video(r.target.substr(12))) title = v->Title;
    }
    auto who = parseTitle(title);
    if (!who || targets[who->target].service != service) return std::nullopt;
    return std::pair{who->file, who->target};
}

// Whether every run of the list (of one target, or all) has reached the upload's lock or ended.
bool Schedule::registered(const std::vector<std::shared_ptr<Run>>& runs, std::optional<int> target) {
    struct Probe {
        bool mcp;
        pid_t pid;
        MCPProcess* server;
        Clock::time_point start;
    };
    std::vector<Probe> probes;
    std::map<MCPProcess*, int> inFlight;
    {
        std::lock_guard lock(mu_);
        for (const auto& r : runs) {
            if (r->done || (target && r->target != *target)) continue;
            probes.push_back({r->mcp, r->mcp ? r->serverPid : r->child->pid(), r->server, r->start});
            if (r->mcp) ++inFlight[r->server];
        }
    }
    for (const auto& p : probes) {
        if (!p.mcp && openCount(p.pid, lockPath_) == 0) return false;
        if (p.mcp && (Clock::now() - p.start < mcpSettle || openCount(p.pid, lockPath_) < inFlight[p.server])) return false;
    }
    return true;
}

void Schedule::gate(int file, int target) {
    auto deadline = Clock::now() + gateLimit;
    for (;;) {
        std::vector<std::shared_ptr<Run>> wave;
        int version;
        bool launching;
        {
            std::lock_guard lock(mu_);
            if (file >= static_cast<int>(files_.size())) return;
            wave = files_[file]->wave;
            version = files_[file]->waveVersion;
            launching = files_[file]->launching;
        }
        if (!launching && registered(wave, target)) return;
        if (Clock::now() >= deadline) {
            std::lock_guard lock(mu_);
            files_[file]->ungated.insert({version, target});
            return;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

std::optional<refservice::Reply> Schedule::respond(int service, const refservice::RecordedRequest& r) {
    using refservice::Reply;
    if (r.hasHeader(innerHeader)) return std::nullopt;
    // Asked again after any wait below: a session may be refused for good meanwhile.
    auto refused = [&]() -> std::optional<Reply> {
        auto id = uploadIDIn(r.target);
        std::lock_guard lock(mu_);
        auto it = id ? refused_[service].find(*id) : refused_[service].end();
        if (it == refused_[service].end()) return std::nullopt;
        return Reply{.status = it->second, .body = "upload session refused", .contentType = "text/plain"};
    };
    if (auto no = refused()) return no;
    auto who = campaignOf(service, r);
    if (!who) return std::nullopt;
    const bool complete = r.method == "POST" && r.target.ends_with("/complete");
    // A resumed session may be complete already, its video reported at once: held
    // alike, so that the wave's other runs are at the lock by then.
    if (complete || (r.method == "GET" && uploadIDIn(r.target))) gate(who->first, who->second);
    if (r.method == "PUT" && plan_.chunkDelay.count() > 0) std::this_thread::sleep_for(plan_.chunkDelay);
    bool faulty;
    {
        std::lock_guard lock(mu_);
        faulty = files_[who->first]->faulty.count(who->second) > 0;
    }
    if (!faulty || roll(100) >= plan_.chaosPercent) {
        note(service, r, "");
        return refused();
    }
    const bool status = r.method == "GET" && uploadIDIn(r.target);
    if (status) {
        static const int transient[] = {500, 502, 503, 429, 408, 401};
        int code = transient[roll(6)];
        note(service, r, fmt::format("answered {}", code));
        return Reply{.status = code, .body = "chaos: try again", .contentType = "text/plain"};
    }
    int kind = roll(complete ? 5 : 3);
    static const char* const kinds[] = {"dropped", "answered 500", "slow", "done, answer dropped", "done, answer late"};
    note(service, r, kinds[kind]);
    switch (kind) {
        case 0: return Reply{.dropConnection = true};
        case 1: return Reply{.status = 500, .body = "chaos: internal error", .contentType = "text/plain"};
        case 2: std::this_thread::sleep_for(milliseconds(200 + roll(1300))); return refused();
        default: {
            if (auto no = refused()) return no;
            // The service completes the session, and the answer is lost or comes late.
            http::Client client(std::chrono::seconds(10));
            http::Request req{.method = "POST", .url = svc_[service]->baseURL() + r.target};
            req.headers = {{"Authorization", r.header("authorization")}, {innerHeader, "1"}};
            auto done = client.send(Context::background(), req);
            if (kind == 3 || !done) return Reply{.dropConnection = true};
            return Reply{.status = static_cast<int>(done->status), .body = done->body, .delay = milliseconds(200 + roll(1000))};
        }
    }
}

void Schedule::note(int service, const refservice::RecordedRequest& r, const std::string& what) {
    auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - began_).count();
    std::lock_guard lock(mu_);
    events_.push_back(fmt::format("{} ms: service {} {} {}{}", ms, service + 1, r.method, r.target, what.empty() ? "" : ": " + what));
}

// ---- Files and runs -----------------------------------------------------------------

std::string randomBytes(std::mt19937_64& rng, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    for (int64_t i = 0; i < n; i += 8) {
        uint64_t x = rng();
        std::memcpy(out.data() + i, &x, static_cast<size_t>(std::min<int64_t>(8, n - i)));
    }
    return out;
}

void setModTime(const std::string& path, int64_t ns) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Writes the first version, or changes the file in place the given way, and records
// the version the file now is.
void Schedule::writeVersion(FileState& f, std::mt19937_64& rng, std::optional<Change> change) {
    std::string bytes;
    if (!change) {
        bytes = randomBytes(rng, f.plan.size);
        std::ofstream(f.path, std::ios::binary | std::ios::trunc) << bytes;
        // Well in the past, so no write of the soak's can leave the time as it was.
        auto now = std::chrono::system_clock::now().time_since_epoch();
        setModTime(f.path, std::chrono::duration_cast<std::chrono::nanoseconds>(now - std::chrono::hours(1)).count() +
                               f.index);
    } else {
        const Version& old = f.versions.back();
        bytes = old.bytes;
        std::fstream out(f.path, std::ios::binary | std::ios::in | std::ios::out);
        switch (*change) {
            case Change::append:
            case Change::appendKeepTime: {
                std::string more = randomBytes(rng, 1 + static_cast<int64_t>(rng() % 5000));
                out.seekp(0, std::ios::end);
                out << more;
                bytes += more;
                break;
            }
            case Change::rewriteSameSize: {
                if (bytes.empty()) bytes = " ";  // nothing to rewrite: grow by one instead
                size_t at = rng() % bytes.size();
                bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
                out.seekp(static_cast<std::streamoff>(at));
                out.put(bytes[at]);
                break;
            }
            case Change::touch: break;
            case Change::truncate: bytes.resize(bytes.size() / 2); break;
        }
        out.close();
        if (*change == Change::truncate) fs::resize_file(f.path, bytes.size());
        if (*change == Change::appendKeepTime) setModTime(f.path, old.modTimeNs);
        if (*change == Change::touch || *change == Change::rewriteSameSize) setModTime(f.path, old.modTimeNs + 1'000'000'007);
    }
    struct stat st{};
    ::stat(f.path.c_str(), &st);
    Version v{.bytes = std::move(bytes), .size = st.st_size,
              .modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
              .from = Clock::now()};
    v.key = uploadKeyOf(f.path, v.size, v.modTimeNs);
    std::lock_guard lock(mu_);
    if (!f.versions.empty()) f.versions.back().until = v.from;
    f.versions.push_back(std::move(v));
}

// A state file for the file's first version that no run should honour: a record of
// a video made "in the future" (a clock that was ahead), one without the server and
// account keys of this version of the program, or a session of another service
// whose id the target service also knows.
void Schedule::plantRecord(FileState& f, std::mt19937_64& rng) {
    const Version& v = f.versions.back();
    int target = f.plan.targets[rng() % f.plan.targets.size()];
    const Target& t = targets[target];
    std::string server = svc_[t.service]->baseURL();
    std::string account = t.machineToken ? crypto::hex(crypto::sha256(machineTokens[t.service]))
                                         : idp_->issuer() + "|user-1";
    json::Value state = {{"uploadId", "planted"}, {"path", f.path}, {"size", v.size}, {"modTime", v.modTimeNs},
                         {"chunkSize", 8 * MiB}, {"totalChunks", (v.size + 8 * MiB - 1) / (8 * MiB)},
                         {"title", "planted"}, {"createdAt", "2026-01-01T00:00:00Z"}};
    auto future = formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
    switch (f.plan.plant) {
        case Plant::none: return;
        case Plant::legacyFuture:
            state["videoId"] = decoy_[t.service];
            state["completedAt"] = future;
            break;
        case Plant::keyedFuture:
            state["videoId"] = decoy_[t.service];
            state["completedAt"] = future;
            state["server"] = server;
            state["account"] = account;
            break;
        case Plant::refusedSession: {
            // This target's own saved session, which the service now refuses for good.
            static const int forGood[] = {404, 410, 403, 400};
            std::string id = "gone-" + std::to_string(f.index);
            state["uploadId"] = id;
            state["server"] = server;
            state["account"] = account;
            std::lock_guard lock(mu_);
            refused_[t.service][id] = forGood[rng() % 4];
            std::lock_guard count(findings_.mu);
            ++findings_.refusedForGood;
            break;
        }
        case Plant::foreignSession: {
            // A complete-able session of someone else's on the target service, named
            // by a state file that says nothing of its server.
            auto client = newClient(server);
            UploadMeta meta{.Title = "decoy-session", .Privacy = "unlisted", .Filename = "other.mp4", .Size = v.size, .ChunkSize = 8 * MiB};
            auto session = client->CreateUpload(Context::background(), "decoy", meta);
            if (!session) return breach("soak setup", "decoy session: " + session.error().message);
            std::string other = randomBytes(rng, v.size);
            for (int64_t i = 0; i < session->TotalChunks; ++i) {
                int64_t off = i * 8 * MiB, len = std::min(8 * MiB, v.size - off);
                ChunkReader reader = [&, off, len](char* buf, size_t n, int64_t at) -> Result<size_t> {
                    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len - at));
                    std::memcpy(buf, other.data() + off + at, want);
                    return want;
                };
                (void)client->UploadChunk(Context::background(), "decoy", session->UploadID, i, len, reader);
            }
            state["uploadId"] = session->UploadID;
            break;
        }
    }
    fs::create_directories(home_ + "/uploads");
    std::ofstream(home_ + "/uploads/" + v.key + ".json") << json::indented(state);
}

// The target's MCP server for this file, started anew when there is none or it died.
MCPProcess& Schedule::serverFor(FileState& f, int target) {
    auto& server = f.mcp[target];
    // One the soak has just killed may not show as gone yet.
    if (!server || server->gone() || f.killedServers.count(server->pid())) {
        server = std::make_unique<MCPProcess>(binary(), envFor(target),
                                              root_.file(fmt::format("runs/f{}-mcp-t{}-{}.err", f.index, target, f.mcpStarts[target]++)));
        if (!server->ready()) breach("mcp server did not start", fmt::format("f{} {}", f.index, targets[target].name));
    }
    return *server;
}

std::shared_ptr<Run> Schedule::launch(FileState& f, int target, int wave, bool finalWave, bool mcp, const std::string& path) {
    auto r = std::make_shared<Run>();
    r->file = f.index;
    r->target = target;
    r->version = static_cast<int>(f.versions.size()) - 1;
    r->wave = wave;
    r->mcp = mcp;
    r->finalWave = finalWave;
    std::string base = root_.file(fmt::format("runs/f{}-{}", f.index, f.runs.size()));
    r->errPath = base + ".err";
    r->outPath = base + ".out";
    std::string title = titleOf(f.index, target, r->version);
    if (mcp) {
        MCPProcess& server = serverFor(f, target);
        r->server = &server;
        r->serverPid = server.pid();
        r->start = Clock::now();
        r->call = server.call("upload", {{"path", path}, {"title", title}});
    } else {
        r->child = std::make_unique<Child>();
        r->start = Clock::now();
        if (!r->child->start({binary(), "upload", "--title", title, path}, envFor(target), -1, r->outPath, r->errPath)) {
            breach("soak setup", "cannot start " + binary());
            r->done = true;
            r->end = r->start;
            r->error = "not started";
        }
    }
    std::lock_guard lock(mu_);
    f.runs.push_back(r);
    f.wave.push_back(r);
    return r;
}

std::string readText(const std::string& path) { return platform::readFile(path).value_or(""); }

// Notes a run's ending once it has one; true when it is over.
bool Schedule::pollRun(Run& r) {
    if (r.done) return true;
    bool over = Clock::now() - r.start > opts_.runBound;
    if (r.mcp) {
        auto answer = r.server->answer(r.call);
        if (!answer && !r.server->gone() && !over) return false;
        if (answer) {
            const json::Value& result = (*answer)["result"];
            if (result.is_object() && !result.value("isError", false) && result.contains("structuredContent")) {
                r.ok = true;
                r.video = result["structuredContent"].value("id", "");
            } else if (result.is_object() && result.contains("content")) {
                r.error = result["content"][0].value("text", "");
            } else {
                r.error = answer->dump();
            }
        } else if (over) {
            r.overBound = true;
            killed(r.serverPid);
            r.server->kill();
        } else {
            r.killed = true;
            if (!r.killAt) breach("run crashed", r.describe() + ": its MCP server went away");
        }
    } else {
        auto ending = r.child->poll();
        if (!ending && !over) return false;
        if (!ending) {
            r.overBound = true;
            killed(r.child->pid());
            ending = r.child->wait(milliseconds(0));
        }
        std::string out = readText(r.outPath), err = readText(r.errPath);
        if (ending->killed) {
            r.killed = true;
            if (!r.killAt && !r.overBound) breach("run crashed", fmt::format("{}: signal {}: {}", r.describe(), ending->status, err));
        } else if (ending->status == 0) {
            static const std::regex created("Video (\\S+) created \u2014 .*");
            std::smatch m;
            std::string first = out.substr(0, out.find('\n'));
            if (std::regex_match(first, m, created)) {
                r.ok = true;
                r.video = m[1];
            } else {
                breach("success without a video", fmt::format("{}: {}", r.describe(), out));
            }
        } else {
            size_t at = err.rfind("error: ");
            r.error = at == std::string::npos ? err : err.substr(at + 7);
            if (ending->status != 1) breach("odd exit status", fmt::format("{}: {}: {}", r.describe(), ending->status, err));
        }
    }
    if (r.overBound) breach("run outlived its bound", r.describe());
    std::lock_guard lock(mu_);
    r.done = true;
    r.end = Clock::now();
    return true;
}

void Schedule::runWave(FileState& f, std::mt19937_64& rng, int wave, bool finalWave, const std::set<int>& pending,
                       bool changeHere) {
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    {
        std::lock_guard lock(mu_);
        f.wave.clear();
        f.waveVersion = static_cast<int>(f.versions.size()) - 1;
        f.faulty = finalWave ? std::set<int>() : pending;
    }
    // Servers first, so that the wave's runs all start within a moment.
    std::vector<std::pair<int, bool>> starts;  // target, whether an MCP call
    for (int target : pending) {
        for (int i = 0; i < f.plan.runsPerWave; ++i) starts.emplace_back(target, chance(f.plan.mcpShare));
    }
    for (auto [target, mcp] : starts) {
        if (mcp) serverFor(f, target);
    }
    {
        std::lock_guard lock(mu_);
        f.launching = true;
    }
    for (auto [target, mcp] : starts) launch(f, target, wave, finalWave, mcp, f.path);
    {
        std::lock_guard lock(mu_);
        f.launching = false;
    }
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lock(mu_);
        runs = f.wave;
    }
    std::map<int, Clock::time_point> serverKills;
    if (!finalWave) {
        for (auto& r : runs) {
            if (!r->mcp && chance(plan_.killChance)) r->killAt = r->start + milliseconds(rng() % 1500);
        }
        for (auto& [target, server] : f.mcp) {
            if (chance(plan_.mcpKillChance)) serverKills[target] = Clock::now() + milliseconds(rng() % 1500);
        }
    }
    auto changeAt = Clock::now() + f.plan.changeDelay;
    for (bool changed = !changeHere;;) {
        auto now = Clock::now();
        for (auto& r : runs) {
            if (!r->done && !r->mcp && r->killAt && now >= *r->killAt && !r->child->poll()) {
                killed(r->child->pid());
                r->child->kill();
                std::lock_guard lock(mu_);
                if (!targets[r->target].machineToken) loginKills_.push_back(Clock::now());
                ++findings_.kills;
            }
        }
        for (auto it = serverKills.begin(); it != serverKills.end();) {
            if (now < it->second) {
                ++it;
                continue;
            }
            killed(f.mcp[it->first]->pid());
            f.mcp[it->first]->kill();
            f.killedServers.insert(f.mcp[it->first]->pid());
            for (auto& r : runs) {
                if (r->mcp && r->target == it->first && !r->done) r->killAt = now;
            }
            std::lock_guard lock(mu_);
            if (!targets[it->first].machineToken) loginKills_.push_back(Clock::now());
            ++findings_.kills;
            it = serverKills.erase(it);
        }
        // Changed once every run has looked at the file, so that each run's version is known.
        if (!changed && now >= changeAt && (registered(runs, std::nullopt) || now >= changeAt + milliseconds(3000))) {
            noteUnseen(f, runs);
            writeVersion(f, rng, f.plan.change);
            changed = true;
            std::lock_guard lock(findings_.mu);
            ++findings_.changes;
        }
        bool all = true;
        for (auto& r : runs) all = pollRun(*r) && all;
        if (all && changed) break;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// A run that has not looked at the file yet when it changes (a slow start) uploads
// the new version under the title of the old one, which then seems to have two videos.
void Schedule::noteUnseen(FileState& f, const std::vector<std::shared_ptr<Run>>& runs) {
    for (const auto& r : runs) {
        // An MCP server's calls are told apart only by how many hold the lock file.
        std::vector<std::shared_ptr<Run>> alike;
        for (const auto& o : runs)
            if (o == r || (r->mcp && o->mcp && o->server == r->server)) alike.push_back(o);
        if (registered(alike, std::nullopt)) continue;
        auto at = std::chrono::duration_cast<milliseconds>(Clock::now() - began_).count();
        std::lock_guard lock(mu_);
        f.unseenChange.insert({r->version, r->target});
        events_.push_back(fmt::format("{} ms: {} had not looked at its file when it changed", at, r->describe()));
    }
}

// The upload id of a state file for this version that names a session of the target's service.
std::optional<std::string> Schedule::stateSessionOn(const FileState& f, int version, int target) {
    auto text = platform::readFile(home_ + "/uploads/" + f.versions[version].key + ".json");
    if (!text) return std::nullopt;
    auto state = json::parse(*text);
    if (!state || !state->is_object() || !(*state)["uploadId"].is_string()) return std::nullopt;
    if (state->contains("videoId")) return std::nullopt;  // a record for runs that waited, no session to resume
    std::string id = (*state)["uploadId"];
    auto meta = svc_[targets[target].service]->uploadMeta(id);
    if (!meta || meta->Title != titleOf(f.index, target, version)) return std::nullopt;
    return id;
}

std::optional<std::string> Schedule::videoOfVersion(int target, const std::string& title, const std::string& bytes) {
    auto& svc = *svc_[targets[target].service];
    for (const Video& v : svc.videos()) {
        if (v.Title != title) continue;
        auto file = svc.uploadedFile(v.ID);
        if (file && readText(*file) == bytes) return v.ID;
    }
    return std::nullopt;
}

void Schedule::relogin() {
    // As `reelbox login` would: a new login replaces the lost one.
    std::string token = fmt::format("rt-relogin-{}", ++relogins_);
    Cred c{svc_[0]->baseURL(), idp_->issuer(), "tarnwell-video-desktop", "user-1", "Ada Lovelace", token};
    (void)platform::writeFileAtomic(home_ + "/cred.json", json::indented(json::encode(c)), 0600);
    std::lock_guard lock(findings_.mu);
    ++findings_.relogins;
}

// After a wave: which campaigns are over, and what the next wave meets.
void Schedule::settle(FileState& f, std::mt19937_64& rng, int wave, bool finalWave, std::set<int>& pending) {
    const int version = f.waveVersion;
    const bool changed = version != static_cast<int>(f.versions.size()) - 1;
    bool loginLost = false;
    for (int target : std::set<int>(pending)) {
        std::vector<std::shared_ptr<Run>> mine;
        for (auto& r : f.wave)
            if (r->target == target) mine.push_back(r);
        bool ok = false, expired = false, other = false;
        std::string errors;
        for (auto& r : mine) {
            ok = ok || r->ok;
            if (!r->error.empty()) {
                findings_.failed(r->error);
                bool lost = r->error.find("has expired") != std::string::npos;
                expired = expired || lost;
                other = other || !lost;
                errors += "\n    " + r->describe() + ": " + r->error;
            }
        }
        loginLost = loginLost || expired;
        std::string title = titleOf(f.index, target, version);
        const bool made = videoOfVersion(target, title, f.versions[version].bytes).has_value();
        const auto session = stateSessionOn(f, version, target);
        if (ok) {
            f.outcome[{version, target}] = "finished";
        } else if (made && !session) {
            // Its runs were killed after the upload was forgotten, or left a record for
            // runs that waited and were killed too: run again, it would rightly upload anew.
            f.outcome[{version, target}] = "finished unseen";
        } else if (changed) {
            f.outcome[{version, target}] = "abandoned";
        } else if (finalWave && (other || wave >= regularWaves + cleanWaves)) {
            f.outcome[{version, target}] = "stuck";
            breach("a clean wave did not make the video", fmt::format("f{} v{} {}:{}", f.index, version, targets[target].name, errors));
        } else {
            // Refused for good before it made a video: a service that refuses a session
            // with a video may well get a second one.
            if (!finalWave && !made && session && plan_.refuseChance > 0 &&
                std::uniform_real_distribution<double>(0, 1)(rng) < plan_.refuseChance) {
                static const int forGood[] = {404, 410, 403, 400};
                auto& refused = refused_[targets[target].service];
                {
                    std::lock_guard lock(mu_);
                    refused[*session] = forGood[rng() % 4];
                }
                // A completion a killed run left on its way may have gone through just now.
                std::this_thread::sleep_for(milliseconds(100));
                std::lock_guard lock(mu_);
                if (videoOfVersion(target, title, f.versions[version].bytes)) {
                    refused.erase(*session);
                } else {
                    std::lock_guard count(findings_.mu);
                    ++findings_.refusedForGood;
                }
            }
            continue;
        }
        pending.erase(target);
    }
    if (loginLost) relogin();
}

void Schedule::runFile(FileState& f) {
    std::mt19937_64 rng(seed_ * 1000003 + static_cast<uint64_t>(f.index));
    if (f.plan.fifo) return runFifo(f, rng);
    writeVersion(f, rng, std::nullopt);
    plantRecord(f, rng);
    for (;;) {
        const int version = static_cast<int>(f.versions.size()) - 1;
        std::set<int> pending(f.plan.targets.begin(), f.plan.targets.end());
        for (int wave = 1; !pending.empty(); ++wave) {
            bool finalWave = wave > regularWaves;
            bool changeHere = f.plan.change && version == 0 && wave == f.plan.changeWave;
            runWave(f, rng, wave, finalWave, pending, changeHere);
            settle(f, rng, wave, finalWave, pending);
            if (static_cast<int>(f.versions.size()) - 1 != version) break;
        }
        if (static_cast<int>(f.versions.size()) - 1 == version) break;
    }
}

// Runs given a FIFO: refused at once, with nothing opened on the service.
void Schedule::runFifo(FileState& f, std::mt19937_64& rng) {
    ::mkfifo(f.path.c_str(), 0600);
    Version v{.from = Clock::now()};
    {
        std::lock_guard lock(mu_);
        f.versions.push_back(v);
        f.wave.clear();
    }
    int target = f.plan.targets[0];
    int n = 1 + static_cast<int>(rng() % 2);
    std::vector<std::shared_ptr<Run>> runs;
    for (int i = 0; i < n; ++i) runs.push_back(launch(f, target, 1, true, rng() % 2 == 0, f.path));
    for (bool all = false; !all; std::this_thread::sleep_for(milliseconds(5))) {
        all = true;
        for (auto& r : runs) all = pollRun(*r) && all;
    }
    for (auto& r : runs) {
        // A login lost meanwhile is reported first, as access errors come before the file's.
        bool refused = r->error.find("is not a regular file") != std::string::npos ||
                       r->error.find("has expired") != std::string::npos;
        if (r->ok || !refused)
            breach("a FIFO was not refused", fmt::format("{}: {}", r->describe(), r->ok ? "video " + r->video : r->error));
    }
    for (const auto& req : svc_[targets[target].service]->requests()) {
        if (req.method == "POST" && req.target == "/api/uploads" && req.body.find(titleOf(f.index, target, 0)) != std::string::npos)
            breach("a FIFO was not refused", "a session was opened for it");
    }
    f.outcome[{0, target}] = "finished";
}

// ---- Invariants --------------------------------------------------------------------

// A session's state left for a finished version is there for a run that failed: the
// same command run again ends with that version's video, and makes no other.
void Schedule::settleLeftovers() {
    for (auto& fp : files_) {
        FileState& f = *fp;
        if (f.plan.fifo) continue;
        const int version = static_cast<int>(f.versions.size()) - 1;
        auto text = platform::readFile(home_ + "/uploads/" + f.versions[version].key + ".json");
        auto state = text ? json::parse(*text) : Result<json::Value>(std::unexpected(Error("none")));
        if (!state || !state->is_object() || !(*state)["uploadId"].is_string() || state->contains("videoId")) continue;
        std::optional<int> owner;
        // Upload ids repeat across the services: the state's server says whose it is.
        std::string server = (*state)["server"].is_string() ? (*state)["server"].get<std::string>() : "";
        for (int s = 0; s < 2 && !owner; ++s) {
            std::string base = svc_[s]->baseURL();
            while (base.ends_with('/')) base.pop_back();
            if (!server.empty() && server != base) continue;
            auto meta = svc_[s]->uploadMeta((*state)["uploadId"].get<std::string>());
            auto who = meta ? parseTitle(meta->Title) : std::nullopt;
            if (who && who->file == f.index && who->version == version) owner = who->target;
        }
        if (!owner) continue;
        {
            std::lock_guard lock(mu_);
            f.wave.clear();
            f.faulty.clear();
            f.waveVersion = version;
        }
        // Once more after a login that the provider refused meanwhile.
        std::shared_ptr<Run> r;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) relogin();
            r = launch(f, *owner, 0, true, false, f.path);
            while (!pollRun(*r)) std::this_thread::sleep_for(milliseconds(5));
            if (r->error.find("has expired") == std::string::npos) break;
        }
        if (!r->ok) breach("the saved upload did not end when run again", fmt::format("{}: {}", r->describe(), r->error));
    }
}

void Schedule::check() {
    // Each video on a service belongs to one campaign and holds exactly the bytes of a
    // version of its file; one version makes at most one video per service and account.
    std::map<std::tuple<int, int, int>, std::vector<std::string>> made;  // (file, target, version) → videos
    std::map<std::string, std::string> sessionOf;                          // "service/video" → upload id
    for (int s = 0; s < 2; ++s) {
        for (const Video& v : svc_[s]->videos()) {
            if (v.ID == decoy_[s] || v.Title == "decoy-session") continue;
            auto who = parseTitle(v.Title);
            if (!who || who->file >= static_cast<int>(files_.size()) ||
                who->version >= static_cast<int>(files_[who->file]->versions.size())) {
                breach("a video of no campaign", fmt::format("service {} video {} {}", s + 1, v.ID, quoteTitle(v.Title)));
                continue;
            }
            const FileState& f = *files_[who->file];
            std::string stored = svc_[s]->uploadedFile(v.ID).value_or("");
            std::string bytes = readText(stored);
            sessionOf[fmt::format("{}/{}", s, v.ID)] = fs::path(stored).stem().string();  // the service names it by its session
            if (std::none_of(f.versions.begin(), f.versions.end(), [&](const Version& ver) { return ver.bytes == bytes; })) {
                breach("a video holds the bytes of no version of its file",
                       fmt::format("service {} video {} of f{} ({} bytes)", s + 1, v.ID, who->file, bytes.size()));
                continue;
            }
            made[{who->file, who->target, who->version}].push_back(v.ID);
        }
    }
    for (const auto& [which, ids] : made) {
        auto [file, target, version] = which;
        findings_.videos += static_cast<int>(ids.size());
        if (ids.size() <= 1) continue;
        if (files_[file]->ungated.count({version, target})) {
            std::lock_guard lock(findings_.mu);
            ++findings_.ungated;
            continue;
        }
        if (files_[file]->unseenChange.count({version, target})) {
            std::lock_guard lock(findings_.mu);
            ++findings_.unseenChange;
            continue;
        }
        // One slot per file version: a run for the other service or account may take
        // over the state of this target's killed run, whose session the service then
        // completes anyway, so the run again makes a second video.
        const FileState& f = *files_[file];
        bool killedHere = std::any_of(f.runs.begin(), f.runs.end(), [&](const std::shared_ptr<Run>& r) {
            return r->target == target && r->version == version && r->killed;
        });
        if (f.plan.targets.size() > 1 && killedHere) {
            std::lock_guard lock(findings_.mu);
            ++findings_.sharedSlot;
            continue;
        }
        // The same with a run that heard its completion fail (the answer dropped, and
        // the request sent again too) although the service made that session's video.
        const int service = targets[target].service;
        bool lostHere = std::any_of(f.runs.begin(), f.runs.end(), [&](const std::shared_ptr<Run>& r) {
            auto session = r->ok || r->target != target || r->version != version ? std::nullopt : completionIn(r->error);
            return session && std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                       return sessionOf[fmt::format("{}/{}", service, id)] == *session;
                   });
        });
        if (f.plan.targets.size() > 1 && lostHere) {
            std::lock_guard lock(findings_.mu);
            ++findings_.lostCompletion;
            continue;
        }
        breach("one file version made several videos",
               fmt::format("f{} v{} {}: {} videos ({})", file, version, targets[target].name, ids.size(), fmt::join(ids, " ")));
    }

    for (const auto& fp : files_) {
        const FileState& f = *fp;
        // Every run that succeeded named a video of its own service that holds the
        // bytes of a version its file had while the run ran.
        for (const auto& r : f.runs) {
            {
                std::lock_guard lock(findings_.mu);
                ++(r->mcp ? findings_.mcpCalls : findings_.runs);
            }
            if (!r->ok) continue;
            auto& svc = *svc_[targets[r->target].service];
            auto v = svc.video(r->video);
            std::string bytes = v ? readText(svc.uploadedFile(v->ID).value_or("")) : "";
            bool fits = v && v->Title == titleOf(f.index, r->target, r->version) &&
                        std::any_of(f.versions.begin(), f.versions.end(), [&](const Version& ver) {
                            return ver.bytes == bytes && ver.from <= r->end && (!ver.until || *ver.until >= r->start);
                        });
            if (!fits)
                breach("a run reported a video that is not its file's on its service",
                       fmt::format("{} reported {} ({})", r->describe(), r->video,
                                   v ? fmt::format("{}, {} bytes", quoteTitle(v->Title), bytes.size()) : "no such video there"));
        }
        // What is left in the uploads folder: only state files, and none for an upload
        // that is over, but a record for runs that waited and were killed.
        for (int version = 0; version < static_cast<int>(f.versions.size()); ++version) {
            const Version& ver = f.versions[version];
            if (ver.key.empty() || !fs::exists(home_ + "/uploads/" + ver.key + ".json")) continue;
            bool over = false, killedRun = false, abandoned = false;
            for (int target : f.plan.targets) {
                auto it = f.outcome.find({version, target});
                over = over || (it != f.outcome.end() && it->second.starts_with("finished"));
                abandoned = abandoned || (it != f.outcome.end() && it->second == "abandoned");
            }
            if (abandoned) continue;  // the file changed under a run: an orphan, never looked at again
            bool failedRun = false;
            for (const auto& r : f.runs) {
                killedRun = killedRun || (r->version == version && r->killed);
                failedRun = failedRun || (r->version == version && !r->ok);
            }
            if (!over) continue;
            // Left for a run that failed, of a version the file has since left behind: an
            // orphan too. The current version's was run again above (settleLeftovers).
            if (version + 1 < static_cast<int>(f.versions.size()) && failedRun) continue;
            auto record = json::parse(readText(home_ + "/uploads/" + ver.key + ".json"));
            if (killedRun && record && record->is_object() && record->contains("videoId")) {
                std::lock_guard lock(findings_.mu);
                ++findings_.recordsLeftByKilled;
                continue;
            }
            breach("a state file outlived its finished upload",
                   fmt::format("f{} v{}: {}", f.index, version, readText(home_ + "/uploads/" + ver.key + ".json")));
        }
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/uploads", ec)) {
        std::string name = e.path().filename().string();
        Leftover kind = leftoverOf(name, killedPids_);
        if (kind == Leftover::stray) breach("a stray file in the uploads folder", name);
        if (kind == Leftover::killedWrite) {
            std::lock_guard lock(findings_.mu);
            ++findings_.writesLeftByKilled;
        }
    }

    // The saved login is lost only when the provider refused it, or when a run that
    // used it was killed after the provider rotated it and before the new one was saved.
    auto refreshes = idp_->refreshes();
    auto killedSince = [&](Clock::time_point t) {
        return std::any_of(loginKills_.begin(), loginKills_.end(), [&](Clock::time_point k) { return k >= t; });
    };
    auto lostLegitimately = [&](const std::string& token) {
        for (const auto& rr : refreshes) {
            if (rr.sent == token && !rr.issued.empty()) return killedSince(rr.at);
        }
        return token.starts_with("rt-relogin-") || token == "rt-start";  // never sent: not lost
    };
    for (const auto& rr : refreshes) {
        if (rr.refusedReuse && !lostLegitimately(rr.sent))
            breach("the saved login was lost", fmt::format("refresh token {} was sent again after it was rotated", rr.sent));
    }
    auto cred = loadCredAt(home_);
    if (!cred) breach("the saved login was lost", "cred.json cannot be read");
    else if (!idp_->acceptsRefresh(cred->RefreshToken) && !lostLegitimately(cred->RefreshToken))
        breach("the saved login was lost", fmt::format("cred.json holds {}, rotated away with no run killed", cred->RefreshToken));
}

// What each run did, for a schedule that is kept: runs/log.txt.
void Schedule::writeLog() {
    std::ofstream log(root_.file("runs/log.txt"));
    Clock::time_point t0 = Clock::time_point::max();
    for (const auto& f : files_)
        for (const auto& r : f->runs) t0 = std::min(t0, r->start);
    auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(t - t0).count(); };
    for (const auto& f : files_) {
        log << fmt::format("file {} {}: {} bytes, targets", f->index, f->path, f->plan.size);
        for (int t : f->plan.targets) log << " " << targets[t].name;
        log << fmt::format(", {} per wave, change {}, plant {}\n", f->plan.runsPerWave,
                           f->plan.change ? changeNames[static_cast<int>(*f->plan.change)] : "none",
                           static_cast<int>(f->plan.plant));
        for (size_t i = 0; i < f->versions.size(); ++i)
            log << fmt::format("  v{}: {} bytes, key {}, from {} ms\n", i, f->versions[i].size, f->versions[i].key,
                               ms(f->versions[i].from));
        for (size_t i = 0; i < f->runs.size(); ++i) {
            const Run& r = *f->runs[i];
            log << fmt::format("  run {} ({}): {} .. {} ms{}: {}\n", i, r.describe(), ms(r.start), ms(r.end),
                               r.killAt ? fmt::format(" killed at {}", ms(*r.killAt)) : "",
                               r.ok ? "video " + r.video : r.killed ? "killed" : r.overBound ? "over bound" : r.error);
        }
        for (const auto& [which, how] : f->outcome) log << fmt::format("  v{} {}: {}\n", which.first, targets[which.second].name, how);
    }
    log << fmt::format("runs start at {} ms\n", ms(began_) * -1);
    for (const auto& e : events_) log << e << "\n";
}

bool Schedule::run() {
    plan_ = makePlan();
    if (!startWorld()) {
        breach("soak setup", "a service did not start");
        return false;
    }
    for (size_t i = 0; i < plan_.files.size(); ++i) {
        auto f = std::make_unique<FileState>();
        f->index = static_cast<int>(i);
        f->plan = plan_.files[i];
        f->path = root_.file(fmt::format("files/clip-{}.mp4", i));
        files_.push_back(std::move(f));
    }
    std::thread refuser;
    if (plan_.refuseLoginOnce) {
        // The provider refuses the saved login once, at some moment: it has expired.
        refuser = std::thread([this] {
            std::this_thread::sleep_for(milliseconds(roll(2000)));
            idp_->push(FakeOIDC::invalidGrant());
        });
    }
    std::vector<std::thread> threads;
    for (auto& f : files_) threads.emplace_back([this, &f] { runFile(*f); });
    for (auto& t : threads) t.join();
    if (refuser.joinable()) refuser.join();
    settleLeftovers();
    for (auto& f : files_) {
        for (auto& [target, server] : f->mcp) {
            bool killedHere = f->killedServers.count(server->pid()) > 0;
            for (const auto& r : f->runs)
                killedHere = killedHere || (r->mcp && r->serverPid == server->pid() && r->overBound);
            Ending e = server->close(std::chrono::seconds(10));
            if (!killedHere && (e.killed || e.status != 0))
                breach("the MCP server did not end cleanly", fmt::format("f{} {}: {} {}", f->index, targets[target].name,
                                                                         e.killed ? "signal" : "status", e.status));
        }
    }
    for (auto& s : svc_) s->stop();
    check();
    int runs = 0;
    for (auto& f : files_) runs += static_cast<int>(f->runs.size());
    summary_ = fmt::format("seed {}: {} files, {} runs, chaos {}%, idp delay {} ms, kills {:.0f}%{}", seed_, files_.size(),
                           runs, plan_.chaosPercent, plan_.idpDelay.count(), plan_.killChance * 100,
                           breached_ ? "  BREACH" : "");
    if (breached_ && opts_.keep) {
        writeLog();
        std::string kept = root_.path() + "-kept";
        std::error_code ec;
        // Files and folders only: a FIFO there cannot be copied.
        for (auto it = fs::recursive_directory_iterator(root_.path(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            fs::path to = fs::path(kept) / fs::relative(it->path(), root_.path());
            std::error_code one;
            if (it->is_directory(one)) fs::create_directories(to, one);
            else if (it->is_regular_file(one)) fs::copy_file(it->path(), to, one);
        }
        summary_ += " (kept in " + kept + ")";
    }
    return !breached_;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    if (const char* s = std::getenv("SOAK_SECONDS")) o.seconds = std::atof(s);
    if (const char* s = std::getenv("SOAK_SEED")) o.seed = std::strtoull(s, nullptr, 10), o.seedGiven = true;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--keep") {
            o.keep = true;
            continue;
        }
        if (i + 1 >= argc) break;
        std::string value = argv[++i];
        if (flag == "--seconds") o.seconds = std::atof(value.c_str());
        else if (flag == "--seed") o.seed = std::strtoull(value.c_str(), nullptr, 10), o.seedGiven = true;
        else if (flag == "--schedules") o.maxSchedules = std::atoi(value.c_str());
        else if (flag == "--run-bound") o.runBound = milliseconds(static_cast<int64_t>(std::atof(value.c_str()) * 1000));
    }
    if (!o.seedGiven) o.seed = std::random_device{}() % 1'000'000'000;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options opts = parseOptions(argc, argv);
    std::printf("upload soak: seed %llu, %.0f s\n", static_cast<unsigned long long>(opts.seed), opts.seconds);
    std::fflush(stdout);
    Findings findings;
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(opts.seconds * 1000));
    for (int i = 0; Clock::now() < deadline && (opts.maxSchedules == 0 || i < opts.maxSchedules); ++i) {
        Schedule schedule(opts, opts.seed + static_cast<uint64_t>(i), findings);
        schedule.run();
        ++findings.schedules;
        std::printf("%s\n", schedule.summary().c_str());
        std::fflush(stdout);
    }
    std::printf("\n%d schedules from seed %llu: %d command-line runs, %d MCP calls, %d kills, %d videos, %d files changed, "
                "%d sessions refused for good, %d logins renewed; %d waves whose runs did not all reach the lock in time; "
                "%d second videos of a run that had not looked at its file when it changed; "
                "%d state files and %d temporary files of writes left by killed runs; %d second videos of a killed run whose slot another service or "
                "account took, %d of a completion whose answer was lost\n",
                findings.schedules, static_cast<unsigned long long>(opts.seed), findings.runs, findings.mcpCalls,
                findings.kills, findings.videos, findings.changes, findings.refusedForGood, findings.relogins,
                findings.ungated, findings.unseenChange, findings.recordsLeftByKilled, findings.writesLeftByKilled, findings.sharedSlot, findings.lostCompletion);
    std::printf("failed runs by error:\n");
    for (const auto& [text, n] : findings.failures) std::printf("  %5d  %s\n", n, text.c_str());
    if (findings.violations.empty()) {
        std::printf("no invariant broken\n");
        return 0;
    }
    std::printf("INVARIANTS BROKEN:\n");
    for (const auto& [kind, examples] : findings.violations) {
        std::printf("  %s (%d)\n", kind.c_str(), findings.breaches[kind]);
        for (const auto& e : examples) std::printf("    %s\n", e.c_str());
    }
    return 1;
}
