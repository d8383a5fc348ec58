// The reference service as a program: serves on 127.0.0.1 until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "flags.hpp"
#include "http.hpp"
#include "refservice.hpp"

namespace {

// A flag that may be given several times; each value is kept.
class RepeatedFlag : public flags::FlagValue {
public:
    // The vector is borrowed, so it must outlive the flag; main points it at opts.tokens, which
    // parsing fills before the service is built from opts.
    explicit RepeatedFlag(std::vector<std::string>* values) : values_(values) {}
    Status set(const std::string& text) override {
        values_->push_back(text);
        return {};
    }
    std::string string() const override { return ""; }

private:
    std::vector<std::string>* values_;
};

// Needs a started service, because the video URL is built from baseURL() and the port is settled
// in start(). Each video is stored at the front, so demo-draft is listed before demo-intro.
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
    // No read countdown is registered for this video, so reading it leaves it at "processing".
    svc.addVideo({.ID = "demo-draft",
                  .Title = "Draft & notes",
                  .Privacy = "unlisted",
                  .Status = "processing",
                  .CreatedAt = "2026-02-01T17:05:00Z"});
}

// Upload requests that go wrong at random, as on a bad network or a busy service:
// a reset, a 500, or a slow answer. Finalize requests may also complete and then
// lose their answer, or answer late, which is where a client can lose track of a
// video it has already made.
class Chaos {
public:
    Chaos(int64_t percent, std::string baseURL) : percent_(percent), baseURL_(std::move(baseURL)), rng_(std::random_device{}()) {}

    // Returns nothing to let the service handle the request as usual, or a reply that takes the
    // place of the normal handling.
    std::optional<refservice::Reply> answer(const refservice::RecordedRequest& r) {
        if (r.hasHeader(innerHeader)) return std::nullopt;
        bool finalize = r.method == "POST" && r.target.ends_with("/complete");
        int kind, delayMs;
        {
            std::lock_guard lock(mu_);
            // The draw is 0 to 99, and the request is spared when it is at or above the
            // percentage: at 30, draws 0 to 29 go wrong and 30 to 99 pass. So 0 spares every
            // request and 100 spares none.
            if (std::uniform_int_distribution<int64_t>(0, 99)(rng_) >= percent_) return std::nullopt;
            // Kinds 3 and 4 can come up only for finalize requests. The delay is drawn here as
            // well, even if it goes unused, because the generator is shared and needs the lock;
            // the sleeping and sending below happen after the lock is released.
            kind = std::uniform_int_distribution<int>(0, finalize ? 4 : 2)(rng_);
            delayMs = std::uniform_int_distribution<int>(200, 1500)(rng_);
        }
        switch (kind) {
            case 0: return refservice::Reply{.dropConnection = true};
            case 1: return refservice::Reply{.status = 500, .body = "chaos: internal error", .contentType = "text/plain"};
            case 2:
                // After the pause the request is still processed normally, so this kind is slow
                // but does its work.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                return std::nullopt;
            default: {
                // The service does the work through a request of its own; the client
                // then gets no answer, or the real one late.
                auto done = completeInside(r);
                // Kind 3 drops the connection although the service has handled the request; kind 4
                // passes on the real status and body 200 to 1500 ms late. Without an inner answer
                // there is nothing to pass on, so that case is a drop too.
                if (kind == 3 || !done) return refservice::Reply{.dropConnection = true};
                return refservice::Reply{.status = int(done->status), .body = done->body, .delay = std::chrono::milliseconds(delayMs)};
            }
        }
    }

private:
    static constexpr const char* innerHeader = "x-chaos-inner";

    // Repeats the finalize request against the service itself. The marker header makes answer()
    // let it through; without it the inner request could draw chaos again and nest. The client's
    // authorization is copied because the service checks the token of this request too. No body is
    // sent along, as completing an upload reads none.
    std::optional<http::Response> completeInside(const refservice::RecordedRequest& r) {
        http::Client client(std::chrono::seconds(10));
        http::Request req{.method = "POST", .url = baseURL_ + r.target};
        req.headers = {{"Authorization", r.header("authorization")}, {innerHeader, "1"}};
        auto resp = client.send(Context::background(), req);
        return resp ? std::optional(std::move(*resp)) : std::nullopt;
    }

    int64_t percent_;
    std::string baseURL_;
    std::mutex mu_;
    std::mt19937 rng_;
};

bool writeManifest(const refservice::Service& svc, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // The third column stays empty for videos that did not come from an upload, such as the seeded
    // ones.
    for (const Video& v : svc.videos()) {
        std::fprintf(f, "%s\t%s\t%s\n", v.ID.c_str(), v.Title.c_str(), svc.uploadedFile(v.ID).value_or("").c_str());
    }
    // Closing writes out what stdio still holds in its buffer, so an error such as a full disk may
    // show up only here.
    return std::fclose(f) == 0;
}

int waitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    // Relies on the mask set in main: a blocked signal that arrives before this call stays pending
    // and is picked up here.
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
    // By default, writing to a connection that the peer has closed would end the process; ignored,
    // the signal leaves just a failed write.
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
    int64_t chaosPercent = 0;
    std::string manifest;
    fs.intFlag("chaos", &chaosPercent,
               "percent of upload requests that go wrong: reset, 500, slow answer, finalize answer lost or late (0 to 100)");
    fs.stringFlag("manifest", &manifest, "on exit, write one line per video: ID, title and uploaded-bytes file, tab-separated");
    // Exit status 2 means a bad command line; 1 is for failing to start or to write the manifest.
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
    if (chunkDelayMs > 0 || chaosPercent > 0) {
        // The service calls a copy of the responder, so the random state is shared.
        auto chaos = std::make_shared<Chaos>(chaosPercent, svc.baseURL());
        svc.setResponder([chunkDelayMs, chaos](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            if (!r.target.starts_with("/api/uploads")) return std::nullopt;
            // This wait comes on top of whatever chaos then picks. With chaos at 0, answer()
            // returns nothing and the delay is the only effect.
            if (r.method == "PUT" && chunkDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chunkDelayMs));
            return chaos->answer(r);
        });
    }
    // Printed once seeding and the responder are in place, and flushed because stdout to a pipe is
    // buffered. A program that waits for this line can read the chosen port from it and finds the
    // setup done.
    std::printf("listening on %s\n", svc.baseURL().c_str());
    std::fflush(stdout);
    waitForSignal();
    svc.stop();
    // Runs after stop() and before svc is destroyed, since the destructor removes a temporary data
    // directory. The listed files therefore outlast the process only when data-dir was given.
    if (!manifest.empty() && !writeManifest(svc, manifest)) {
        std::fprintf(stderr, "refservice: cannot write %s\n", manifest.c_str());
        return 1;
    }
    return 0;
}
