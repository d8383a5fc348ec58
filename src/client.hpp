// The service's REST API: one operation per endpoint, and the records they exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "http.hpp"
#include "json.hpp"

struct Chapter {
    int64_t Timestamp = 0;  // seconds from the start of the video
    std::string Title;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("timestamp", &Chapter::Timestamp), json::field("title", &Chapter::Title)};
    }
};

struct Video {
    std::string ID;
    std::string Title;
    std::string Description;
    std::string Privacy;
    std::string Status;
    double Duration = 0;  // seconds
    std::vector<std::string> Tags;
    std::vector<Chapter> Chapters;
    int64_t ViewCount = 0;
    std::string URL;
    std::string CreatedAt;  // as the service sent it

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("id", &Video::ID),
            json::field("title", &Video::Title),
            json::field("description", &Video::Description, json::omitEmpty),
            json::field("privacy", &Video::Privacy),
            json::field("status", &Video::Status),
            json::field("duration", &Video::Duration, json::omitEmpty),
            json::field("tags", &Video::Tags, json::omitEmpty),
            json::field("chapters", &Video::Chapters, json::omitEmpty),
            json::field("viewCount", &Video::ViewCount, json::omitEmpty),
            json::field("url", &Video::URL, json::omitEmpty),
            json::field("createdAt", &Video::CreatedAt),
        };
    }
};

// A list the service may send as null, which stays distinguishable from [].
using VideoList = std::optional<std::vector<Video>>;

struct UploadMeta {
    std::string Title;
    std::string Description;
    std::string Privacy;
    std::string Password;
    std::vector<std::string> Tags;
    std::string Filename;
    int64_t Size = 0;
    int64_t ChunkSize = 0;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("title", &UploadMeta::Title),
            json::field("description", &UploadMeta::Description, json::omitEmpty),
            json::field("privacy", &UploadMeta::Privacy),
            json::field("password", &UploadMeta::Password, json::omitEmpty),
            json::field("tags", &UploadMeta::Tags, json::omitEmpty),
            json::field("filename", &UploadMeta::Filename),
            json::field("size", &UploadMeta::Size),
            json::field("chunkSize", &UploadMeta::ChunkSize),
        };
    }
};

struct UploadSession {
    std::string UploadID;
    int64_t ChunkSize = 0;
    int64_t TotalChunks = 0;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("uploadId", &UploadSession::UploadID),
            json::field("chunkSize", &UploadSession::ChunkSize),
            json::field("totalChunks", &UploadSession::TotalChunks),
        };
    }
};

struct UploadStatus {
    int64_t ReceivedChunks = 0;
    int64_t TotalChunks = 0;
    bool Complete = false;
    std::string VideoID;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("receivedChunks", &UploadStatus::ReceivedChunks),
            json::field("totalChunks", &UploadStatus::TotalChunks),
            json::field("complete", &UploadStatus::Complete),
            json::field("videoId", &UploadStatus::VideoID, json::omitEmpty),
        };
    }
};

struct TokenInfo {
    std::string ID;
    std::string Label;
    std::string Token;
    std::string CreatedAt;
    std::string LastUsed;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("id", &TokenInfo::ID),
            json::field("label", &TokenInfo::Label),
            json::field("token", &TokenInfo::Token, json::omitEmpty),
            json::field("createdAt", &TokenInfo::CreatedAt),
            json::field("lastUsedAt", &TokenInfo::LastUsed, json::omitEmpty),
        };
    }
};

using TokenList = std::optional<std::vector<TokenInfo>>;

// A positional reader of the bytes of one chunk, called with offsets relative to the chunk.
using ChunkReader = http::BodyReader;

class Client {
public:
    // Every operation takes the context and the bearer token first; an empty
    // token sends no Authorization header.
    std::string baseURL;

    Result<VideoList> ListVideos(const Context& ctx, const std::string& token, int64_t limit);
    // The same list handed to visit one video at a time as the answer arrives, none
    // kept; false when the service sent null. Videos before a failure have been
    // visited by the time the error returns.
    Result<bool> ListVideos(const Context& ctx, const std::string& token, int64_t limit,
                            const std::function<void(const Video&)>& visit);
    Result<Video> GetVideo(const Context& ctx, const std::string& token, const std::string& id);
    Result<Video> UpdateVideo(const Context& ctx, const std::string& token, const std::string& id,
                              const std::map<std::string, std::string>& fields);
    Result<Video> SetChapters(const Context& ctx, const std::string& token, const std::string& id,
                              const std::optional<std::vector<Chapter>>& chapters);
    Result<Video> AddChapter(const Context& ctx, const std::string& token, const std::string& id, const Chapter& chapter);
    Status DeleteVideo(const Context& ctx, const std::string& token, const std::string& id);

    Result<UploadSession> CreateUpload(const Context& ctx, const std::string& token, const UploadMeta& meta);
    Result<UploadStatus> GetUploadStatus(const Context& ctx, const std::string& token, const std::string& uploadID);
    // onSent hears how many bytes of the chunk have gone out, as they go. A chunk has
    // no overall limit, only the stall limit: it takes as long as the link needs.
    Status UploadChunk(const Context& ctx, const std::string& token, const std::string& uploadID, int64_t index,
                       int64_t length, const ChunkReader& body, const http::SentCallback& onSent = {});
    Result<Video> CompleteUpload(const Context& ctx, const std::string& token, const std::string& uploadID);

    Result<TokenInfo> CreateToken(const Context& ctx, const std::string& token, const std::string& label);
    Result<TokenList> ListTokens(const Context& ctx, const std::string& token);
    Status RevokeToken(const Context& ctx, const std::string& token, const std::string& id);

    // The request builder: base URL + path, optional compact JSON body. With a sink,
    // a successful answer's body goes there as it arrives.
    Result<http::Response> do_(const Context& ctx, const std::string& method, const std::string& path,
                               const std::string& token, const std::optional<json::Value>& body, bool readBody = true,
                               http::BodySink sink = {});

    Client(std::string base, std::chrono::milliseconds timeout, std::chrono::milliseconds chunkStall);

private:
    std::unique_ptr<http::Client> http_;
    std::chrono::milliseconds chunkStall_;
};

// The per-request limit of every service request but a chunk upload.
inline constexpr std::chrono::milliseconds requestTimeout{30'000};
// A chunk upload fails when no byte has moved either way for this long.
inline constexpr std::chrono::milliseconds chunkStallLimit{30'000};

// A client on baseURL with every trailing "/" removed.
std::unique_ptr<Client> newClient(std::string baseURL, std::chrono::milliseconds timeout = requestTimeout,
                                  std::chrono::milliseconds chunkStall = chunkStallLimit);

// "PATH: STATUS BODY" from a failed response: the decoded path and the trimmed body.
// The status of a refused request, kept as a detail of readErr's error.
struct HTTPStatus {
    long code = 0;
};
Error readErr(const http::Response& resp);
