// The resumable upload engine: one file version claimed, cut into 8 MiB chunks and
// sent, resuming the session an earlier run of that version left. The upload
// command (upload.hpp) and the MCP upload tool drive it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client.hpp"
#include "locks.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "reauth.hpp"
#include "store.hpp"
#include "timeutil.hpp"

inline constexpr int64_t chunkSize = 8 * 1024 * 1024;

// One version of one file claimed for an upload: its lock is held from before access
// is resolved until the upload ends, so that runs of the file version started
// together queue here, and those that waited end with the video the first one made.
struct UploadClaim {
    std::string absPath;
    platform::FileInfo info;
    std::string key;
    SysTime asked;  // when this run asked for the lock, before any wait
    locks::Held lock;
    // Videos made for this file version that runs may still wait for, one per service
    // and account: the slot's record and those it kept for other owners. Whose is
    // this run's, and whether it was made after this run asked, is checked once
    // access is resolved; the others are kept in the slot for the runs that wait.
    std::vector<OtherUpload> made;
};

// Resolves path against the working directory, reads its metadata (refusing what is
// not a regular file) and waits for the version's lock, saying so once on progress
// if another run holds it. A record dated after now (a clock that was ahead) or
// before this run asked counts for nothing.
Result<UploadClaim> claimUpload(const Context& ctx, const std::string& path, progressReporter& progress);

// Uploads the claimed file version to the session's service as its account, resuming
// an earlier interrupted upload of that version there. fields gives the title (empty:
// from the file name), description, privacy, password and tags; the engine sets the rest.
Result<Video> runUpload(const Context& ctx, UploadClaim& claim, const Session& session, progressReporter& progress,
                        const UploadMeta& fields);
// The same after claiming path.
Result<Video> runUpload(const Context& ctx, const Session& session, progressReporter& progress,
                        const std::string& path, const UploadMeta& fields);

// The metadata of the file to upload, read at statPath: a failure reads "stat
// STATPATH: cause" (one prefix); a directory, or anything else but a regular file, is
// refused by the path as given, from its metadata alone.
Result<platform::FileInfo> statUploadFile(const std::string& statPath, const std::string& givenPath);

// Where an upload starts: the session, the chunks it expects and the chunks it holds.
struct ResumePoint {
    std::string uploadID;
    int64_t totalChunks = 0;
    int64_t receivedChunks = 0;
    std::string videoID;  // the video the session already made, when it is complete
};

// The video made for the claimed file version while this run waited, if it is this
// service's and account's; else their saved session if the service still knows it;
// else a new one.
Result<ResumePoint> resumeOrCreateSession(const Context& ctx, const Session& session, const UploadClaim& claim,
                                          const UploadMeta& meta);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Runs op(1), op(2), ... until one succeeds or attempts run out, sleeping 0.5 s,
// 1 s, 2 s, ... in between; returns the last error.
Status withRetry(int attempts, const std::function<Status(int)>& op, const Sleeper& sleep);

// The file name without directory and extension: "clip.final" for /a/clip.final.mp4.
std::string titleFromFilename(const std::string& path);

// The waits of an upload, read from the context; tests hand in shorter ones.
struct UploadTimers {
    // Between chunk attempts; the real one ends early when the upload is cancelled.
    std::function<void(const Context&, std::chrono::milliseconds)> retrySleep = [](const Context& ctx,
                                                                                   std::chrono::milliseconds d) {
        ctx.sleepFor(d);
    };
    std::chrono::milliseconds pollInterval{2000};  // between processing reads
    std::chrono::milliseconds waitLimit{600'000};  // for processing as a whole
};
