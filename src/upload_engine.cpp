#include "upload_engine.hpp"

#include <algorithm>

#include "platform.hpp"
#include "reauth.hpp"
#include "store.hpp"
#include "timeutil.hpp"

namespace {

constexpr int chunkAttempts = 5;

// The file is always cut into 8 MiB pieces from its start. A session that expects
// another number of chunks would make chunks past the end of the file, or leave
// bytes unsent and still complete.
Status checkChunkGrid(const ResumePoint& point, int64_t size) {
    int64_t needed = (size + chunkSize - 1) / chunkSize;
    if (point.totalChunks == needed || (size == 0 && point.totalChunks == 1)) return {};
    return failf("upload session {} expects {} chunks, but the file makes {} chunks of {} bytes", point.uploadID,
                 point.totalChunks, needed, chunkSize);
}

// Streams one chunk straight from the file; a retried attempt reads it again.
ChunkReader chunkReader(const platform::InputFile& file, int64_t offset, int64_t length) {
    return [&file, offset, length](char* buf, size_t n, int64_t at) -> Result<size_t> {
        auto want = static_cast<size_t>(std::min(static_cast<int64_t>(n), length - at));
        if (want == 0) return size_t{0};
        size_t got = RB_TRY(file.readAt(buf, want, offset + at));
        if (got == 0) return failf("the file ended early; was it changed during the upload?");
        return got;
    };
}

// Only the version of the file that the key names is ever completed: the open file
// is compared with it before each chunk and before completion.
Status unchanged(const platform::InputFile& file, const platform::FileInfo& keyed, const std::string& key,
                 const std::string& absPath) {
    platform::FileInfo now = RB_TRY(file.info());
    if (now.size == keyed.size && now.modTimeNs == keyed.modTimeNs) return {};
    deleteUploadState(key);  // its session can never be completed with this file
    return failf("{} changed during the upload, so no video was made of it; upload it again once it stays unchanged",
                 absPath);
}

// Of states, records and entries kept for other owners.
template <class A, class B>
bool sameOwner(const A& a, const B& b) {
    return !a.Server.empty() && a.Server == b.Server && a.Account == b.Account;
}

// Whether a saved state is of this version of the file.
bool ofVersion(const UploadState& saved, const platform::FileInfo& info) {
    return saved.Size == info.size && saved.ModTime == info.modTimeNs;
}

OtherUpload recordOf(const UploadState& state) {
    return {.UploadID = state.UploadID,
            .VideoID = state.VideoID,
            .CompletedAt = state.CompletedAt,
            .Server = state.Server,
            .Account = state.Account};
}

// The claim's records of other services' or accounts' videos, kept in the slot
// whatever this run writes there, so that their runs waiting meanwhile still find them.
std::vector<OtherUpload> othersThan(const UploadClaim& claim, const UploadState& owner) {
    std::vector<OtherUpload> others;
    for (const auto& made : claim.made) {
        if (!sameOwner(made, owner)) others.push_back(made);
    }
    return others;
}

// The video is made. Runs that waited for this upload end with the same video,
// through a record of it in the state file; with none waiting, the upload is forgotten.
Video uploadDone(const UploadClaim& claim, const UploadState& version, Video video) {
    if (!claim.lock.othersWaiting()) {
        deleteUploadState(claim.key);
        return video;
    }
    auto saved = loadUploadState(claim.key);
    const std::string now = formatRFC3339(std::chrono::system_clock::now());
    if (saved && ofVersion(*saved, claim.info) && !sameOwner(*saved, version)) {
        // A video this run found recorded, reported over another owner's session: that
        // session stays the slot's, since its service may have completed it already,
        // and the record goes beside it for this owner's waiting runs.
        std::erase_if(saved->Others, [&](const OtherUpload& other) { return sameOwner(other, version); });
        OtherUpload made = recordOf(version);
        made.VideoID = video.ID;
        made.CompletedAt = now;
        saved->Others.insert(saved->Others.begin(), std::move(made));
        (void)saveUploadState(claim.key, *saved);
        return video;
    }
    const bool same = saved && saved->UploadID == version.UploadID && sameOwner(*saved, version);
    UploadState record = same ? *saved : version;
    record.VideoID = video.ID;
    record.CompletedAt = now;
    record.Others = othersThan(claim, version);
    (void)saveUploadState(claim.key, record);  // without it a waiting run makes a second video
    return video;
}

// An earlier run completed the session but never heard the answer, or another run
// completed it while this one waited: its video is the result, since completing
// again could make a second one.
Result<Video> madeEarlier(const Context& ctx, const Session& session, const UploadClaim& claim,
                          const UploadState& version, const ResumePoint& point) {
    auto video = session.client->GetVideo(ctx, session.token, point.videoID);
    if (!video) {
        Error cause = std::move(video).error();
        std::string msg = fmt::format("upload {} already made video {}, which cannot be read: {}", point.uploadID,
                                      point.videoID, cause.message);
        return fail(wrapError(std::move(msg), std::move(cause)));
    }
    return uploadDone(claim, version, std::move(*video));
}

// Whether a record of a made video was written after this run asked for the upload's
// lock: an older one is left from an upload that ended before, and one dated after
// now was written by a clock that was ahead, so neither can be told from a later run's.
bool completedSince(const std::string& completedAt, SysTime asked) {
    auto completed = parseRFC3339(completedAt);
    auto seconds = [](SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); };
    return completed && completed->seconds >= seconds(asked) &&
           completed->seconds <= seconds(std::chrono::system_clock::now());
}

// Whether the service's refusal of a saved session is for good. Time-outs, rate
// limits, a token refused just now and server errors may pass: the session is kept,
// since it may have made its video already.
bool refusedForGood(const Error& err) {
    const HTTPStatus* status = err.find<HTTPStatus>();
    if (!status || status->code < 400 || status->code >= 500) return false;
    return status->code != 401 && status->code != 408 && status->code != 429;
}

UploadState stateOwnedBy(const Session& session) {
    return UploadState{.Server = session.client->baseURL, .Account = session.account};
}

constexpr size_t ownersKept = 16;

// The videos the slot names, one per owner, the newest first. One made before this
// run asked matters still to the runs waiting now, which may have asked before it.
std::vector<OtherUpload> madeInSlot(const UploadState& saved, SysTime asked, bool othersWait) {
    std::vector<OtherUpload> made;
    auto keep = [&](const OtherUpload& entry) {
        if (entry.VideoID.empty() || entry.Server.empty()) return;  // a session, or an earlier version's record
        if (!completedSince(entry.CompletedAt, othersWait ? SysTime{} : asked)) return;
        if (std::ranges::any_of(made, [&](const OtherUpload& kept) { return sameOwner(kept, entry); })) return;
        if (made.size() < ownersKept) made.push_back(entry);
    };
    keep(recordOf(saved));
    for (const auto& other : saved.Others) keep(other);
    return made;
}

}  // namespace

Status withRetry(int attempts, const std::function<Status(int)>& op, const Sleeper& sleep) {
    std::chrono::milliseconds delay{500};
    Status last = fail(Error("no attempt made"));
    for (int n = 1; n <= attempts; ++n) {
        last = op(n);
        if (last || n == attempts) break;
        sleep(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(30'000));
    }
    return last;
}

std::string titleFromFilename(const std::string& path) {
    std::string name = platform::baseName(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

Result<ResumePoint> resumeOrCreateSession(const Context& ctx, const Session& session, const UploadClaim& claim,
                                          const UploadMeta& meta) {
    const UploadState owner = stateOwnedBy(session);
    for (const auto& made : claim.made) {
        if (sameOwner(made, owner) && completedSince(made.CompletedAt, claim.asked))
            return ResumePoint{made.UploadID, 0, 0, made.VideoID};
    }
    auto saved = loadUploadState(claim.key);
    // Another service's or account's state is never used, nor a record of a video made
    // before this run asked: the slot is taken over below.
    const bool ours = saved && ofVersion(*saved, claim.info) && sameOwner(*saved, owner) && saved->VideoID.empty();
    if (ours) {
        auto status = session.client->GetUploadStatus(ctx, session.token, saved->UploadID);
        if (status) {
            std::string made = status->Complete ? status->VideoID : "";
            return ResumePoint{saved->UploadID, status->TotalChunks, status->ReceivedChunks, made};
        }
        // After a failure that may pass, the session may be complete already (its
        // answer lost), and a new one would make a second video of the same file.
        if (!refusedForGood(status.error())) {
            Error cause = std::move(status).error();
            std::string msg = fmt::format("query upload session: {} (the saved upload is kept; run the same command again)",
                                          cause.message);
            return fail(wrapError(std::move(msg), std::move(cause)));
        }
        deleteUploadState(claim.key);
    }
    auto created = session.client->CreateUpload(ctx, session.token, meta);
    if (!created) return fail(wrapPrefix("open upload session", created.error()));
    UploadState state{
        .UploadID = created->UploadID,
        .Path = claim.absPath,
        .Size = claim.info.size,
        .ModTime = claim.info.modTimeNs,
        .ChunkSize = created->ChunkSize,
        .TotalChunks = created->TotalChunks,
        .Title = meta.Title,
        .Description = meta.Description,
        .Privacy = meta.Privacy,
        .Password = meta.Password,
        .Tags = meta.Tags,
        .CreatedAt = formatRFC3339(std::chrono::system_clock::now()),
        .Server = owner.Server,
        .Account = owner.Account,
        .Others = othersThan(claim, owner),
    };
    (void)saveUploadState(claim.key, state);  // without it the upload goes on, only a resume is lost
    return ResumePoint{created->UploadID, created->TotalChunks, 0};
}

Result<UploadClaim> claimUpload(const Context& ctx, const std::string& path, progressReporter& progress) {
    std::string absPath = RB_TRY(platform::absPath(path));
    platform::FileInfo info = RB_TRY(statUploadFile(absPath, absPath));
    std::string key = uploadKey(RB_TRY(platform::identityPath(absPath)), info.size, info.modTimeNs);
    const SysTime asked = std::chrono::system_clock::now();
    auto lock = RB_TRY(lockUploadState(ctx, key, [&] {
        progress.notice(fmt::format("waiting for another upload of {} to finish\u2026", absPath));
    }));
    UploadClaim claim{std::move(absPath), info, std::move(key), asked, std::move(lock)};
    auto saved = loadUploadState(claim.key);
    if (!saved || !ofVersion(*saved, info)) return claim;
    claim.made = madeInSlot(*saved, asked, claim.lock.othersWaiting());
    if (!saved->VideoID.empty() && completedSince(saved->CompletedAt, asked)) {
        // Kept as its session's state from here on: should this run fail before it
        // reports the video, the same command run again asks the service for it.
        saved->VideoID.clear();
        saved->CompletedAt.clear();
        saved->Others = claim.made;
        (void)saveUploadState(claim.key, *saved);
    }
    return claim;
}

Result<Video> runUpload(const Context& ctx, const Session& session, progressReporter& progress,
                        const std::string& path, const UploadMeta& fields) {
    UploadClaim claim = RB_TRY(claimUpload(ctx, path, progress));
    return runUpload(ctx, claim, session, progress, fields);
}

Result<Video> runUpload(const Context& ctx, UploadClaim& claim, const Session& session, progressReporter& progress,
                        const UploadMeta& fields) {
    const std::string& absPath = claim.absPath;
    const int64_t size = claim.info.size;
    Client& client = *session.client;
    // Opened after any wait, so that a file replaced meanwhile shows as changed.
    platform::InputFile file = RB_TRY(platform::InputFile::open(absPath));
    auto stillTheSame = [&] { return unchanged(file, claim.info, claim.key, absPath); };
    RB_TRY(stillTheSame());

    UploadMeta meta = fields;
    if (meta.Title.empty()) meta.Title = titleFromFilename(absPath);
    meta.Filename = platform::baseName(absPath);
    meta.Size = size;
    meta.ChunkSize = chunkSize;
    ResumePoint point = RB_TRY(resumeOrCreateSession(ctx, session, claim, meta));
    UploadState version = stateOwnedBy(session);
    version.UploadID = point.uploadID;
    version.Path = absPath;
    version.Size = size;
    version.ModTime = claim.info.modTimeNs;
    if (!point.videoID.empty()) return madeEarlier(ctx, session, claim, version, point);
    if (auto fits = checkChunkGrid(point, size); !fits) {
        deleteUploadState(claim.key);  // this session can never take the file
        return fail(fits.error());
    }

    if (point.receivedChunks >= point.totalChunks) {
        RB_TRY(stillTheSame());
        Video video = RB_TRY(client.CompleteUpload(ctx, session.token, point.uploadID));
        return uploadDone(claim, version, std::move(video));
    }

    // A cancelled upload stops retrying at once; its saved state allows a resume.
    auto retrySleep = [&ctx](std::chrono::milliseconds d) {
        if (!ctx.cancelled()) ctx.get<UploadTimers>().retrySleep(ctx, d);
    };
    for (int64_t i = std::max<int64_t>(point.receivedChunks, 0); i < point.totalChunks; ++i) {
        RB_TRY(stillTheSame());
        int64_t offset = i * chunkSize;
        int64_t length = std::min(size - offset, chunkSize);
        Status sent = withRetry(
            chunkAttempts,
            [&](int) {
                return client.UploadChunk(ctx, session.token, point.uploadID, i, length, chunkReader(file, offset, length),
                                          [&](int64_t bytes) { progress.sending(offset + bytes); });
            },
            retrySleep);
        if (!sent) {
            RB_TRY(stillTheSame());  // a file cut short fails its chunk: say why
            return fail(wrapError(fmt::format("chunk {}/{}: {} (resume later with the same command \u2014 upload id {} is saved)",
                                              i + 1, point.totalChunks, sent.error().message, point.uploadID),
                                  sent.error()));
        }
        progress.update(offset + length);
    }

    RB_TRY(stillTheSame());
    auto video = client.CompleteUpload(ctx, session.token, point.uploadID);
    if (!video) {
        return fail(wrapError(
            fmt::format("finalize: {} (all chunks landed \u2014 retry `complete` by re-running upload)", video.error().message),
            video.error()));
    }
    return uploadDone(claim, version, std::move(*video));
}

Result<platform::FileInfo> statUploadFile(const std::string& statPath, const std::string& givenPath) {
    auto info = platform::statFile(statPath);
    if (!info) return fail(std::move(info).error());  // it names the operation and the path
    if (info->isDir) return failf("{} is a directory, not a file", givenPath);
    // A FIFO or a device would stall the upload, or make a video of nothing.
    if (!info->isRegular) return failf("{} is not a regular file", givenPath);
    return info;
}
