// Uploads and listings over slow and stalling links, with the real limits (30 s), so
// each case takes half a minute or more of waiting. They run at once, each against a
// service of its own, and are checked together at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "httpserver.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "refservice.hpp"
#include "support/capture.hpp"
#include "support/takeover.hpp"
#include "upload_engine.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using refservice::RecordedRequest;
using refservice::Reply;

const Context bg = Context::background();

// About 1 Mbit/s (1.3). Not slower: loopback lets a client hand megabytes to its
// socket ahead of the reader, and at this rate they take 20 s to drain, all of it
// spent waiting for the answer.
constexpr int64_t linkRate = 160 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string contentOf(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 % 251);
    return bytes;
}

std::string readWhole(const std::string& path) {
    auto bytes = platform::readFile(path);
    return bytes ? *bytes : "";
}

std::vector<std::string> chunkPuts(const refservice::Service& svc) {
    std::vector<std::string> puts;
    for (const auto& r : svc.requests()) {
        if (r.method == "PUT") puts.push_back(r.target.substr(r.target.rfind('/') + 1));
    }
    return puts;
}

// Arrival times of the chunk uploads a service sees; the first one gets `first`.
class ChunkArrivals {
public:
    explicit ChunkArrivals(Reply first) : first_(std::move(first)) {}
    std::optional<Reply> operator()(const RecordedRequest& r) {
        if (r.method != "PUT") return std::nullopt;
        std::lock_guard lock(mu_);
        times_.push_back(Clock::now());
        if (times_.size() == 1) return first_;
        return std::nullopt;
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mu_);
        return times_;
    }

private:
    Reply first_;
    mutable std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

struct Outcome {
    std::string error;  // empty: success
    double took = 0;    // seconds
    double measured = 0;  // what the case measures, in seconds
    std::vector<std::string> puts;  // chunk indexes, in the order the service saw them
};

// A chunk the service does not read at all for 45 s, then drops: the upload gives it
// up, retries and completes. Measured: first arrival to second.
Outcome unreadChunk(const std::string& path) {
    refservice::Service svc({.tokens = {"tok"}});
    auto arrivals = std::make_shared<ChunkArrivals>(Reply{.delay = 45s, .dropConnection = true});
    svc.setResponder([arrivals](const RecordedRequest& r) { return (*arrivals)(r); });
    if (!svc.start()) return {.error = "service did not start"};
    Session session{.client = newClient(svc.baseURL()), .token = "tok"};
    auto progress = newSilentProgressReporter();
    auto start = Clock::now();
    auto video = runUpload(bg, session, progress, path, {.Privacy = "private"});
    Outcome out{.took = seconds(Clock::now() - start), .puts = chunkPuts(svc)};
    if (!video) out.error = video.error().message;
    auto times = arrivals->times();
    if (times.size() >= 2) out.measured = seconds(times[1] - times[0]);
    return out;
}

// A chunk read whole at 1 MiB/s, then never answered: the attempt ends 30 s after
// the last byte went out. Measured: from the last byte handed over to the end.
Outcome unansweredChunk(int64_t length) {
    refservice::Service svc({.tokens = {"tok"}, .chunkReadRate = 1 << 20});
    auto arrivals = std::make_shared<ChunkArrivals>(Reply{.status = 204, .delay = 45s, .readBody = true});
    svc.setResponder([arrivals](const RecordedRequest& r) { return (*arrivals)(r); });
    if (!svc.start()) return {.error = "service did not start"};
    auto client = newClient(svc.baseURL());
    auto session = client->CreateUpload(bg, "tok", {.Title = "t", .Privacy = "private", .Size = length, .ChunkSize = chunkSize});
    if (!session) return {.error = session.error().message};
    const std::string bytes = contentOf(static_cast<size_t>(length), 'u');
    Clock::time_point lastSent = Clock::now();
    auto start = Clock::now();
    auto sent = client->UploadChunk(
        bg, "tok", session->UploadID, 0, length,
        [&](char* buf, size_t n, int64_t offset) -> Result<size_t> {
            size_t take = std::min(n, bytes.size() - static_cast<size_t>(offset));
            std::memcpy(buf, bytes.data() + offset, take);
            return take;
        },
        [&](int64_t) { lastSent = Clock::now(); });
    auto end = Clock::now();
    Outcome out{.took = seconds(end - start), .measured = seconds(end - lastSent), .puts = chunkPuts(svc)};
    out.error = sent ? "the chunk landed" : sent.error().message;
    return out;
}

// A listing whose answer keeps trickling in, ten bytes every half second.
Outcome tricklingList() {
    std::string body = "[" + std::string(998, ' ') + "]";
    std::string raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    auto server = httpserver::Server::start({}, [&](const httpserver::Request&, httpserver::Response& resp) {
        resp.takeOver = sendRaw(raw, 10, 500ms);
    });
    if (!server) return {.error = server.error().message};
    auto client = newClient(fmt::format("http://127.0.0.1:{}", (*server)->port()));
    auto start = Clock::now();
    auto listed = client->ListVideos(bg, "tok", 0);
    Outcome out{.took = seconds(Clock::now() - start)};
    out.error = listed ? "the list arrived" : listed.error().message;
    (*server)->stop();
    return out;
}

// "uploading  97.0%  8.0MiB / 8.2MiB  128.0KiB/s  ETA 2s": the rate in bytes a second
// and the remaining time in seconds.
struct ShownProgress {
    double done = 0, rate = 0, eta = -1;
};

double bytesOf(const std::string& text) {
    double n = std::stod(text);
    if (text.ends_with("KiB")) return n * 1024;
    if (text.ends_with("MiB")) return n * 1024 * 1024;
    return n;
}

double secondsOf(const std::string& text) {
    double total = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("hms", at);
        if (end == std::string::npos) return -1;
        double n = std::stod(text.substr(at, end - at));
        total += n * (text[end] == 'h' ? 3600 : text[end] == 'm' ? 60 : 1);
        at = end + 1;
    }
    return total;
}

std::vector<ShownProgress> progressLines(const std::string& err) {
    std::vector<ShownProgress> lines;
    size_t at = 0;
    while ((at = err.find("uploading ", at)) != std::string::npos) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
        // label, percentage, done, "/", total, rate, "ETA", eta
        std::vector<std::string> words;
        for (size_t w = 0; w < line.size();) {
            size_t next = line.find(' ', w);
            if (next != w) words.push_back(line.substr(w, next - w));
            if (next == std::string::npos) break;
            w = next + 1;
        }
        if (words.size() != 8) continue;
        lines.push_back({bytesOf(words[2]), bytesOf(words[5].substr(0, words[5].size() - 2)),
                         words[7] == "\u2014" ? -1 : secondsOf(words[7])});
    }
    return lines;
}

TEST(SlowLink, UploadsFinishAtTheLinksPaceAndStallsEndAttempts) {
    TempDir tmp;
    const int64_t twoChunks = chunkSize + 256 * 1024;
    const std::string clip = tmp.file("clip.mp4"), still = tmp.file("still.mp4");
    const std::string clipBytes = contentOf(static_cast<size_t>(twoChunks), 'a');
    ASSERT_TRUE(platform::writeFileAtomic(clip, clipBytes, 0644));
    ASSERT_TRUE(platform::writeFileAtomic(still, contentOf(static_cast<size_t>(chunkSize), 'b'), 0644));
    refservice::Service slow({.tokens = {"ci-token"}, .chunkReadRate = linkRate});
    ASSERT_TRUE(slow.start());
    // Set before any case starts: the cases share the configuration folder.
    ScopedEnv home("REELBOX_HOME", tmp.file("conf").c_str());
    ScopedEnv token("REELBOX_TOKEN", "ci-token");
    ScopedEnv server("REELBOX_SERVER", slow.baseURL().c_str());

    auto unread = std::async(std::launch::async, unreadChunk, still);
    auto unanswered = std::async(std::launch::async, unansweredChunk, chunkSize);
    auto trickling = std::async(std::launch::async, tricklingList);

    // The upload command itself, at about 1 Mbit/s, its progress on a log.
    StringWriter err;
    RunResult upload;
    auto start = Clock::now();
    {
        CapturedStreams streams;
        setErrStream(&err);
        upload.status = run(Context::background(), {"upload", clip});
    }
    double took = seconds(Clock::now() - start);

    {
        SCOPED_TRACE("an upload at about 1 Mbit/s");
        ASSERT_EQ(upload.status, 0) << err.str();
        EXPECT_EQ(chunkPuts(slow), (std::vector<std::string>{"0", "1"})) << "one attempt per chunk";
        EXPECT_GT(took, 50) << "the first chunk takes far longer than 30 s at this rate";
        auto videos = slow.videos();
        ASSERT_EQ(videos.size(), 1u);
        EXPECT_TRUE(readWhole(slow.uploadedFile(videos[0].ID).value_or("")) == clipBytes);
        // The lines of the landed chunks show the link's speed, and a remaining time
        // that follows from it.
        auto lines = progressLines(err.str());
        ASSERT_EQ(lines.size(), 2u) << err.str();
        double realRate = static_cast<double>(twoChunks) / took;
        for (const auto& line : lines) {
            EXPECT_NEAR(line.rate, realRate, realRate * 0.1) << err.str();
        }
        double remaining = static_cast<double>(twoChunks - chunkSize) / linkRate;
        EXPECT_NEAR(lines[0].eta, remaining, 1.5) << err.str();
        EXPECT_EQ(lines[1].eta, -1) << err.str();
    }
    {
        SCOPED_TRACE("a chunk not read at all for 45 s");
        Outcome o = unread.get();
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.puts, (std::vector<std::string>{"0", "0"}));
        // 30 s after the buffers filled (at once), then the first retry's half second.
        EXPECT_GE(o.measured, 30.4);
        EXPECT_LT(o.measured, 34);
    }
    {
        SCOPED_TRACE("an answer that never comes after the body was read");
        Outcome o = unanswered.get();
        EXPECT_TRUE(o.error.ends_with("\": no data moved for 30s")) << o.error;
        EXPECT_GE(o.measured, 29.9);
        EXPECT_LT(o.measured, 32);
        EXPECT_GT(o.took, 31) << "the body took seconds to read: the attempt lasted longer than 30 s in all";
    }
    {
        SCOPED_TRACE("a list answer that trickles without stalling");
        Outcome o = trickling.get();
        EXPECT_TRUE(o.error.starts_with("GET \"")) << o.error;
        EXPECT_NE(o.error.find("timed out"), std::string::npos) << o.error;
        EXPECT_GE(o.took, 29.9);
        EXPECT_LT(o.took, 33);
    }
}

}  // namespace
