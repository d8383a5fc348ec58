/*
 * Runs the upload command against a reference service inside the test process, then checks its
 * helpers for titles, privacy, retries and repeatable flags on their own. The fixture starts the
 * service, points the environment at it and at a temporary home, and passes commands fast timers
 * through their context. A run is judged by its exit status, by stdout and stderr apart, and by
 * the requests the service recorded. The tests of concurrent runs and of slow chunks build their
 * own service, because they need control over when it answers or how fast it reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "commands.hpp"
#include "flags.hpp"
#include "json.hpp"
#include "platform.hpp"
#include "refservice.hpp"
#include "support/capture.hpp"
#include "support/pty.hpp"
#include "support/sys.hpp"
#include "upload.hpp"
#include "upload_engine.hpp"

namespace {

// Members are initialised in the order they are declared, and that order matters: clip and home
// ask tmp for their paths, so tmp has to stand before them. Destruction runs backwards, which puts
// the environment back before the directory goes.
class UploadCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        // The address is given with a trailing slash on purpose. The recorded targets must still
        // read /api/uploads, so the client may not double the slash. A failed assertion in here
        // keeps the test body from running.
        server.emplace("REELBOX_SERVER", (svc.baseURL() + "/").c_str());
        ASSERT_TRUE(platform::writeFileAtomic(clip, "0123456789", 0644));
    }
    // Commands run with this test's timers.
    RunResult runTimed(const Args& args) const { return runCommand(Context::background().with(timers), args); }

    // Returns the earliest recorded request that opens an upload session, or nothing if none did.
    // As it takes the first match, a test that runs several commands has to clear the requests
    // before each, or it would look at an old session.
    std::optional<refservice::RecordedRequest> sessionRequest() const {
        for (const auto& r : svc.requests()) {
            if (r.method == "POST" && r.target == "/api/uploads") return r;
        }
        return std::nullopt;
    }

    UploadTimers timers{.pollInterval = std::chrono::milliseconds(1)};
    TempDir tmp;
    std::string clip = tmp.file("clip.mp4");
    ScopedEnv home{"REELBOX_HOME", tmp.file("conf").c_str()};
    ScopedEnv token{"REELBOX_TOKEN", "ci-token"};
    // With this setting a waiting run meets the video once as processing and then as ready, which
    // the expected status lines rely on.
    refservice::Service svc{refservice::Options{.tokens = {"ci-token"}, .processingReads = 1}};
    // Optional because the service's address is known only after it has started, so SetUp fills it
    // in.
    std::optional<ScopedEnv> server;
};

TEST_F(UploadCommand, WaitPrintsEachStatusAndTheVideoReadLast) {
    auto r = runTimed({"upload", "--wait", clip});
    ASSERT_EQ(r.status, 0) << r.err;
    auto videos = svc.videos();
    ASSERT_EQ(videos.size(), 1u);
    const Video& v = videos[0];
    std::string tail = fmt::format("  ETA \u2014\nuploaded 10B ({})\nstatus: processing\nstatus: ready\n", v.ID);
    // The speed in the middle of the progress line varies from run to run, so just its start and
    // end are compared. The count of four newlines (progress, uploaded, processing, ready) then
    // rules out further lines in between.
    EXPECT_TRUE(r.err.starts_with("uploading 100.0%  10B / 10B  ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_EQ(r.out, fmt::format("Video {} created \u2014 \"clip\" (ready)\n  {}\n", v.ID, v.URL));
}

TEST_F(UploadCommand, JsonLeavesOnlyTheDocumentOnStdout) {
    auto r = runTimed({"upload", "--json", "--wait", "--title", "Say \"hi\"", clip});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = json::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    // Encoding the parsed document again and comparing it with the raw output shows that stdout
    // holds nothing but that document, in indented form, with one newline after it.
    EXPECT_EQ(json::indented(*doc) + "\n", r.out);
    EXPECT_EQ((*doc)["status"], "ready") << "the record read by the wait, not the one from completion";
    EXPECT_EQ((*doc)["title"], "Say \"hi\"");
    EXPECT_NE(r.err.find("uploaded 10B ("), std::string::npos);
    EXPECT_NE(r.err.find("status: processing\nstatus: ready\n"), std::string::npos);
}

TEST_F(UploadCommand, FlagsReachTheSession) {
    // No --privacy is given, so the password alone selects password privacy. The --title stands
    // after the file and has no effect, which leaves the title to the file name without its
    // extension.
    auto r = runTimed({"upload", "--tag", "a", "--tag", "b,c", "--password", "pw", "--description", "d", clip,
                         "--title", "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto session = sessionRequest();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->body,
              R"({"title":"clip","description":"d","privacy":"password","password":"pw","tags":["a","b,c"],)"
              R"("filename":"clip.mp4","size":10,"chunkSize":8388608})");
    EXPECT_EQ(session->header("authorization"), "Bearer ci-token");
}

// Each of upload's own flags after the file gets one warning line before the
// upload goes on as before, without it.
TEST_F(UploadCommand, FlagsAfterTheFileAreIgnoredWithAWarning) {
    auto warning = [](std::string flag) {
        return "warning: --" + flag + " after the file name is ignored; put flags before the file\n";
    };
    // Here late holds what follows the file name and warned the flags named in the warnings, in
    // order. A repeated flag warns once, in whichever spelling: --tag x and --tag=y give one line.
    // In --description --password the second word is the value of the first, so it draws no
    // warning. Neither does the unknown --bogus, nor --privacy once a bare -- has ended the flags.
    struct Case {
        std::vector<std::string> late;
        std::vector<std::string> warned;
    } cases[] = {
        {{"--title", "ignored"}, {"title"}},
        {{"--privacy", "private"}, {"privacy"}},
        {{"-privacy=public", "--json", "--tag", "x", "--tag=y", "--wait"}, {"privacy", "json", "tag", "wait"}},
        {{"--description", "--password"}, {"description"}},
        {{"--bogus", "extra", "--", "--privacy", "private"}, {}},
    };
    for (const auto& c : cases) {
        // Each turn uploads the same unchanged clip to its end, and a new session is still
        // expected the next time: a finished upload is not taken for one to resume.
        svc.clearRequests();
        std::vector<std::string> args = {"upload", clip};
        args.insert(args.end(), c.late.begin(), c.late.end());
        auto r = runTimed(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string warnings;
        for (const auto& f : c.warned) warnings += warning(f);
        EXPECT_TRUE(r.err.starts_with(warnings + "uploading ")) << r.err;
        EXPECT_TRUE(r.out.starts_with("Video ")) << "no --json took effect: " << r.out;
        auto session = sessionRequest();
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->body.starts_with(R"({"title":"clip","privacy":"unlisted",)")) << session->body;
    }
}

TEST_F(UploadCommand, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    std::string dir = tmp.path();
    const Case cases[] = {
        {{"upload"}, "error: usage: reelbox upload <FILE> [--title ...] [--privacy ...]\n"},
        {{"upload", "--privacy", "Public", "nowhere.mp4"},
         "error: invalid --privacy \"Public\" (want public | unlisted | password | private)\n"},
        {{"upload", "--privacy", "password", clip}, "error: --privacy password requires --password\n"},
        {{"upload", dir}, "error: " + dir + " is a directory, not a file\n"},
        {{"upload", "nowhere.mp4"}, "error: stat nowhere.mp4: " + thisSystem.notFound + "\n"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        auto r = runTimed(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // These mistakes are found before the service is contacted at all, so a bad command line
        // leaves no half-open session behind.
        EXPECT_TRUE(svc.requests().empty());
    }

    // A failed upload prints its error and nothing on stdout.
    svc.inject({"POST", "/api/uploads", {500, "down", "text/plain"}, 1});
    auto r = runTimed({"upload", clip});
    EXPECT_EQ(r.status, 1);
    // The message is built from the step that failed, the request path, the status code and the
    // body of the reply.
    EXPECT_EQ(r.err, "error: open upload session: /api/uploads: 500 down\n");
    EXPECT_EQ(r.out, "");
}

// Errors come in the order the command meets them: privacy, access, then the file. A
// file that can be read is claimed before access is resolved, and let go on its error.
TEST_F(UploadCommand, ErrorsComeInTheirOrder) {
    // Hides the fixture's token until the test ends. The temporary home holds no login either, so
    // access cannot be resolved.
    ScopedEnv noToken{"REELBOX_TOKEN", nullptr};  // and no saved login
    const std::string notLoggedIn = "error: not logged in \u2014 run `reelbox login` first\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The directory, the missing file and the null device would each bring an error of their own
    // when logged in. Here they must all report the missing login, which shows that access is
    // settled before the file's problems are.
    const Case cases[] = {
        {{"upload", "--privacy", "Public", tmp.path()}, "error: invalid --privacy \"Public\" (want public | unlisted | password | private)\n"},
        {{"upload", tmp.path()}, notLoggedIn},
        {{"upload", "nowhere.mp4"}, notLoggedIn},
        {{"upload", nullDevice}, notLoggedIn},
        {{"upload", clip}, notLoggedIn},
    };
    for (const auto& c : cases) {
        auto r = runTimed(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    EXPECT_TRUE(svc.requests().empty());
    Context noWait;
    noWait.cancel();  // a claim that has to wait fails at once
    progressReporter silent = newSilentProgressReporter();
    EXPECT_TRUE(claimUpload(noWait, clip, silent)) << "the file's upload lock was kept";
}

// Only a regular file is uploaded: a FIFO would stall the run and a device make a video
// of nothing. Each is refused from its metadata, as typed, before any session.
TEST_F(UploadCommand, OnlyRegularFilesAreUploaded) {
    std::vector<std::string> paths = {nullDevice};
    std::string fifo = tmp.file("clip.fifo");
    const bool fifos = makeFifo(fifo);
    if (fifos) paths.push_back(fifo);
    for (const auto& path : paths) {
        svc.clearRequests();
        // Runs on a thread of its own so that an upload stuck on opening or reading the path
        // becomes a failure after 20 seconds and does not hang the whole test program.
        auto done = std::async(std::launch::async, [&] { return runTimed({"upload", path}); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Opening the FIFO for writing gives a blocked reader its other end, and closing it at
            // once gives end of file. Without this the future from std::async would block in its
            // destructor when FAIL returns, and the test would never finish.
            std::ofstream{path};  // lets a run stuck on the FIFO go
            FAIL() << path << ": the upload hung";
        }
        auto r = done.get();
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.err, "error: " + path + " is not a regular file\n");
        EXPECT_EQ(r.out, "");
        for (const auto& req : svc.requests()) ADD_FAILURE() << path << ": " << req.method << " " << req.target;
    }
    if (!fifos) GTEST_SKIP() << "windows: no FIFO among files (the null device was checked)";
}

// What a shell hands over as a file: standard input, a pipe, a process substitution.
TEST_F(UploadCommand, StandardInputIsNoFileToUpload) {
    if (thisSystem.windows) GTEST_SKIP() << "windows: no /dev/stdin";
    const RunResult runs[] = {runBinary({"upload", "/dev/stdin"}), runCapped({"upload", "/dev/stdin"}, "not a video", {})};
    for (const auto& r : runs) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "error: /dev/stdin is not a regular file\n");
    }
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(UploadCommand, WaitGivesUpAfterTheLimit) {
    // With a limit of zero the status is still read and printed once before the run gives up. The
    // upload itself has succeeded by then, yet the command exits with 1 and prints no video.
    timers.waitLimit = std::chrono::milliseconds(0);
    auto r = runTimed({"upload", "--wait", clip});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("status: processing\nerror: timed out waiting for processing (still \"processing\")\n")) << r.err;
    EXPECT_EQ(r.out, "");
}

// A run that waits for processing lets the file version go once its video is made:
// a run of the same version that waited for the upload ends with that video while
// processing goes on, instead of waiting for it too.
TEST(UploadWait, RunsThatWaitedForTheUploadDoNotWaitForTheProcessing) {
    // This file merely serves as a probe: any existing file shows whether the system can count
    // locks, which the responder below depends on.
    if (!locksHeldOn(platform::joinPath(TEST_SOURCE_DIR, "CMakeLists.txt")))
        GTEST_SKIP() << "no table of the system's locks here (Linux has /proc/locks) to see the second run wait";
    TempDir tmp;
    const std::string home = tmp.file("conf"), clip = tmp.file("clip.mp4");
    ASSERT_TRUE(platform::writeFileAtomic(clip, "0123456789", 0644));
    ScopedEnv homeEnv{"REELBOX_HOME", home.c_str()};
    ScopedEnv token{"REELBOX_TOKEN", "ci-token"};
    // So many processing reads that the video does not become ready by itself during the test. The
    // responder decides when it does.
    refservice::Service svc{refservice::Options{.tokens = {"ci-token"}, .processingReads = 1'000'000}};
    ASSERT_TRUE(svc.start());
    ScopedEnv server{"REELBOX_SERVER", svc.baseURL().c_str()};
    // The wait limit ends the first run should the second wait for it.
    const Context timed = Context::background().with(
        UploadTimers{.pollInterval = std::chrono::milliseconds(20), .waitLimit = std::chrono::seconds(30)});
    // Atomic because the responder and the test body use them from different threads: chunkIn
    // tells the test that the first run is sending, secondEnded tells the responder that
    // processing may end.
    std::atomic<bool> chunkIn = false, secondEnded = false;
    // Returning nullopt hands the request back to the service, which answers it as usual. The
    // responder thus delays the chunk without replacing its handling, and takes over just the
    // video reads at the end.
    svc.setResponder([&](const refservice::RecordedRequest& r) -> std::optional<refservice::Reply> {
        // The chunk waits for the second run to wait: one lock the upload's, one its place among the waiters.
        chunkIn = chunkIn || r.method == "PUT";
        // The wait is bounded so that a second run that never queues lets the chunk through after
        // a minute and fails the checks below, where an endless loop would hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r.method == "PUT" && locksHeldOn(home + "/lock").value_or(0) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Processing lasts until the second run has ended.
        const std::string videos = "/api/videos/";
        if (r.method == "GET" && r.target.starts_with(videos) && secondEnded) {
            // Starts from the service's own record and changes the status alone, so the first run
            // ends with the real ID and URL. An ID the service does not know is left to its normal
            // answer.
            auto v = svc.video(r.target.substr(videos.size()));
            if (!v) return std::nullopt;
            v->Status = "ready";
            return refservice::Reply{.body = json::encode(*v).dump()};
        }
        return std::nullopt;
    });
    auto first = std::async(std::launch::async, [&] { return runCommand(timed, {"upload", "--wait", clip}); });
    // A first run that fails before its chunk ends the wait too, with its error.
    while (!chunkIn && first.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // The streamed message is evaluated only when the assertion fails. That matters, as get() can
    // be called once on a future and is needed again below.
    ASSERT_TRUE(chunkIn) << first.get().err;
    RunResult second = runBinary({"upload", clip});
    // Set only after the second run has returned. Were it set earlier, processing could end while
    // that run was still waiting for it, and the test would pass without proving anything.
    secondEnded = true;
    RunResult one = first.get();

    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("waiting for another upload of"), std::string::npos) << second.err;
    ASSERT_EQ(one.status, 0) << "the second run waited for the processing: " << one.err;
    auto videos = svc.videos();
    // One video for two successful runs shows that the second took over the result of the first
    // and did not upload the file again.
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_TRUE(one.out.starts_with("Video " + videos[0].ID + " created")) << one.out;
    EXPECT_TRUE(second.out.starts_with("Video " + videos[0].ID + " created")) << second.out;
}

}  // namespace

namespace {

// Uploads one whole chunk to a service that reads it at 8 MiB a second; the progress
// line goes to err. (Loopback socket buffers take a few MiB of it at once.)
RunResult uploadSlowly(Writer& err) {
    TempDir tmp;
    std::string clip = tmp.file("clip.mp4");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a result.
    EXPECT_TRUE(platform::writeFileAtomic(clip, std::string(chunkSize, 'x'), 0644));
    refservice::Service svc{refservice::Options{.tokens = {"ci-token"}, .chunkReadRate = chunkSize}};
    EXPECT_TRUE(svc.start());
    ScopedEnv server{"REELBOX_SERVER", svc.baseURL().c_str()};
    ScopedEnv home{"REELBOX_HOME", tmp.file("conf").c_str()};
    ScopedEnv token{"REELBOX_TOKEN", "ci-token"};
    CapturedStreams streams;
    // Has to come after the capture is set up, so that the caller's writer takes the place of the
    // captured error stream.
    setErrStream(&err);
    RunResult r;
    r.status = run(Context::background(), {"upload", clip});
    r.out = streams.out.str();
    return r;
}

}  // namespace

TEST(UploadProgress, ATerminalSeesASlowChunkGoOut) {
    SKIP_WITHOUT_PTY();
    PseudoTerminal pty;
    ASSERT_EQ(uploadSlowly(pty.writer()).status, 0);
    std::string screen = pty.read();
    std::vector<double> drawn;
    // The searched text is 11 characters long with its carriage return, so the percentage begins
    // at offset 11. Five characters hold the widest value, 100.0, and for a shorter one stod stops
    // at the percent sign.
    for (size_t at = 0; (at = screen.find("\ruploading ", at)) != std::string::npos; ++at)
        drawn.push_back(std::stod(screen.substr(at + 11, 5)));
    // Lines while the chunk goes out (all of it may count as sent before the service
    // has read it: loopback buffers hold megabytes), then the line of the landed chunk.
    ASSERT_GE(drawn.size(), 2u) << screen;
    // A first value below 100 proves that a line was drawn while the chunk was under way. The
    // values may repeat but never fall, and the last is exactly 100.
    EXPECT_LT(drawn.front(), 100) << screen;
    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end())) << screen;
    EXPECT_EQ(drawn.back(), 100) << screen;
}

TEST(UploadProgress, ALogGetsOnlyTheLinesOfLandedChunks) {
    StringWriter err;
    ASSERT_EQ(uploadSlowly(err).status, 0);
    std::string text = err.str();
    ASSERT_TRUE(text.starts_with("uploading 100.0%  8.0MiB / 8.0MiB  ")) << text;
    // The two newlines end the line of the one landed chunk and the final uploaded line. A
    // carriage return would mean that the redrawing meant for a terminal had reached a log.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

TEST(Upload, TitleFromFilename) {
    // Just the part from the last dot of the last path element is cut: clip.final.mp4 keeps
    // .final, and the dot in the directory a.b does not count. A name that is nothing but an
    // extension gives an empty title.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/clip.mp4", "clip"},
        {"/home/ann/clip.final.mp4", "clip.final"},
        {"/home/ann/.mp4", ""},
        {"/home/ann/clip.", "clip"},
        {"/home/ann/clip", "clip"},
        {"/home/a.b/clip", "clip"},
    };
    for (const auto& [path, title] : cases) EXPECT_EQ(titleFromFilename(path), title) << path;
}

TEST(Upload, ResolvePrivacy) {
    struct Case {
        std::string privacy, password, want, error;
    };
    // An empty error means that want is expected. With no privacy given, a password selects
    // password and its absence unlisted, while an explicit value wins even when a password is
    // present. Names must match exactly, so capitals and a leading space are refused and quoted
    // back as typed.
    const Case cases[] = {
        {"", "pw", "password", ""},
        {"", "", "unlisted", ""},
        {"public", "pw", "public", ""},
        {"unlisted", "", "unlisted", ""},
        {"private", "", "private", ""},
        {"password", "pw", "password", ""},
        {"password", "", "", "--privacy password requires --password"},
        {"Public", "", "", "invalid --privacy \"Public\" (want public | unlisted | password | private)"},
        {" public", "", "", "invalid --privacy \" public\" (want public | unlisted | password | private)"},
    };
    for (const auto& c : cases) {
        auto got = resolvePrivacy(c.privacy, c.password);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.privacy;
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got) << c.privacy;
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

TEST(Upload, WithRetrySleepsDoublingDelaysAndReturnsTheLastError) {
    std::vector<std::chrono::milliseconds> slept;
    // Stands in for the real sleep and records each delay, so the test checks many seconds of
    // waiting without spending them.
    auto sleeper = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    std::vector<int> attempts;
    Status st = withRetry(5, [&](int n) -> Status {
        attempts.push_back(n);
        return failf("attempt {} failed", n);
    }, sleeper);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "attempt 5 failed");
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4, 5}));
    using std::chrono::milliseconds;
    // Five attempts have four pauses between them: nothing is slept after the last failure, whose
    // error is returned at once.
    EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)}));

    slept.clear();
    attempts.clear();
    st = withRetry(5, [&](int n) -> Status {
        attempts.push_back(n);
        if (n < 3) return failf("no");
        return {};
    }, sleeper);
    EXPECT_TRUE(st);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    // Success on the third attempt ends the loop, so two delays were slept and the remaining
    // attempts are not made.
    EXPECT_EQ(slept.size(), 2u);

    // The delay is capped at 30 seconds.
    slept.clear();
    (void)withRetry(9, [](int) -> Status { return failf("no"); }, sleeper);
    // Nine attempts sleep eight times: 500, 1000, 2000, 4000, 8000 and 16000 ms, then the seventh
    // would be 32000 and is held at 30000, as is the eighth.
    EXPECT_EQ(slept.back(), milliseconds(30'000));
}

TEST(Upload, TagFlagIsRepeatableAndKeepsCommas) {
    stringSlice tags;
    flags::FlagSet fs("upload");
    fs.valueFlag("tag", &tags, "attach a tag (repeatable)");
    // Parsing stops at the first argument that is no flag, here clip.mp4, so the last --tag is
    // never read. One dash or two, and a value after a space or an equals sign, are taken alike.
    ASSERT_TRUE(fs.parse({"--tag", "a", "-tag=b,c", "clip.mp4", "--tag", "ignored"}));
    EXPECT_EQ(tags.values, (std::vector<std::string>{"a", "b,c"}));
    // The joined form cannot tell a tag with a comma from two tags, so code that needs the tags
    // has to read values and not split this string.
    EXPECT_EQ(tags.string(), "a,b,c");
    EXPECT_NE(fs.summary().find("-tag value\n    \tattach a tag (repeatable)"), std::string::npos) << fs.summary();
}
