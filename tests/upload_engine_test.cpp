#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "timeutil.hpp"
#include "upload_engine.hpp"

namespace {

constexpr int64_t MiB = 1024 * 1024;

// Bytes that differ from chunk to chunk, so a misplaced chunk shows.
std::string fileBytes(int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    // A xorshift generator with a fixed seed, so a given size always yields the same bytes. The
    // seed must not be zero: zero maps to itself and would fill the file with one value.
    uint32_t x = 2463534242u;
    for (auto& c : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// One recorded chunk request, reduced to what the tests compare. The defaulted equality lets
// EXPECT_EQ compare whole vectors, and with them the order of the chunks.
struct ChunkPut {
    std::string target;
    size_t length;
    bool operator==(const ChunkPut&) const = default;
};

class UploadEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        session = Session{newClient(svc.baseURL()), "tok", "acct"};
    }

    // ctx (its cancellation) with this test's timers.
    Context timed(const Context& ctx = Context::background()) const { return ctx.with(timers); }

    std::string makeFile(const std::string& name, int64_t size) {
        std::string path = tmp.file(name);
        EXPECT_TRUE(platform::writeFileAtomic(path, fileBytes(size), 0644));
        return path;
    }

    // Computes the key from the file as it is now, and the file must exist. A test that changes
    // the file and still needs the old state has to take the key first.
    std::string keyOf(const std::string& path) {
        auto info = platform::statFile(path);
        return uploadKey(*platform::identityPath(*platform::absPath(path)), info->size, info->modTimeNs);
    }

    Result<Video> upload(const std::string& path, const Context& ctx = Context::background()) {
        auto info = platform::statFile(path);
        progressReporter progress = newProgressReporter(progressOut, "uploading", info->size);
        return runUpload(timed(ctx), session, progress, path, {.Privacy = "unlisted"});
    }

    // run (an upload of path, or a claim of it) has to wait for another run holding the
    // lock: during runs once it waits, then the lock is let go.
    template <class Run>
    auto whileHeld(const std::string& path, Run run, const std::function<void()>& during) {
        auto held = lockUploadState(Context::background(), keyOf(path), {});  // as another run would
        EXPECT_TRUE(held);
        auto result = std::async(std::launch::async, run);
        while (progressOut.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        during();
        { auto release = std::move(*held); }
        return result.get();
    }
    Result<Video> uploadWhileHeld(const std::string& path, const std::function<void()>& during) {
        return whileHeld(path, [&] { return upload(path); }, during);
    }

    // Lists every recorded PUT in order, failed attempts included, and checks the headers of each
    // on the way. It covers the requests since the last clearRequests.
    std::vector<ChunkPut> chunkPuts() const {
        std::vector<ChunkPut> puts;
        for (const auto& r : svc.requests()) {
            if (r.method == "PUT") {
                EXPECT_EQ(r.header("content-length"), std::to_string(r.bodySize));
                EXPECT_EQ(r.header("content-type"), "application/octet-stream");
                puts.push_back({r.target, r.bodySize});
            }
        }
        return puts;
    }

    // With POST, the suffix "/api/uploads" counts opened sessions only, because a completion
    // request ends in "/complete".
    int count(const std::string& method, const std::string& suffix) const {
        int n = 0;
        for (const auto& r : svc.requests()) n += r.method == method && r.target.ends_with(suffix);
        return n;
    }

    // Compares with == inside EXPECT_TRUE, so a mismatch does not print megabytes of file content.
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    void expectAssembled(const Video& v, const std::string& path) {
        auto assembled = svc.uploadedFile(v.ID);
        ASSERT_TRUE(assembled);
        EXPECT_TRUE(*platform::readFile(*assembled) == *platform::readFile(path)) << "assembled bytes differ";
    }

    // A state as this fixture's runs write it: of this service and account.
    UploadState ours(UploadState state) const {
        state.Server = svc.baseURL();
        state.Account = "acct";
        return state;
    }

    // Waits into the next whole second of the clock that records are dated by.
    static void nextSecond() {
        auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::milliseconds(1020));
    }

    // A session of size bytes with every chunk in, as another run leaves it; its id.
    std::string sessionWithEveryChunk(int64_t size, const std::string& token) {
        auto created = session.client->CreateUpload(Context::background(), token,
                                                    {.Title = "theirs", .Filename = "x.mp4", .Size = size, .ChunkSize = 8 * MiB});
        EXPECT_TRUE(created);
        ChunkReader bytes = [](char* buf, size_t n, int64_t) -> Result<size_t> { return std::string(n, 'x').copy(buf, n); };
        EXPECT_TRUE(session.client->UploadChunk(Context::background(), token, created->UploadID, 0, size, bytes));
        return created->UploadID;
    }

    // The upload id in the service's session for the one upload made so far.
    std::string onlyUploadID() const {
        for (const auto& r : svc.requests()) {
            // 13 is the length of "/api/uploads/". In "/api/uploads/u%2F0/chunks/0" the chunks
            // part starts at 18, which leaves the 5 characters "u%2F0", still in escaped form. The
            // first PUT decides, so a test that opens another session has to clear the requests
            // before it.
            if (r.method == "PUT") return r.target.substr(13, r.target.find("/chunks/") - 13);
        }
        return "";
    }

    // Names in the uploads folder, sorted.
    std::vector<std::string> uploadsFolder() const {
        std::vector<std::string> names;
        // With an error code, a folder that does not exist gives an empty walk instead of an
        // exception. An empty result thus means that no state is left, whether or not the folder
        // was ever made.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tmp.file("conf/uploads"), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    UploadTimers timers{.retrySleep = [this](const Context&, std::chrono::milliseconds d) { slept.push_back(d); },
                        .pollInterval = std::chrono::milliseconds(1)};
    TempDir tmp;
    ScopedEnv home{"REELBOX_HOME", tmp.file("conf").c_str()};
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    Session session;
    StringWriter progressOut;
    std::vector<std::chrono::milliseconds> slept;
};

TEST_F(UploadEngine, ChunkGridSendsEveryByteOnce) {
    struct Case {
        int64_t size;
        std::vector<size_t> chunks;
    };
    // The sizes sit on the edges of the grid: one byte over a chunk makes a second chunk of one
    // byte, while an exact multiple makes no empty chunk at the end.
    const Case cases[] = {
        {8 * MiB + 1, {8 * MiB, 1}},
        {16 * MiB, {8 * MiB, 8 * MiB}},
        {0, {}},  // the service expects no chunk: completion at once
        {5, {5}},
    };
    for (const auto& c : cases) {
        // Without this, onlyUploadID would return the session of an earlier case.
        svc.clearRequests();
        std::string path = makeFile("clip.bin", c.size);
        auto v = upload(path);
        ASSERT_TRUE(v) << v.error().message;
        std::vector<ChunkPut> want;
        for (size_t i = 0; i < c.chunks.size(); ++i)
            want.push_back({"/api/uploads/" + onlyUploadID() + "/chunks/" + std::to_string(i), c.chunks[i]});
        EXPECT_EQ(chunkPuts(), want) << "size " << c.size;
        expectAssembled(*v, path);
        EXPECT_EQ(v->Title, "clip");
        EXPECT_FALSE(loadUploadState(keyOf(path))) << "state file left after success";
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << "size " << c.size;
    }
    // Requests are cleared for each case, so this is the opening request of the last one, with
    // size 5. The description, password and tags were empty and do not appear in the body at all.
    auto create = svc.requests().front();
    EXPECT_EQ(create.body, R"({"title":"clip","privacy":"unlisted","filename":"clip.bin","size":5,"chunkSize":8388608})");
}

TEST_F(UploadEngine, EmptyFileWithOneExpectedChunkSendsAnEmptyChunk) {
    // The id holds a slash, which must be escaped as %2F in later paths or the next two canned
    // replies would not match. An empty file needs no chunk by the usual count, yet a service that
    // expects exactly one gets one with no bytes.
    svc.inject({"POST", "/api/uploads", {200, R"({"uploadId":"u/0","chunkSize":8388608,"totalChunks":1})"}, 1});
    svc.inject({"PUT", "/api/uploads/u%2F0/chunks/0", {204, "", ""}, 1});
    svc.inject({"POST", "/api/uploads/u%2F0/complete", {200, R"({"id":"v0","status":"ready"})"}, 1});
    auto v = upload(makeFile("empty.mp4", 0));
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->ID, "v0");
    EXPECT_EQ(chunkPuts(), (std::vector<ChunkPut>{{"/api/uploads/u%2F0/chunks/0", 0}}));
}

TEST_F(UploadEngine, SessionThatDoesNotFitTheFileIsRefused) {
    struct Case {
        int64_t size;
        int totalChunks;
        bool resumed;  // the session is a saved one, whose status the service reports
    };
    // More chunks than the file can fill, or fewer than it needs: either would send
    // a chunk of no bytes or complete a video without all of them. A resumed session
    // is judged by the service's count, whatever the saved state says.
    const Case cases[] = {{5, 2, false}, {8 * MiB + 1, 1, false}, {5, 0, false}, {0, 2, false},
                          {5, 2, true},  {8 * MiB + 1, 1, true}};
    for (const auto& c : cases) {
        svc.clearRequests();
        std::string path = makeFile("odd.mp4", c.size);
        int64_t needed = (c.size + 8 * MiB - 1) / (8 * MiB);
        if (c.resumed) {
            auto info = platform::statFile(path);
            ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = "odd", .Size = info->size, .ModTime = info->modTimeNs,
                                                           .ChunkSize = 8 * MiB, .TotalChunks = needed})));
            svc.inject({"GET", "/api/uploads/odd",
                        {200, fmt::format(R"({{"receivedChunks":0,"totalChunks":{},"complete":false}})", c.totalChunks)}, 1});
        } else {
            svc.inject({"POST", "/api/uploads",
                        {200, fmt::format(R"({{"uploadId":"odd","chunkSize":8388608,"totalChunks":{}}})", c.totalChunks)}, 1});
        }
        auto v = upload(path);
        ASSERT_FALSE(v) << "size " << c.size;
        EXPECT_EQ(v.error().message, fmt::format("upload session odd expects {} chunks, but the file makes {} chunks of "
                                                 "8388608 bytes",
                                                 c.totalChunks, needed));
        EXPECT_TRUE(chunkPuts().empty());
        EXPECT_EQ(count("POST", "/complete"), 0);
        EXPECT_FALSE(loadUploadState(keyOf(path)));
    }
}

TEST_F(UploadEngine, FailingChunkKeepsStateAndReRunSendsOnlyMissingChunks) {
    std::string path = makeFile("big.mp4", 24 * MiB + 5);
    bool failing = true;
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        // Targets count chunks from 0 and messages from 1, so /chunks/1 is reported as chunk 2/4.
        // The file of 24 MiB + 5 bytes makes three full chunks and one of 5 bytes.
        if (failing && r.method == "PUT" && r.target.ends_with("/chunks/1")) return refservice::Reply{500, "disk full", "text/plain"};
        return std::nullopt;
    });
    auto first = upload(path);
    ASSERT_FALSE(first);
    std::string id = onlyUploadID();
    EXPECT_EQ(first.error().message,
              fmt::format("chunk 2/4: /api/uploads/{}/chunks/1: 500 disk full (resume later with the same command "
                          "\u2014 upload id {} is saved)",
                          id, id));
    // Five attempts in all, with a pause between each two. That gives the four delays below, each
    // double the one before.
    EXPECT_EQ(count("PUT", "/chunks/1"), 5);
    using std::chrono::milliseconds;
    EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}));
    auto state = loadUploadState(keyOf(path));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->UploadID, id);
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{keyOf(path) + ".json"}) << "no lock file beside the state";

    // The responder holds this flag by reference, so from here on it lets the service answer every
    // chunk.
    failing = false;
    svc.clearRequests();
    // Cleared so that the first progress line belongs to the second run. Chunk 0 landed earlier,
    // so when chunk 1 lands the position is 16 of 24 MiB, or 66.7%.
    progressOut.clear();
    auto second = upload(path);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(chunkPuts(), (std::vector<ChunkPut>{{"/api/uploads/" + id + "/chunks/1", 8 * MiB},
                                                  {"/api/uploads/" + id + "/chunks/2", 8 * MiB},
                                                  {"/api/uploads/" + id + "/chunks/3", 5}}));
    EXPECT_EQ(count("POST", "/api/uploads"), 0) << "a resume opens no session";
    // Progress carries the position in the file, not the bytes of this run.
    EXPECT_TRUE(progressOut.str().starts_with("uploading  66.7%  16.0MiB / 24.0MiB")) << progressOut.str();
    expectAssembled(*second, path);
    EXPECT_FALSE(loadUploadState(keyOf(path)));
}

TEST_F(UploadEngine, FinalizeFailureThenReRunsOnlyComplete) {
    std::string path = makeFile("clip.mp4", 10);
    // The prefix ends in a slash, so it matches the completion request but not the POST to
    // /api/uploads that opens the session.
    svc.inject({"POST", "/api/uploads/", {503, "try later", "text/plain"}, 1});
    auto first = upload(path);
    ASSERT_FALSE(first);
    // Read now because the later runs send no chunk, and onlyUploadID finds the id in a chunk
    // request.
    std::string id = onlyUploadID();
    EXPECT_EQ(first.error().message, fmt::format("finalize: /api/uploads/{}/complete: 503 try later (all chunks landed "
                                                 "\u2014 retry `complete` by re-running upload)",
                                                 id));
    ASSERT_TRUE(loadUploadState(keyOf(path)));

    svc.clearRequests();
    svc.inject({"POST", "/api/uploads/", {503, "still down", "text/plain"}, 1});
    auto second = upload(path);
    ASSERT_FALSE(second);
    // A run that finds all chunks already received goes straight to completion, and its error
    // comes without the finalize wording of the first run.
    EXPECT_EQ(second.error().message, fmt::format("/api/uploads/{}/complete: 503 still down", id));
    EXPECT_TRUE(chunkPuts().empty());

    progressOut.clear();
    auto third = upload(path);
    ASSERT_TRUE(third) << third.error().message;
    expectAssembled(*third, path);
    EXPECT_FALSE(loadUploadState(keyOf(path)));
    EXPECT_TRUE(progressOut.str().empty()) << "nothing was sent, nothing reported";
}

TEST_F(UploadEngine, SessionCompletedByARunThatNeverHeardTheAnswerIsNotCompletedAgain) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    auto made = upload(path);
    ASSERT_TRUE(made) << made.error().message;
    // That run died after the service completed the session, before the answer came.
    UploadState lost = ours({.UploadID = onlyUploadID(), .Path = path, .Size = 8 * MiB + 3, .ModTime = platform::statFile(path)->modTimeNs});
    ASSERT_TRUE(saveUploadState(keyOf(path), lost));
    svc.inject({.method = "POST", .pathPrefix = "/api/uploads/", .reply = {.status = 409, .body = "upload already completed"}, .times = -1});
    svc.clearRequests();

    auto again = upload(path);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->ID, made->ID);
    EXPECT_EQ(again->Title, "clip");
    EXPECT_EQ(count("POST", "/complete"), 0);
    EXPECT_TRUE(chunkPuts().empty());
    EXPECT_EQ(svc.videos().size(), 1u);
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{});

    // The video is there no more: the state stays, and the error says what happened.
    ASSERT_TRUE(saveUploadState(keyOf(path), lost));
    svc.inject({.method = "GET", .pathPrefix = "/api/videos/", .reply = {.status = 404, .body = "not found"}, .times = 1});
    auto gone = upload(path);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, fmt::format("upload {} already made video {}, which cannot be read: /api/videos/{}: 404 not found",
                                                lost.UploadID, made->ID, made->ID));
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{keyOf(path) + ".json"});
}

TEST_F(UploadEngine, ForgottenSessionStartsOverSilently) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    auto info = platform::statFile(path);
    ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = "gone", .Size = info->size, .ModTime = info->modTimeNs})));
    CapturedStreams streams;
    auto v = upload(path);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(count("GET", "/api/uploads/gone"), 1);
    EXPECT_EQ(chunkPuts().size(), 2u);
    EXPECT_EQ(chunkPuts()[0].target, "/api/uploads/" + onlyUploadID() + "/chunks/0");
    expectAssembled(*v, path);
    EXPECT_EQ(streams.err.str(), "");
    EXPECT_EQ(streams.out.str(), "");
}

// A status query that fails in a way that may pass keeps the saved session and says
// how to go on: the session may have made its video already.
TEST_F(UploadEngine, FailedStatusQueryKeepsTheSessionInsteadOfOpeningASecond) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    auto made = upload(path);
    ASSERT_TRUE(made) << made.error().message;
    // That run died after the service completed the session, before the answer came.
    std::string id = onlyUploadID();
    auto info = platform::statFile(path);
    ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = id, .Size = info->size, .ModTime = info->modTimeNs})));
    const std::string kept = " (the saved upload is kept; run the same command again)";
    for (int code : {500, 502, 503, 401, 408, 429}) {
        svc.inject({"GET", "/api/uploads/" + id, {code, "down", "text/plain"}, 1});
        auto failed = upload(path);
        ASSERT_FALSE(failed) << code;
        EXPECT_EQ(failed.error().message, fmt::format("query upload session: /api/uploads/{}: {} down{}", id, code, kept));
        ASSERT_NE(failed.error().find<HTTPStatus>(), nullptr) << "the cause stays inspectable";
        EXPECT_TRUE(loadUploadState(keyOf(path))) << code << ": the session is kept for the next run";
    }
    svc.inject({"GET", "/api/uploads/" + id, {.dropConnection = true}, -1});  // curl tries a dropped reuse again
    auto dropped = upload(path);
    svc.clearFaults();
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().message.starts_with("query upload session: ")) << dropped.error().message;
    EXPECT_TRUE(dropped.error().message.ends_with(kept)) << dropped.error().message;
    EXPECT_TRUE(loadUploadState(keyOf(path)));

    auto again = upload(path);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->ID, made->ID);
    EXPECT_EQ(count("POST", "/api/uploads"), 1) << "no second session";
    EXPECT_EQ(svc.videos().size(), 1u);
}

// A saved session that the service refuses for good is given up: the run opens a new
// one at once, sends the file from its start and leaves no state behind.
TEST_F(UploadEngine, SessionRefusedForGoodStartsOver) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    auto info = platform::statFile(path);
    for (int code : {410, 403, 400, 422}) {
        svc.clearRequests();
        ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = "refused", .Size = info->size, .ModTime = info->modTimeNs})));
        svc.inject({.method = "GET", .pathPrefix = "/api/uploads/refused", .reply = {.status = code, .body = "no"}, .times = -1});
        auto v = upload(path);
        svc.clearFaults();
        ASSERT_TRUE(v) << code << ": " << v.error().message;
        EXPECT_EQ(count("GET", "/api/uploads/refused"), 1) << code;
        EXPECT_EQ(count("POST", "/api/uploads"), 1) << code;
        EXPECT_EQ(chunkPuts().size(), 2u) << code;
        expectAssembled(*v, path);
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << code;
    }
}

TEST_F(UploadEngine, ModifiedFileOpensANewSessionAndLeavesTheOldState) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    // Five failures use up the five attempts at the first chunk. The run ends with its state
    // saved, and no canned reply is left for the next run.
    svc.inject({"PUT", "/api/uploads/", {500, "no", "text/plain"}, 5});
    ASSERT_FALSE(upload(path));
    std::string oldKey = keyOf(path);
    ASSERT_TRUE(loadUploadState(oldKey));

    // Only the time moves and the bytes stay the same, which is enough to give the file another
    // key.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    ASSERT_NE(keyOf(path), oldKey);
    svc.clearRequests();
    auto v = upload(path);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(count("POST", "/api/uploads"), 1);
    EXPECT_EQ(chunkPuts().front().target, "/api/uploads/" + onlyUploadID() + "/chunks/0");
    EXPECT_TRUE(loadUploadState(oldKey)) << "the old version's state stays behind";
}

TEST_F(UploadEngine, CancelledUploadKeepsItsState) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    Context ctx;
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        // Cancels while the client is waiting for the answer to its first chunk, so the request
        // itself is cut short and not just a pause between requests.
        if (r.method == "PUT") ctx.cancel();
        return std::nullopt;
    });
    auto v = upload(path, ctx);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message.find("chunk 1/2: "), std::string::npos) << v.error().message;
    EXPECT_NE(v.error().message.find("context canceled"), std::string::npos) << v.error().message;
    EXPECT_EQ(count("PUT", "/chunks/0"), 1) << "remaining attempts fail without a request";
    EXPECT_TRUE(loadUploadState(keyOf(path)));
}

TEST_F(UploadEngine, CancellationCutsARetrySleepShort) {
    timers = UploadTimers{};  // the real sleeper: 0.5 s, 1 s, 2 s, 4 s
    std::string path = makeFile("clip.mp4", 100);
    svc.inject({.method = "PUT", .pathPrefix = "/api/uploads/", .reply = {.status = 503}, .times = -1});
    Context ctx;
    auto result = std::async(std::launch::async, [&] { return upload(path, ctx); });
    while (count("PUT", "/chunks/0") < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();  // during the four-second sleep before the last attempt
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    auto v = result.get();
    ASSERT_FALSE(v);
    EXPECT_EQ(count("PUT", "/chunks/0"), 4);
    EXPECT_TRUE(loadUploadState(keyOf(path)));
}

// Another process of the same user uploading the file: this run waits, says so once,
// and a cancellation ends the wait; the other run goes on.
TEST_F(UploadEngine, UploadInAnotherProcessIsWaitedForUntilCancelled) {
    std::string path = makeFile("clip.mp4", 10);
    std::atomic<bool> release = false;
    // Holds the other process inside its chunk request, and so keeps its upload unfinished, until
    // the test sets release.
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        while (r.method == "PUT" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    });
    std::string server = "REELBOX_SERVER=" + svc.baseURL();
    auto other = std::async(std::launch::async, [&] { return runBinary({"upload", path}, {"REELBOX_TOKEN=tok", server}); });
    while (count("PUT", "/chunks/0") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The other process has sent a chunk by now, so it already holds the upload's lock and this
    // run is bound to wait.
    Context ctx;
    auto waiting = std::async(std::launch::async, [&] { return upload(path, ctx); });
    while (progressOut.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The notice has been printed, so the cancellation arrives during the wait and not before it.
    ctx.cancel();
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, Context::canceledError().message);
    EXPECT_EQ(progressOut.str(), "waiting for another upload of " + *platform::absPath(path) + " to finish\u2026\n");
    release = true;
    RunResult r = other.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count("POST", "/api/uploads"), 1) << "the waiting run opened a session";
    EXPECT_EQ(svc.videos().size(), 1u);
}

// Runs that wait for the same upload end with the video it made; a later run of the
// same file, or one that finds the record of an upload ended before, uploads anew.
TEST_F(UploadEngine, ConcurrentUploadsOfOneFileMakeOneVideo) {
    std::string path = makeFile("clip.mp4", 8 * MiB + 3);
    constexpr int runs = 3;
    std::vector<StringWriter> notices(runs);
    auto waiting = [&] {
        int n = 0;
        for (const auto& w : notices) n += w.str().starts_with("waiting for another upload of ");
        return n;
    };
    // The first chunk is held back until the other runs wait for the first.
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        if (r.method == "PUT" && r.target.ends_with("/chunks/0")) {
            while (waiting() < runs - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    });
    std::vector<std::string> ids(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            Session own{newClient(svc.baseURL()), "tok", "acct"};
            progressReporter progress = newProgressReporter(notices[i], "uploading", 8 * MiB + 3);
            auto v = runUpload(timed(), own, progress, path, {.Privacy = "unlisted"});
            ids[i] = v ? v->ID : "error: " + v.error().message;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(svc.videos().size(), 1u) << ids[0] << " " << ids[1] << " " << ids[2];
    for (const auto& id : ids) EXPECT_EQ(id, svc.videos()[0].ID);
    EXPECT_EQ(count("POST", "/api/uploads"), 1) << "one session";
    EXPECT_EQ(count("POST", "/complete"), 1);
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << "the record outlived the waiting runs";

    struct Later {
        std::string name;
        std::optional<UploadState> left;  // in the state file before the run
    };
    auto info = platform::statFile(path);
    const UploadState ended = ours({.UploadID = "u-old", .Size = info->size, .ModTime = info->modTimeNs,
                                    .VideoID = ids[0], .CompletedAt = "2026-01-02T03:04:05Z"});
    UploadState ahead = ended;  // written by a clock that was ahead
    ahead.CompletedAt = formatRFC3339(std::chrono::system_clock::now() + std::chrono::hours(1));
    const Later later[] = {{"a run after the others", std::nullopt},
                           {"a record of an upload ended before", ended},
                           {"a record dated after now", ahead}};
    for (const auto& l : later) {
        if (l.left) {
            ASSERT_TRUE(saveUploadState(keyOf(path), *l.left));
        }
        auto again = upload(path);
        ASSERT_TRUE(again) << l.name << ": " << again.error().message;
        EXPECT_NE(again->ID, ids[0]) << l.name;
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << l.name;
    }
}

// The version of the file that the upload key names is the only one ever completed.
TEST_F(UploadEngine, FileChangedDuringTheUploadIsNeverCompleted) {
    struct Case {
        std::string name;
        int64_t size;
        std::function<void(const std::string&)> change;
    };
    auto appendTo = [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; };
    auto overwrite = [](const std::string& path) {
        std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << "new bytes";
    };
    auto truncate = [](const std::string& path) { std::filesystem::resize_file(path, 100); };
    // Each half of the version alone: the size with the time put back, or the time.
    auto appendKeepingTheTime = [&](const std::string& path) {
        auto time = std::filesystem::last_write_time(path);
        appendTo(path);
        std::filesystem::last_write_time(path, time);
    };
    auto touch = [](const std::string& path) {
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    };
    const Case cases[] = {
        {"append during the first of two chunks", 8 * MiB + 3, appendTo},
        {"overwrite in place during the only chunk", 10, overwrite},
        {"truncate during the first of two chunks", 8 * MiB + 3, truncate},
        {"size changed, time kept, during the first of two chunks", 8 * MiB + 3, appendKeepingTheTime},
        {"size changed, time kept, during the only chunk", 10, appendKeepingTheTime},
        {"time changed, bytes kept, during the only chunk", 10, touch},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        std::string path = makeFile("clip.mp4", c.size);
        // Older than any write the test makes, however coarse the clock.
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
        // Held by value: a request still being served after this case has ended
        // (the server may yet answer a chunk the client gave up on) finds them alive.
        auto changed = std::make_shared<std::atomic<bool>>(false);
        svc.setResponder([changed, change = c.change, path](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            if (r.method == "PUT" && !changed->exchange(true)) change(path);
            return std::nullopt;
        });
        auto v = upload(path);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().message, *platform::absPath(path) + " changed during the upload, so no video was made of it; "
                                                               "upload it again once it stays unchanged")
            << c.name;
        EXPECT_EQ(count("POST", "/complete"), 0) << c.name;
        // A chunk cut short while it is read fails and is tried again; no later chunk goes.
        for (const auto& put : chunkPuts()) EXPECT_TRUE(put.target.ends_with("/chunks/0")) << c.name << ": " << put.target;
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << c.name << ": state kept";
        std::filesystem::remove(path);
    }
}

// A file replaced while its upload waited for another run is not uploaded at all.
TEST_F(UploadEngine, FileReplacedWhileWaitingForTheLockIsNotUploaded) {
    std::string path = makeFile("clip.mp4", 10);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
    ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = "earlier", .Size = 10,
                                                   .ModTime = platform::statFile(path)->modTimeNs})));
    auto v = uploadWhileHeld(path, [&] { ASSERT_TRUE(platform::writeFileAtomic(path, "another file", 0644)); });
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, *platform::absPath(path) + " changed during the upload, so no video was made of it; "
                                                           "upload it again once it stays unchanged");
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << "state kept";
}

// A state or record of another service or account, or one of an earlier version of
// the program that did not say whose it was, is never resumed, completed or reported:
// the run opens its own session, whose state takes the file version's one slot.
TEST_F(UploadEngine, AnotherServicesOrAccountsUploadIsNeverUsed) {
    std::string path = makeFile("clip.mp4", 10);
    auto info = platform::statFile(path);
    struct Case {
        std::string name;
        std::string server, account;
        bool record;  // a made video, written while this run waited; else an unfinished session
    };
    const std::string elsewhere = "http://127.0.0.1:9";
    const Case cases[] = {
        {"a state of an earlier version", "", "", false},     {"another service's state", elsewhere, "acct", false},
        {"another account's state", svc.baseURL(), "x", false}, {"a record of an earlier version", "", "", true},
        {"another service's record", elsewhere, "acct", true},  {"another account's record", svc.baseURL(), "x", true},
    };
    for (const auto& c : cases) {
        // Someone else's session that this service knows by the saved id.
        std::string theirs = sessionWithEveryChunk(10, "them");
        Video made = svc.addVideo({.Title = "someone else's video", .Status = "ready"});
        UploadState other{.UploadID = theirs, .Size = info->size, .ModTime = info->modTimeNs,
                          .Server = c.server, .Account = c.account};
        svc.clearRequests();
        progressOut.clear();
        Result<Video> v;
        if (c.record) {
            v = uploadWhileHeld(path, [&] {
                other.VideoID = made.ID;
                other.CompletedAt = formatRFC3339(std::chrono::system_clock::now());
                ASSERT_TRUE(saveUploadState(keyOf(path), other));
            });
        } else {
            ASSERT_TRUE(saveUploadState(keyOf(path), other));
            v = upload(path);
        }
        ASSERT_TRUE(v) << c.name << ": " << v.error().message;
        EXPECT_NE(v->ID, made.ID) << c.name;
        expectAssembled(*v, path);
        EXPECT_EQ(count("POST", "/api/uploads"), 1) << c.name << ": its own session";
        for (const auto& r : svc.requests())
            EXPECT_EQ(r.target.find(theirs + "/"), std::string::npos) << c.name << ": " << r.method << " " << r.target;
        EXPECT_EQ(count("GET", "/api/uploads/" + theirs), 0) << c.name << ": resumed";
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << c.name;
    }
}

// A waiting run that fails before it reports the video made for it (it cannot read
// the video, or its access fails) leaves the session for the same command run again,
// which asks the service and ends with that video.
TEST_F(UploadEngine, VideoAWaitingRunDidNotReportIsTheNextRunsResult) {
    std::string path = makeFile("clip.mp4", 10);
    auto info = platform::statFile(path);
    progressReporter claims = newProgressReporter(progressOut, "uploading", 10);
    struct Case {
        std::string name;
        std::function<bool()> run;  // whether it failed
    };
    const Case cases[] = {
        {"the video cannot be read", [&] { return !upload(path); }},
        {"the run ends after its claim", [&] { return claimUpload(Context::background(), path, claims).has_value(); }},
    };
    for (const auto& c : cases) {
        std::string theirs = sessionWithEveryChunk(10, "tok");
        auto made = session.client->CompleteUpload(Context::background(), "tok", theirs);
        ASSERT_TRUE(made);
        svc.inject({"GET", "/api/videos/" + made->ID, {500, "busy", "text/plain"}, 1});
        progressOut.clear();
        bool failed = whileHeld(path, c.run, [&] {
            ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = theirs, .Size = info->size, .ModTime = info->modTimeNs,
                                                           .VideoID = made->ID,
                                                           .CompletedAt = formatRFC3339(std::chrono::system_clock::now())})));
        });
        ASSERT_TRUE(failed) << c.name;
        svc.clearFaults();
        svc.clearRequests();
        nextSecond();  // the record is older than the next run's asking
        auto again = upload(path);
        ASSERT_TRUE(again) << c.name << ": " << again.error().message;
        EXPECT_EQ(again->ID, made->ID) << c.name;
        EXPECT_EQ(count("POST", "/api/uploads"), 0) << c.name << ": a second video";
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << c.name;
    }
}

// Runs for another service, or another account, that wait for this one's upload of
// the same file version make their own video there.
TEST_F(UploadEngine, RunsForAnotherServiceOrAccountWaitingForThisOneMakeTheirOwn) {
    refservice::Service second{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(second.start());
    struct Case {
        std::string name;
        refservice::Service& service;
        std::string account;
    } cases[] = {{"another service", second, "acct"}, {"another account", svc, "acct-2"}};
    for (const auto& c : cases) {
        std::string path = makeFile("clip.mp4", 20000);
        progressOut.clear();
        svc.clearRequests();
        std::atomic<bool> waited = false;
        svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
            while (r.method == "PUT" && !waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::nullopt;
        });
        auto first = std::async(std::launch::async, [&] { return upload(path); });
        while (count("PUT", "/chunks/0") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Session theirs{newClient(c.service.baseURL() + "/"), "tok-2", c.account};
        StringWriter notices;
        progressReporter progress = newProgressReporter(notices, "uploading", 20000);
        auto other = std::async(std::launch::async, [&] { return runUpload(timed(), theirs, progress, path, {}); });
        while (notices.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waited = true;
        auto mine = first.get();
        auto them = other.get();
        svc.setResponder({});
        ASSERT_TRUE(mine) << c.name << ": " << mine.error().message;
        ASSERT_TRUE(them) << c.name << ": " << them.error().message;
        expectAssembled(*mine, path);
        auto stored = c.service.uploadedFile(them->ID);
        ASSERT_TRUE(stored) << c.name << ": reported " << them->ID << ", not made there";
        EXPECT_EQ(*platform::readFile(*stored), *platform::readFile(path)) << c.name;
        if (&c.service == &svc) {
            EXPECT_NE(them->ID, mine->ID) << c.name << ": one video for two accounts";
        }
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{}) << c.name;
    }
}

// Runs of one file version for two services take turns in its one slot. A run for
// the second service that takes the slot once the first service's video is made
// keeps the record of that video, so a run for the first service that waited all
// along still ends with it, whether the second run waited too or came later.
TEST_F(UploadEngine, RecordOfAVideoOutlastsAnotherServicesTurn) {
    refservice::Service second{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(second.start());
    const Context bg = Context::background();
    for (bool secondWaited : {true, false}) {
        SCOPED_TRACE(secondWaited ? "the second service's run waited too" : "the second service's run came later");
        std::string path = makeFile("clip.mp4", 20000);
        auto info = platform::statFile(path);
        std::string first = sessionWithEveryChunk(20000, "tok");
        auto made = session.client->CompleteUpload(bg, "tok", first);
        ASSERT_TRUE(made);
        svc.clearRequests();
        // The first run uploads (its lock held here); another run for its service waits.
        auto held = lockUploadState(bg, keyOf(path), {});
        ASSERT_TRUE(held);
        progressOut.clear();
        auto sameService = std::async(std::launch::async, [&] { return upload(path); });
        while (progressOut.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Session other{newClient(second.baseURL()), "tok-2", "acct"};
        StringWriter notices;
        progressReporter progress = newProgressReporter(notices, "uploading", 20000);
        auto otherService = [&] { return runUpload(timed(), other, progress, path, {}); };
        std::future<Result<Video>> waiting;
        if (secondWaited) {
            // Waited long enough that it polls the lock less often than the newcomer.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            waiting = std::async(std::launch::async, otherService);
            while (notices.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The first run ends, leaving the record for the run waiting.
        ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = first, .Size = info->size, .ModTime = info->modTimeNs,
                                                       .VideoID = made->ID,
                                                       .CompletedAt = formatRFC3339(std::chrono::system_clock::now())})));
        { auto release = std::move(*held); }
        auto theirs = secondWaited ? waiting.get() : otherService();
        auto mine = sameService.get();
        ASSERT_TRUE(theirs) << theirs.error().message;
        ASSERT_TRUE(mine) << mine.error().message;
        EXPECT_EQ(mine->ID, made->ID) << "a second video on the first service";
        EXPECT_EQ(count("POST", "/api/uploads"), 0);
        auto stored = second.uploadedFile(theirs->ID);
        ASSERT_TRUE(stored) << "reported " << theirs->ID << ", not made on the second service";
        EXPECT_EQ(*platform::readFile(*stored), *platform::readFile(path));
        EXPECT_EQ(uploadsFolder(), std::vector<std::string>{});
        ASSERT_TRUE(platform::removeFile(path));
    }
}

// A run that reports a video it finds recorded in the slot, which meanwhile holds
// another service's session that its service completed without its run hearing it
// (the answer lost), leaves that session there: the other service's run that waited
// resumes it and ends with its video instead of making a second.
TEST_F(UploadEngine, ReportingARecordedVideoKeepsAnotherServicesSession) {
    refservice::Service second{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(second.start());
    const Context bg = Context::background();
    std::string path = makeFile("clip.mp4", 20000);
    auto info = platform::statFile(path);
    std::string first = sessionWithEveryChunk(20000, "tok");
    auto made = session.client->CompleteUpload(bg, "tok", first);
    ASSERT_TRUE(made);
    Session other{newClient(second.baseURL()), "tok-2", "acct"};
    auto theirs = other.client->CreateUpload(bg, "tok-2", {.Title = "theirs", .Filename = "clip.mp4", .Size = 20000,
                                                           .ChunkSize = 8 * MiB});
    ASSERT_TRUE(theirs);
    ChunkReader bytes = [](char* buf, size_t n, int64_t) -> Result<size_t> { return std::string(n, 'x').copy(buf, n); };
    ASSERT_TRUE(other.client->UploadChunk(bg, "tok-2", theirs->UploadID, 0, 20000, bytes));
    auto lost = other.client->CompleteUpload(bg, "tok-2", theirs->UploadID);
    ASSERT_TRUE(lost);
    second.clearRequests();

    auto held = lockUploadState(bg, keyOf(path), {});
    ASSERT_TRUE(held);
    StringWriter notices;
    progressReporter progress = newProgressReporter(notices, "uploading", 20000);
    auto otherService = std::async(std::launch::async, [&] { return runUpload(bg, other, progress, path, {}); });
    while (notices.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waited long enough that it polls the lock less often than the newcomer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progressOut.clear();
    auto sameService = std::async(std::launch::async, [&] { return upload(path); });
    while (progressOut.str().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The other service's run left its session, with the record of this service's video beside it.
    ASSERT_TRUE(saveUploadState(keyOf(path), UploadState{
        .UploadID = theirs->UploadID, .Size = info->size, .ModTime = info->modTimeNs,
        .Server = other.client->baseURL, .Account = "acct",
        .Others = {{first, made->ID, formatRFC3339(std::chrono::system_clock::now()), svc.baseURL(), "acct"}}}));
    { auto release = std::move(*held); }
    auto mine = sameService.get();
    auto them = otherService.get();
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_TRUE(them) << them.error().message;
    EXPECT_EQ(mine->ID, made->ID);
    EXPECT_EQ(them->ID, lost->ID) << "a second video on the other service";
    auto requests = second.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.method == "POST" && r.target == "/api/uploads"; }),
              0);
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{});
}

// The time a run asked for the lock is taken before it waits: a record written in a
// later second, and the lock let go in a later second still, is the waiting run's result.
TEST_F(UploadEngine, RecordWrittenWhileARunWaitedIsItsResult) {
    std::string path = makeFile("clip.mp4", 10);
    auto info = platform::statFile(path);
    Video made = svc.addVideo({.Title = "made by the run it waited for", .Status = "ready"});
    auto v = uploadWhileHeld(path, [&] {
        nextSecond();
        ASSERT_TRUE(saveUploadState(keyOf(path), ours({.UploadID = "theirs", .Size = info->size, .ModTime = info->modTimeNs,
                                                       .VideoID = made.ID,
                                                       .CompletedAt = formatRFC3339(std::chrono::system_clock::now())})));
        nextSecond();
    });
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->ID, made.ID);
    EXPECT_EQ(count("POST", "/api/uploads"), 0) << "a second video";
    EXPECT_EQ(uploadsFolder(), std::vector<std::string>{});
}

}  // namespace

namespace {

TEST_F(UploadEngine, WaitForAnotherUploadOfTheFileEndsOnCancellation) {
    std::string path = makeFile("clip.mp4", 10);
    std::atomic<bool> release = false, firstInChunk = false;
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        if (r.method == "PUT") {
            firstInChunk = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    });
    std::thread first([&] {
        Session own{newClient(svc.baseURL()), "tok", "acct"};
        progressReporter silent = newSilentProgressReporter();
        EXPECT_TRUE(runUpload(timed(), own, silent, path, {.Privacy = "unlisted"}));
    });
    while (!firstInChunk) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Context ctx;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.cancel();
    });
    auto second = upload(path, ctx);
    canceller.join();
    release = true;
    first.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, Context::canceledError().message);
    EXPECT_EQ(progressOut.str(), "waiting for another upload of " + *platform::absPath(path) + " to finish\u2026\n") << "said once";
    EXPECT_EQ(count("POST", "/api/uploads"), 1) << "the waiting upload opened no session";
}

}  // namespace
