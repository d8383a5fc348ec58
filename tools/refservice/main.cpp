// The reference service as a program: serves on 127.0.0.1 until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <thread>

#include "flags.hpp"
#include "refservice.hpp"

namespace {

// A flag that may be given several times; each value is kept.
class RepeatedFlag : public flags::FlagValue {
public:
    explicit RepeatedFlag(std::vector<std::string>* values) : values_(values) {}
    Status set(const std::string& text) override {
        values_->push_back(text);
        return {};
    }
    std::string string() const override { return ""; }

private:
    std::vector<std::string>* values_;
};

void seed(refservice::Service& svc) {
    svc.addVideo({.ID = "demo-intro",
                  .Title = "Welcome to reelbox",
                  .Description = "A short tour of the command line client.",
                  .Privacy = "public",
                  .Status = "ready",
                  .Duration = 83.7,
                  .Tags = {"demo", "tour"},
                  .Chapters = {{0, "Intro"}, {75, "Uploading"}},
                  .ViewCount = 42,
                  .URL = svc.baseURL() + "/v/demo-intro",
                  .CreatedAt = "2026-01-15T09:30:00Z"});
    svc.addVideo({.ID = "demo-draft",
                  .Title = "Draft & notes",
                  .Privacy = "unlisted",
                  .Status = "processing",
                  .CreatedAt = "2026-02-01T17:05:00Z"});
}

int waitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    refservice::Options opts;
    int64_t port = 0;
    bool withSeed = false;
    int64_t processingReads = 0;
    int64_t chunkDelayMs = 0;
    RepeatedFlag tokens(&opts.tokens);
    flags::FlagSet fs("refservice");
    fs.intFlag("port", &port, "port on 127.0.0.1 (0 picks a free one)");
    fs.valueFlag("token", &tokens, "accepted bearer token (repeatable)");
    fs.boolFlag("accept-any-token", &opts.acceptAnyToken, "accept any non-empty bearer token");
    fs.stringFlag("data-dir", &opts.dataDir, "directory for uploaded bytes (default: a temporary one)");
    fs.boolFlag("seed", &withSeed, "add a couple of demo videos");
    fs.intFlag("processing-reads", &processingReads, "reads that a new upload answers \"processing\" before \"ready\"");
    fs.intFlag("chunk-delay", &chunkDelayMs, "milliseconds every chunk upload waits before it is read (slows uploads down)");
    if (auto st = fs.parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
        std::fprintf(stderr, "%s\n%s", st.error().message.c_str(), fs.summary().c_str());
        return 2;
    }
    opts.processingReads = static_cast<int>(processingReads);

    refservice::Service svc(opts);
    if (auto st = svc.start(static_cast<int>(port)); !st) {
        std::fprintf(stderr, "refservice: %s\n", st.error().message.c_str());
        return 1;
    }
    if (withSeed) seed(svc);
    if (chunkDelayMs > 0) {
        svc.setResponder([chunkDelayMs](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            if (r.method == "PUT" && r.target.starts_with("/api/uploads/")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(chunkDelayMs));
            }
            return std::nullopt;
        });
    }
    std::printf("listening on %s\n", svc.baseURL().c_str());
    std::fflush(stdout);
    waitForSignal();
    svc.stop();
    return 0;
}
