// Resumable chunked upload: the engine and the upload command.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client.hpp"
#include "commands.hpp"
#include "flags.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "timeutil.hpp"

inline constexpr int64_t chunkSize = 8 * 1024 * 1024;

Status cmdUpload(const Context& ctx, const Args& args);

// Uploads the file at path (relative paths resolve against the working directory),
// resuming an earlier interrupted upload of the same file version.
Result<Video> runUpload(const Context& ctx, Client& client, const std::string& token, progressReporter& progress,
                        const std::string& path, const std::string& title, const std::string& description,
                        const std::string& privacy, const std::string& password, const std::vector<std::string>& tags);

// The metadata of the file to upload, read at statPath: a failure reads "stat
// STATPATH: cause" (one prefix); a directory is refused by the path as given.
Result<platform::FileInfo> statUploadFile(const std::string& statPath, const std::string& givenPath);

// "public", "unlisted", "password" or "private" from the flags, or an error.
Result<std::string> resolvePrivacy(const std::string& privacy, const std::string& password);

// Where an upload starts: the session, the chunks it expects and the chunks it holds.
struct ResumePoint {
    std::string uploadID;
    int64_t totalChunks = 0;
    int64_t receivedChunks = 0;
    std::string videoID;  // the video the session already made, when it is complete
};

// The saved session of this file version if the service still knows it, else a new
// one. A video made by a run that held the upload after this one asked for it
// (asked) is the result; an older record of a made video is no session.
Result<ResumePoint> resumeOrCreateSession(const Context& ctx, Client& client, const std::string& token,
                                          const std::string& key, const std::string& absPath, int64_t size,
                                          int64_t modTimeNs, const UploadMeta& meta, SysTime asked);

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Runs op(1), op(2), ... until one succeeds or attempts run out, sleeping 0.5 s,
// 1 s, 2 s, ... in between; returns the last error.
Status withRetry(int attempts, const std::function<Status(int)>& op, const Sleeper& sleep);

// The file name without directory and extension: "clip.final" for /a/clip.final.mp4.
std::string titleFromFilename(const std::string& path);

// Reads the video until it is neither "processing" nor "uploading", printing each
// new status on the error stream. A time-out's error carries the last Video as detail.
Result<Video> waitForProcessing(const Context& ctx, Client& client, const std::string& token, const std::string& id);

// The waits of an upload; tests shorten them.
struct UploadTimers {
    // Between chunk attempts; the real one ends early when the upload is cancelled.
    std::function<void(const Context&, std::chrono::milliseconds)> retrySleep;
    std::chrono::milliseconds pollInterval{2000};  // between processing reads
    std::chrono::milliseconds waitLimit{600'000};  // for processing as a whole
};
UploadTimers& uploadTimers();

// The repeatable --tag flag: every occurrence appends its value unchanged.
class stringSlice : public flags::FlagValue {
public:
    Status set(const std::string& text) override;
    std::string string() const override;
    std::vector<std::string> values;
};
