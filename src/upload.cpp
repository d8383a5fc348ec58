#include "upload.hpp"

#include "output.hpp"
#include "progress.hpp"
#include "reauth.hpp"
#include "streams.hpp"
#include "textfmt.hpp"
#include "upload_engine.hpp"

Result<std::string> resolvePrivacy(const std::string& privacy, const std::string& password) {
    if (privacy.empty()) return password.empty() ? "unlisted" : "password";
    if (privacy == "public" || privacy == "unlisted" || privacy == "private") return privacy;
    if (privacy == "password") {
        if (password.empty()) return failf("--privacy password requires --password");
        return privacy;
    }
    return failf("invalid --privacy {} (want public | unlisted | password | private)", quote(privacy));
}

Result<Video> waitForProcessing(const Context& ctx, Client& client, const std::string& token, const std::string& id) {
    const UploadTimers& timers = ctx.get<UploadTimers>();
    auto deadline = std::chrono::steady_clock::now() + timers.waitLimit;
    std::string printed;
    for (;;) {
        Video video = RB_TRY(client.GetVideo(ctx, token, id));
        if (video.Status != printed) {
            printErr("status: {}\n", video.Status);
            printed = video.Status;
        }
        if (video.Status != "processing" && video.Status != "uploading") return video;
        if (std::chrono::steady_clock::now() > deadline) {
            Error timedOut = errorf("timed out waiting for processing (still {})", quote(video.Status));
            timedOut.detail = std::move(video);
            return fail(std::move(timedOut));
        }
        if (!ctx.sleepFor(timers.pollInterval)) return fail(Context::canceledError());
    }
}

Status stringSlice::set(const std::string& text) {
    values.push_back(text);
    return {};
}

std::string stringSlice::string() const { return join(values, ","); }

Status cmdUpload(const Context& ctx, const Args& args) {
    std::string title, description, privacyFlag, password;
    bool wait = false, asJSON = false;
    stringSlice tags;
    flags::FlagSet fs("upload");
    fs.stringFlag("title", &title, "video title (default: the file name)");
    fs.stringFlag("description", &description, "video description");
    fs.stringFlag("privacy", &privacyFlag, "public | unlisted | password | private (default unlisted)");
    fs.stringFlag("password", &password, "required when --privacy password");
    fs.boolFlag("wait", &wait, "block until server-side processing finishes");
    fs.boolFlag("json", &asJSON, "print the resulting video as JSON");
    fs.valueFlag("tag", &tags, "attach a tag (repeatable)");
    RB_TRY(fs.parse(args));
    if (fs.args().empty()) return failf("usage: reelbox upload <FILE> [--title ...] [--privacy ...]");
    const std::string path = fs.args()[0];
    // Flags after the file are ignored, as everywhere; a privacy flag that is
    // silently dropped leaves a video more visible than asked, so say so.
    for (const auto& late : fs.namedIn({fs.args().begin() + 1, fs.args().end()})) {
        printErr("warning: --{} after the file name is ignored; put flags before the file\n", late);
    }

    std::string privacy = RB_TRY(resolvePrivacy(privacyFlag, password));
    // The file version is claimed before access is resolved, so that runs started
    // together queue on it, not on each other's refresh of the saved login. Its errors
    // still come after those of access resolution.
    auto info = statUploadFile(path, path);
    progressReporter progress = newProgressReporter(errStream(), "uploading", info ? info->size : 0);
    std::optional<UploadClaim> claim;
    if (info) claim = RB_TRY(claimUpload(ctx, path, progress));
    Session s = RB_TRY(openSession(ctx));
    if (!info) return fail(std::move(info).error());

    UploadMeta fields{.Title = title, .Description = description, .Privacy = privacy, .Password = password, .Tags = tags.values};
    Video video = RB_TRY(runUpload(ctx, *claim, s, progress, fields));
    // Let go before the processing wait: runs of this file version that waited have
    // their record of the video by now, and the others need not wait minutes for it.
    const int64_t size = claim->info.size;
    claim.reset();
    progress.finish(fmt::format("uploaded {} ({})", humanBytes(size), video.ID));
    if (wait) video = RB_TRY(waitForProcessing(ctx, *s.client, s.token, video.ID));

    if (asJSON) {
        printRecordJSON(video);
        return {};
    }
    std::string out = fmt::format("Video {} created \u2014 {} ({})\n", video.ID, quote(video.Title), video.Status);
    if (!video.URL.empty()) out += fmt::format("  {}\n", video.URL);
    outStream().write(out);
    return {};
}
