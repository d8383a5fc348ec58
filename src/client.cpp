#include "client.hpp"

#include "jsonstream.hpp"
#include "textfmt.hpp"

namespace {

bool isSuccess(long status) { return status / 100 == 2; }

std::string videoPath(const std::string& id) { return "/api/videos/" + http::escapePathSegment(id); }
std::string videosPath(int64_t limit) {
    return limit > 0 ? "/api/videos?limit=" + std::to_string(limit) : "/api/videos";
}
std::string uploadPath(const std::string& id) { return "/api/uploads/" + http::escapePathSegment(id); }

void addAuth(http::Request& req, const std::string& token) {
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
}

// Sends a request through do_ and decodes the one JSON value that a successful
// answer holds into T as it arrives; what follows it is not waited for.
template <class T>
Result<T> call(Client& c, const Context& ctx, const std::string& method, const std::string& path,
               const std::string& token, const std::optional<json::Value>& body = std::nullopt, T into = T{}) {
    json::StreamDecoder<T> decoder(std::move(into));
    http::Response resp =
        RB_TRY(c.do_(ctx, method, path, token, body, true, [&](std::string_view bytes) { return decoder.feed(bytes); }));
    if (!isSuccess(resp.status)) return fail(readErr(resp));
    return decoder.finish();
}

// Sends a request whose successful answer is not read.
Status callNoResult(Client& c, const Context& ctx, const std::string& method, const std::string& path,
                    const std::string& token) {
    http::Response resp = RB_TRY(c.do_(ctx, method, path, token, std::nullopt, false));
    if (!isSuccess(resp.status)) return fail(readErr(resp));
    return {};
}

}  // namespace

Client::Client(std::string base, std::chrono::milliseconds timeout, std::chrono::milliseconds chunkStall)
    : baseURL(std::move(base)), http_(std::make_unique<http::Client>(timeout)), chunkStall_(chunkStall) {}

std::unique_ptr<Client> newClient(std::string baseURL, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds chunkStall) {
    return std::make_unique<Client>(std::string(trimTrailingSlashes(baseURL)), timeout, chunkStall);
}

Error readErr(const http::Response& resp) {
    Error e = errorf("{}: {} {}", http::decodedPath(resp.url), resp.status, trimSpace(resp.body));
    e.detail = HTTPStatus{resp.status};
    return e;
}

Result<http::Response> Client::do_(const Context& ctx, const std::string& method, const std::string& path,
                                   const std::string& token, const std::optional<json::Value>& body, bool readBody,
                                   http::BodySink sink) {
    http::Request req;
    req.method = method;
    req.url = baseURL + path;
    if (body) {
        req.body = json::compact(*body);
        req.headers.emplace_back("Content-Type", "application/json");
    }
    addAuth(req, token);
    req.bodySink = std::move(sink);
    return http_->send(ctx, req, readBody);
}

Result<VideoList> Client::ListVideos(const Context& ctx, const std::string& token, int64_t limit) {
    return call<VideoList>(*this, ctx, "GET", videosPath(limit), token);
}

Result<bool> Client::ListVideos(const Context& ctx, const std::string& token, int64_t limit,
                                const std::function<void(const Video&)>& visit) {
    Result<json::EachOf<Video>> each = call(*this, ctx, "GET", videosPath(limit), token, std::nullopt,
                                            json::EachOf<Video>{.visit = visit});
    if (!each) return fail(std::move(each.error()));
    return each->listed;
}

Result<Video> Client::GetVideo(const Context& ctx, const std::string& token, const std::string& id) {
    return call<Video>(*this, ctx, "GET", videoPath(id), token);
}

Result<Video> Client::UpdateVideo(const Context& ctx, const std::string& token, const std::string& id,
                                  const std::map<std::string, std::string>& fields) {
    return call<Video>(*this, ctx, "PATCH", videoPath(id), token, json::encode(fields));
}

Result<Video> Client::SetChapters(const Context& ctx, const std::string& token, const std::string& id,
                                  const std::optional<std::vector<Chapter>>& chapters) {
    json::Value body = {{"chapters", json::encode(chapters)}};
    return call<Video>(*this, ctx, "PUT", videoPath(id) + "/chapters", token, body);
}

Result<Video> Client::AddChapter(const Context& ctx, const std::string& token, const std::string& id,
                                 const Chapter& chapter) {
    return call<Video>(*this, ctx, "POST", videoPath(id) + "/chapters", token, json::encode(chapter));
}

Status Client::DeleteVideo(const Context& ctx, const std::string& token, const std::string& id) {
    return callNoResult(*this, ctx, "DELETE", videoPath(id), token);
}

Result<UploadSession> Client::CreateUpload(const Context& ctx, const std::string& token, const UploadMeta& meta) {
    return call<UploadSession>(*this, ctx, "POST", "/api/uploads", token, json::encode(meta));
}

Result<UploadStatus> Client::GetUploadStatus(const Context& ctx, const std::string& token, const std::string& uploadID) {
    return call<UploadStatus>(*this, ctx, "GET", uploadPath(uploadID), token);
}

Status Client::UploadChunk(const Context& ctx, const std::string& token, const std::string& uploadID, int64_t index,
                           int64_t length, const ChunkReader& body, const http::SentCallback& onSent) {
    http::Request req;
    req.method = "PUT";
    req.url = baseURL + uploadPath(uploadID) + "/chunks/" + std::to_string(index);
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    addAuth(req, token);
    req.bodyReader = body;
    req.bodyLength = length;
    req.onSent = onSent;
    req.limits = http::Limits{.stall = chunkStall_};
    http::Response resp = RB_TRY(http_->send(ctx, req, false));
    if (!isSuccess(resp.status)) return fail(readErr(resp));
    return {};
}

Result<Video> Client::CompleteUpload(const Context& ctx, const std::string& token, const std::string& uploadID) {
    return call<Video>(*this, ctx, "POST", uploadPath(uploadID) + "/complete", token);
}

Result<TokenInfo> Client::CreateToken(const Context& ctx, const std::string& token, const std::string& label) {
    json::Value body = {{"label", label}};
    return call<TokenInfo>(*this, ctx, "POST", "/api/tokens", token, body);
}

Result<TokenList> Client::ListTokens(const Context& ctx, const std::string& token) {
    return call<TokenList>(*this, ctx, "GET", "/api/tokens", token);
}

Status Client::RevokeToken(const Context& ctx, const std::string& token, const std::string& id) {
    return callNoResult(*this, ctx, "POST", "/api/tokens/" + http::escapePathSegment(id) + "/revoke", token);
}
