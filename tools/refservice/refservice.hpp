// The local reference service: an in-memory implementation of the video service's
// REST API (videos, upload sessions, machine tokens) on 127.0.0.1. Tests run it
// in-process, recording every request and injecting faults; the standalone program
// serves it for demos.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"

namespace refservice {

struct RecordedRequest {
    std::string method;
    std::string target;  // raw path and query, exactly as received
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;     // for chunk uploads: only the size is kept, see bodySize
    size_t bodySize = 0;
    bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
    std::string header(const std::string& lowerName) const;
};

// A scripted answer that replaces the service's own.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers, e.g. Location
    std::chrono::milliseconds delay{0};  // before answering
    bool dropConnection = false;         // close the connection without an answer, the body unread
    bool readBody = false;               // read the whole body first (a chunk's at chunkReadRate), then the delay
    bool gzip = false;                   // send the body gzip-compressed
};

// A fault applied to matching requests: method ("" for any) and a path prefix of the
// raw target; used `times` times (-1 for ever), then the service answers normally.
struct Fault {
    std::string method;
    std::string pathPrefix;
    Reply reply;
    int times = 1;
};

struct Options {
    std::string dataDir;                 // where assembled upload bytes are kept; a temp dir when empty
    std::vector<std::string> tokens;     // bearer tokens accepted besides minted ones
    bool acceptAnyToken = false;         // any non-empty bearer token is accepted
    int processingReads = 0;             // after completion, a video reads "processing" this many times, then "ready"
    std::string publicBaseURL;           // for share URLs; the listening address when empty
    int64_t chunkReadRate = 0;           // bytes per second a chunk upload is read at; 0 reads at once
};

class Service {
public:
    explicit Service(Options opts = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Listens on 127.0.0.1 (port 0: any free port) and serves in background threads.
    Status start(int port = 0);
    void stop();
    int port() const;
    std::string baseURL() const;  // "http://127.0.0.1:PORT"
    uint64_t connectionsAccepted() const;

    // State.
    Video addVideo(Video v);  // an empty ID gets a fresh one; returns the stored record
    std::optional<Video> video(const std::string& id) const;
    std::vector<Video> videos() const;
    // Path of the file that holds the bytes assembled for a completed upload's video.
    std::optional<std::string> uploadedFile(const std::string& videoID) const;
    // What an upload session was opened with.
    std::optional<UploadMeta> uploadMeta(const std::string& uploadID) const;
    void acceptToken(const std::string& token);

    // Recording.
    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    // Fault injection and scripting.
    void inject(Fault f);
    void clearFaults();
    // Consulted before anything else; returning a reply replaces the service's answer.
    void setResponder(std::function<std::optional<Reply>(const RecordedRequest&)> responder);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace refservice
