#include "mcp.hpp"

#include "client.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "reauth.hpp"
#include "upload.hpp"
#include "upload_engine.hpp"
#include "version.hpp"

namespace {

// Path is the one field without omitEmpty; uploadTool still has to refuse an empty one itself.
struct uploadIn {
    std::string Path;
    std::string Title;
    std::string Description;
    std::string Privacy;
    std::string Password;
    std::vector<std::string> Tags;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("path", &uploadIn::Path, false, "absolute or relative path to the local video file to upload"),
            json::field("title", &uploadIn::Title, json::omitEmpty, "video title (defaults to the file name)"),
            json::field("description", &uploadIn::Description, json::omitEmpty, "video description"),
            json::field("privacy", &uploadIn::Privacy, json::omitEmpty,
                        "public | unlisted | password | private (default unlisted)"),
            json::field("password", &uploadIn::Password, json::omitEmpty, "required when privacy is password"),
            json::field("tags", &uploadIn::Tags, json::omitEmpty, "tags to attach to the video"),
        };
    }
};

// The part of Video an uploader needs; url is left out when it is empty.
struct uploadOut {
    std::string ID;
    std::string Title;
    std::string Status;
    std::string URL;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("id", &uploadOut::ID),
            json::field("title", &uploadOut::Title),
            json::field("status", &uploadOut::Status),
            json::field("url", &uploadOut::URL, json::omitEmpty),
        };
    }
};

// Limit goes on to ListVideos as it came, 0 included.
struct listIn {
    int64_t Limit = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("limit", &listIn::Limit, json::omitEmpty, "cap the number of videos returned")};
    }
};

// MCP wants structured content to be an object, so the list is wrapped in one.
struct listOut {
    VideoList Videos;  // null stays null, as the service sent it

    static constexpr auto jsonFields() { return std::tuple{json::field("videos", &listOut::Videos)}; }
};

struct showIn {
    std::string ID;

    static constexpr auto jsonFields() { return std::tuple{json::field("id", &showIn::ID, false, "the video id")}; }
};

// The member bears the name of its type, so the type has to be written ::Video.
struct showOut {
    ::Video Video;

    static constexpr auto jsonFields() { return std::tuple{json::field("video", &showOut::Video)}; }
};


// Every call resolves its own access and builds its own client: nothing is shared.
Result<uploadOut> uploadTool(const Context& ctx, const uploadIn& in) {
    if (in.Path.empty()) return failf("path is required");
    std::string privacy = RB_TRY(resolvePrivacy(in.Privacy, in.Password));
    // Refused before a session opens: a directory would only leave a stale one behind.
    // A missing file is named by its absolute path, as the upload names its file.
    std::string absolute = RB_TRY(platform::absPath(in.Path));
    RB_TRY(statUploadFile(absolute, in.Path));
    // Claimed before access is resolved, so that calls for one file queue here.
    progressReporter progress = newSilentProgressReporter();
    UploadClaim claim = RB_TRY(claimUpload(ctx, in.Path, progress));
    Session conn = RB_TRY(openSession(ctx, LoginWait::quiet));
    UploadMeta fields{.Title = in.Title, .Description = in.Description, .Privacy = privacy, .Password = in.Password, .Tags = in.Tags};
    Video v = RB_TRY(runUpload(ctx, claim, conn, progress, fields));
    return uploadOut{.ID = v.ID, .Title = v.Title, .Status = v.Status, .URL = v.URL};
}

// The list is written down video by video as the answer arrives, none of them
// kept as a record; once its text passes what a result may hold, nothing more is
// written and the call is refused.
Result<mcp::OutputText> listTool(const Context& ctx, const listIn& in) {
    Session conn = RB_TRY(openSession(ctx, LoginWait::quiet));
    mcp::OutputText text;
    text.append(fmt::format("{{\"{}\":", std::get<0>(listOut::jsonFields()).name));
    json::RecordWriter writer({.sortKeys = true}, [&](std::string_view piece) { text.append(piece); });
    const size_t closing = 2;  // "]}"
    size_t written = 0;
    bool tooLarge = false;
    bool listed = RB_TRY(conn.client->ListVideos(ctx, conn.token, in.Limit, [&](const Video& v) {
        if (tooLarge) return;
        writer.element(v);
        ++written;
        if (text.size() + closing > mcp::maxResultSize) {
            tooLarge = true;
            text = {};
        }
    }));
    if (tooLarge)
        return failf("the list is larger than a result may be ({} MiB) after {} videos: pass a smaller limit",
                     mcp::maxResultSize >> 20, written);
    if (listed) writer.endList();
    else text.append("null");
    text.append("}");
    return text;
}

Result<showOut> showTool(const Context& ctx, const showIn& in) {
    // Without this an empty id would reach GetVideo after a session had been opened for it.
    if (in.ID.empty()) return failf("id is required");
    Session conn = RB_TRY(openSession(ctx, LoginWait::quiet));
    return showOut{.Video = RB_TRY(conn.client->GetVideo(ctx, conn.token, in.ID))};
}

}  // namespace

mcp::Server newMCPServer() {
    mcp::Server server({.name = "reelbox", .version = std::string(version)});
    server.addTool<uploadIn, uploadOut>(
        "upload", "Upload a local video file to Reelbox. Chunked + resumable — safe to retry the same call on failure.",
        uploadTool);
    server.addTextTool<listIn, listOut>("list", "List your videos, newest first.", listTool);
    server.addTool<showIn, showOut>(
        "show",
        "Show one video's full metadata: title, privacy, status, duration, chapters, view count, and its share URL.",
        showTool);
    return server;
}

// The mcp command takes no options; its arguments are ignored.
Status cmdMCP(const Context& ctx, const Args&) { return newMCPServer().serve(ctx, inStream(), outStream()); }
