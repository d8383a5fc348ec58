#include "refservice.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/rand.h>

#include "textfmt.hpp"
#include "timeutil.hpp"

namespace refservice {

std::string RecordedRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

namespace fs = std::filesystem;

constexpr int64_t defaultChunkSize = 8 << 20;
// Chunk bytes go to disk through a buffer this big, so memory stays flat
// whatever the chunk size while writes stay few.
constexpr size_t writeBufferSize = 1 << 20;
constexpr int64_t directReadMinimum = 64 << 10;
constexpr int socketIdleLimitMs = 5000;

bool isKnownPrivacy(const std::string& p) {
    return p == "public" || p == "unlisted" || p == "password" || p == "private";
}

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The decoded segments of the raw path, so that an escaped "/" stays inside its segment.
std::vector<std::string> pathSegments(const std::string& target) {
    std::string_view path(target);
    path = path.substr(0, path.find('?'));
    std::vector<std::string> segs;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segs.push_back(percentDecode(path.substr(start, end - start)));
        start = end + 1;
    }
    return segs;
}

std::optional<int64_t> parseDecimal(const std::string& s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The socket that carries req, found by its two port numbers; -1 when not found.
int connectionSocket(const httplib::Request& req) {
    auto portOf = [](int fd, bool peer) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (rc != 0 || addr.ss_family != AF_INET) return -1;
        return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port));
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        if (portOf(fd, false) == req.local_port && portOf(fd, true) == req.remote_port) return fd;
    }
    return -1;
}

// Closes the server side of the connection that carried req, so the client gets
// no answer at all.
void dropConnection(const httplib::Request& req) {
    if (int fd = connectionSocket(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Writes a byte stream to a file from an offset on, in large pieces.
class FileWriter {
public:
    FileWriter(int fd, int64_t offset) : fd_(fd), offset_(offset), buf_(writeBufferSize) {}

    bool append(const char* d, size_t n) {
        while (n > 0) {
            size_t take = std::min(n, buf_.size() - used_);
            std::memcpy(buf_.data() + used_, d, take);
            commit(take);
            d += take;
            n -= take;
            if (!flushIfFull()) return false;
        }
        return true;
    }
    // Room to receive into without a copy; commit what was put there.
    char* spare() { return buf_.data() + used_; }
    size_t spareSize() const { return buf_.size() - used_; }
    void commit(size_t n) { used_ += n; }
    bool flushIfFull() { return used_ < buf_.size() || flush(); }

    bool flush() {
        if (used_ > 0 && ok_) ok_ = ::pwrite(fd_, buf_.data(), used_, offset_ + written_) == static_cast<ssize_t>(used_);
        written_ += static_cast<int64_t>(used_);
        used_ = 0;
        return ok_;
    }
    int64_t received() const { return written_ + static_cast<int64_t>(used_); }

private:
    int fd_;
    int64_t offset_;
    std::vector<char> buf_;
    size_t used_ = 0;
    int64_t written_ = 0;
    bool ok_ = true;
};

// Moves n bytes from the socket into out; false when the peer stalls or goes away.
bool copyFromSocket(int sock, int64_t n, FileWriter& out) {
    while (n > 0) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, socketIdleLimitMs) <= 0) return false;
        ssize_t got = ::recv(sock, out.spare(), std::min<int64_t>(out.spareSize(), n), 0);
        if (got <= 0) return false;
        out.commit(static_cast<size_t>(got));
        n -= got;
        if (!out.flushIfFull()) return false;
    }
    return true;
}

struct UploadRecord {
    UploadMeta meta;
    int64_t chunkSize = 0;
    int64_t totalChunks = 0;
    std::string path;
    std::vector<bool> received;
    bool complete = false;
    std::string videoID;

    int64_t chunkLength(int64_t index) const {
        return std::min(chunkSize, meta.Size - index * chunkSize);
    }
    int64_t contiguousChunks() const {
        int64_t n = 0;
        while (n < totalChunks && received[n]) ++n;
        return n;
    }
};

struct MintedToken {
    TokenInfo info;  // with the token value
    bool revoked = false;
};

// One request in flight: its body is read at most once, in one of three ways.
class Exchange {
public:
    Exchange(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader)
        : req(req), res(res), reader_(reader) {}

    const httplib::Request& req;
    httplib::Response& res;

    const std::string& readAll() {
        if (!reader_) return req.body;
        consume([&](const char* d, size_t n) {
            body_.append(d, n);
            return true;
        });
        return body_;
    }
    void drain() {
        consume([](const char*, size_t) { return true; });
    }
    // Writes the body, of the given length, to fd at offset; returns the number of
    // bytes received, or -1 when writing failed. httplib hands a body over in 4 KiB
    // pieces with two system calls each, too slow for big uploads, so after its
    // first piece the rest of a large body is taken from the socket directly.
    int64_t streamTo(int fd, int64_t offset, int64_t length) {
        FileWriter out(fd, offset);
        bool tookOver = false;
        consume([&](const char* d, size_t n) {
            if (!out.append(d, n)) return false;
            int64_t rest = length - out.received();
            if (tookOver || rest < directReadMinimum) return true;
            tookOver = true;
            int sock = connectionSocket(req);
            if (sock < 0) return true;
            // The connection is out of step with httplib when this fails part way.
            if (!copyFromSocket(sock, rest, out)) ::shutdown(sock, SHUT_RDWR);
            return false;  // httplib must not wait for the bytes taken here
        });
        bool written = out.flush();
        return written ? out.received() : -1;
    }

    void text(int status, std::string body) {
        res.status = status;
        res.set_content(std::move(body), "text/plain; charset=utf-8");
    }
    void json(int status, const json::Value& v) {
        res.status = status;
        // With a charset httplib leaves the body uncompressed: its brotli would cost
        // more than the whole exchange. Scripted replies can still ask for compression.
        res.set_content(json::compact(v), "application/json; charset=utf-8");
    }
    void noContent() { res.status = 204; }

private:
    void consume(const httplib::ContentReceiver& receiver) {
        if (!reader_ || consumed_) return;
        consumed_ = true;
        (*reader_)(receiver);
    }
    const httplib::ContentReader* reader_;
    bool consumed_ = false;
    std::string body_;
};

}  // namespace

struct Service::Impl {
    Options opts;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    int port = 0;
    std::string dataDir;
    bool ownsDataDir = false;

    mutable std::mutex mu;
    std::condition_variable stopCv;
    bool stopping = false;
    int64_t nextID = 1;
    std::vector<Video> videos;                 // newest first
    std::map<std::string, int> processingLeft;  // video id → reads still answering "processing"
    std::map<std::string, UploadRecord> uploads;
    std::map<std::string, std::string> uploadedFiles;  // video id → assembled bytes
    std::vector<MintedToken> minted;
    std::set<std::string> tokens;
    std::vector<RecordedRequest> recorded;
    std::vector<Fault> faults;
    std::function<std::optional<Reply>(const RecordedRequest&)> responder;

    std::string freshID(const char* prefix) { return prefix + std::to_string(nextID++); }

    std::string shareBase() const {
        return opts.publicBaseURL.empty() ? "http://127.0.0.1:" + std::to_string(port) : opts.publicBaseURL;
    }

    Video* findVideo(const std::string& id) {
        auto it = std::find_if(videos.begin(), videos.end(), [&](const Video& v) { return v.ID == id; });
        return it == videos.end() ? nullptr : &*it;
    }

    // A read of the video: one that is still processing counts down towards ready.
    Video readVideo(Video& v) {
        auto it = processingLeft.find(v.ID);
        if (it != processingLeft.end() && --it->second < 0) {
            v.Status = "ready";
            processingLeft.erase(it);
        }
        return v;
    }

    Video storeVideo(Video v) {
        if (v.ID.empty()) v.ID = freshID("v");
        if (v.CreatedAt.empty()) v.CreatedAt = formatRFC3339(std::chrono::system_clock::now());
        if (v.Privacy.empty()) v.Privacy = "unlisted";
        if (v.Status.empty()) v.Status = "ready";
        videos.insert(videos.begin(), v);
        return v;
    }

    // ---- Dispatch ----------------------------------------------------------

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        Exchange ex(req, res, reader);
        auto segs = pathSegments(req.target);
        bool streamed = isChunkPut(req.method, segs) || isBenchSink(req.method, segs);

        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        for (const auto& [name, value] : req.headers) {
            if (!isConnectionInfo(name)) rec.headers.emplace(toLower(name), value);
        }
        if (streamed) {
            rec.bodySize = static_cast<size_t>(parseDecimal(rec.header("content-length")).value_or(0));
        } else {
            rec.body = ex.readAll();
            rec.bodySize = rec.body.size();
        }

        if (auto scripted = scriptedReply(rec)) return answer(ex, *scripted);

        if (!isBenchSink(req.method, segs)) {
            if (auto denied = authenticate(rec)) {
                ex.drain();
                return ex.text(401, *denied);
            }
        }
        route(ex, segs);
        ex.drain();
    }

    // httplib lists the connection's addresses among the headers; they never came over the wire.
    static bool isConnectionInfo(const std::string& name) {
        return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
    }
    static bool isChunkPut(const std::string& method, const std::vector<std::string>& s) {
        return method == "PUT" && s.size() == 5 && s[0] == "api" && s[1] == "uploads" && s[3] == "chunks";
    }
    static bool isBenchSink(const std::string& method, const std::vector<std::string>& s) {
        return method == "PUT" && s.size() == 2 && s[0] == "bench" && s[1] == "sink";
    }

    // Records the request and finds the scripted answer to it, if any. The responder
    // runs unlocked so that it may look at the service's state.
    std::optional<Reply> scriptedReply(const RecordedRequest& rec) {
        std::function<std::optional<Reply>(const RecordedRequest&)> script;
        {
            std::lock_guard lock(mu);
            recorded.push_back(rec);
            script = responder;
        }
        if (script) {
            if (auto r = script(rec)) return r;
        }
        std::lock_guard lock(mu);
        for (auto& f : faults) {
            if (f.times == 0) continue;
            if (!f.method.empty() && f.method != rec.method) continue;
            if (!rec.target.starts_with(f.pathPrefix)) continue;
            if (f.times > 0) --f.times;
            return f.reply;
        }
        return std::nullopt;
    }

    void answer(Exchange& ex, const Reply& r) {
        if (r.dropConnection) {
            waitOrStop(r.delay);
            return dropConnection(ex.req);
        }
        ex.drain();
        waitOrStop(r.delay);
        ex.res.status = r.status;
        for (const auto& [name, value] : r.headers) ex.res.set_header(name, value);
        if (!r.body.empty() || !r.contentType.empty()) ex.res.set_content(r.body, r.contentType);
    }

    // Sleeps for d unless the service stops first, so shutdown never waits on a delay.
    void waitOrStop(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        stopCv.wait_for(lock, d, [&] { return stopping; });
    }

    // An error text when the request's bearer token is missing or unknown.
    std::optional<std::string> authenticate(const RecordedRequest& rec) {
        std::string auth = rec.header("authorization");
        if (auth.size() < 7 || toLower(auth.substr(0, 7)) != "bearer ") return "missing bearer token";
        std::string token(trimSpace(auth.substr(7)));
        if (token.empty()) return "missing bearer token";
        std::lock_guard lock(mu);
        if (opts.acceptAnyToken || tokens.count(token)) return std::nullopt;
        for (auto& m : minted) {
            if (m.info.Token == token && !m.revoked) {
                m.info.LastUsed = formatRFC3339(std::chrono::system_clock::now());
                return std::nullopt;
            }
        }
        return "invalid bearer token";
    }

    void route(Exchange& ex, const std::vector<std::string>& s) {
        const std::string& m = ex.req.method;
        size_t n = s.size();
        bool api = n >= 2 && s[0] == "api";
        if (api && s[1] == "videos") {
            if (n == 2 && m == "GET") return listVideos(ex);
            if (n == 3 && m == "GET") return getVideo(ex, s[2]);
            if (n == 3 && m == "PATCH") return updateVideo(ex, s[2]);
            if (n == 3 && m == "DELETE") return deleteVideo(ex, s[2]);
            if (n == 4 && s[3] == "chapters" && m == "PUT") return setChapters(ex, s[2]);
            if (n == 4 && s[3] == "chapters" && m == "POST") return addChapter(ex, s[2]);
        }
        if (api && s[1] == "uploads") {
            if (n == 2 && m == "POST") return createUpload(ex);
            if (n == 3 && m == "GET") return uploadStatus(ex, s[2]);
            if (isChunkPut(m, s)) return putChunk(ex, s[2], s[4]);
            if (n == 4 && s[3] == "complete" && m == "POST") return completeUpload(ex, s[2]);
        }
        if (api && s[1] == "tokens") {
            if (n == 2 && m == "POST") return createToken(ex);
            if (n == 2 && m == "GET") return listTokens(ex);
            if (n == 4 && s[3] == "revoke" && m == "POST") return revokeToken(ex, s[2]);
        }
        if (isBenchSink(m, s)) return benchSink(ex);
        ex.text(404, "not found");
    }

    // ---- Videos --------------------------------------------------------------

    void listVideos(Exchange& ex) {
        int64_t limit = 0;
        if (ex.req.has_param("limit")) {
            auto parsed = parseDecimal(ex.req.get_param_value("limit"));
            if (!parsed) return ex.text(400, "invalid limit");
            limit = *parsed;
        }
        std::lock_guard lock(mu);
        std::vector<Video> out;
        for (auto& v : videos) {
            if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
            out.push_back(v);
        }
        ex.json(200, json::encode(out));
    }

    void getVideo(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        Video* v = findVideo(id);
        if (!v) return ex.text(404, "not found");
        ex.json(200, json::encode(readVideo(*v)));
    }

    // Request bodies that must be JSON objects; a reply has been sent when this fails.
    std::optional<json::Value> objectBody(Exchange& ex) {
        auto parsed = json::parse(ex.readAll(), {.ignoreTrailing = true});
        if (!parsed || !parsed->is_object()) {
            ex.text(400, parsed ? "request body must be a JSON object" : "invalid JSON: " + parsed.error().message);
            return std::nullopt;
        }
        return *parsed;
    }

    void updateVideo(Exchange& ex, const std::string& id) {
        auto body = objectBody(ex);
        if (!body) return;
        auto fields = json::decodeAs<std::map<std::string, std::string>>(*body);
        if (!fields) return ex.text(400, fields.error().message);
        std::lock_guard lock(mu);
        Video* v = findVideo(id);
        if (!v) return ex.text(404, "not found");
        Video updated = *v;
        for (const auto& [key, value] : *fields) {
            if (key == "title") updated.Title = value;
            else if (key == "description") updated.Description = value;
            else if (key == "privacy") updated.Privacy = value;
            else if (key != "password") return ex.text(400, fmt::format("unknown field {}", quote(key)));
        }
        if (!isKnownPrivacy(updated.Privacy)) return ex.text(400, fmt::format("invalid privacy {}", quote(updated.Privacy)));
        if (fields->count("privacy") && updated.Privacy == "password" && !fields->count("password"))
            return ex.text(400, "a password is required for privacy \"password\"");
        *v = updated;
        ex.json(200, json::encode(*v));
    }

    void deleteVideo(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        auto it = std::find_if(videos.begin(), videos.end(), [&](const Video& v) { return v.ID == id; });
        if (it == videos.end()) return ex.text(404, "not found");
        videos.erase(it);
        processingLeft.erase(id);
        ex.noContent();
    }

    void setChapters(Exchange& ex, const std::string& id) {
        auto body = objectBody(ex);
        if (!body) return;
        const json::Value* list = json::findKey(*body, "chapters");
        std::vector<Chapter> chapters;
        if (list && !list->is_null()) {
            auto decoded = json::decodeAs<std::vector<Chapter>>(*list);
            if (!decoded) return ex.text(400, decoded.error().message);
            chapters = std::move(*decoded);
        }
        changeChapters(ex, id, [&](std::vector<Chapter>& c) { c = chapters; }, chapters);
    }

    void addChapter(Exchange& ex, const std::string& id) {
        auto body = objectBody(ex);
        if (!body) return;
        auto chapter = json::decodeAs<Chapter>(*body);
        if (!chapter) return ex.text(400, chapter.error().message);
        changeChapters(ex, id, [&](std::vector<Chapter>& c) { c.push_back(*chapter); }, {*chapter});
    }

    template <class Change>
    void changeChapters(Exchange& ex, const std::string& id, Change change, const std::vector<Chapter>& incoming) {
        for (const auto& c : incoming) {
            if (c.Timestamp < 0) return ex.text(400, "chapter timestamps must not be negative");
        }
        std::lock_guard lock(mu);
        Video* v = findVideo(id);
        if (!v) return ex.text(404, "not found");
        change(v->Chapters);
        ex.json(200, json::encode(*v));
    }

    // ---- Uploads -------------------------------------------------------------

    void createUpload(Exchange& ex) {
        auto body = objectBody(ex);
        if (!body) return;
        auto meta = json::decodeAs<UploadMeta>(*body);
        if (!meta) return ex.text(400, meta.error().message);
        if (meta->Size < 0) return ex.text(400, "size must not be negative");
        if (!meta->Privacy.empty() && !isKnownPrivacy(meta->Privacy))
            return ex.text(400, fmt::format("invalid privacy {}", quote(meta->Privacy)));
        UploadRecord up;
        up.meta = *meta;
        up.chunkSize = meta->ChunkSize > 0 ? meta->ChunkSize : defaultChunkSize;
        up.totalChunks = (meta->Size + up.chunkSize - 1) / up.chunkSize;
        up.received.assign(static_cast<size_t>(up.totalChunks), false);
        std::lock_guard lock(mu);
        std::string id = freshID("up");
        up.path = dataDir + "/" + id + ".bin";
        int fd = ::open(up.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, meta->Size) != 0) {
            if (fd >= 0) ::close(fd);
            return ex.text(500, "cannot create upload file");
        }
        ::close(fd);
        UploadSession session{id, up.chunkSize, up.totalChunks};
        uploads.emplace(id, std::move(up));
        ex.json(201, json::encode(session));
    }

    json::Value statusOf(const UploadRecord& up) {
        return json::encode(UploadStatus{up.contiguousChunks(), up.totalChunks, up.complete, up.videoID});
    }

    void uploadStatus(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        auto it = uploads.find(id);
        if (it == uploads.end()) return ex.text(404, "upload not found");
        ex.json(200, statusOf(it->second));
    }

    void putChunk(Exchange& ex, const std::string& id, const std::string& indexText) {
        std::string path;
        int64_t index = 0, offset = 0, want = 0;
        {
            std::lock_guard lock(mu);
            auto it = uploads.find(id);
            if (it == uploads.end()) return ex.text(404, "upload not found");
            const UploadRecord& up = it->second;
            if (up.complete) return ex.text(409, "upload already completed");
            auto parsed = parseDecimal(indexText);
            if (!parsed || *parsed >= up.totalChunks) return ex.text(400, fmt::format("chunk index {} out of range", quote(indexText)));
            index = *parsed;
            offset = index * up.chunkSize;
            want = up.chunkLength(index);
            path = up.path;
        }
        auto length = parseDecimal(ex.req.get_header_value("Content-Length"));
        if (!length) return ex.text(411, "Content-Length required");
        if (*length != want) return ex.text(400, fmt::format("chunk {}: expected {} bytes, got {}", index, want, *length));

        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return ex.text(500, "cannot open upload file");
        int64_t got = ex.streamTo(fd, offset, want);
        ::close(fd);
        if (got != want) return ex.text(400, fmt::format("chunk {}: received {} of {} bytes", index, got, want));

        std::lock_guard lock(mu);
        auto it = uploads.find(id);
        if (it != uploads.end()) it->second.received[static_cast<size_t>(index)] = true;
        ex.noContent();
    }

    void completeUpload(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        auto it = uploads.find(id);
        if (it == uploads.end()) return ex.text(404, "upload not found");
        UploadRecord& up = it->second;
        if (up.complete) {
            if (Video* v = findVideo(up.videoID)) return ex.json(200, json::encode(*v));
            return ex.text(410, "the video of this upload was deleted");
        }
        int64_t have = std::count(up.received.begin(), up.received.end(), true);
        if (have < up.totalChunks)
            return ex.text(409, fmt::format("upload incomplete: {} of {} chunks received", have, up.totalChunks));

        Video v;
        v.Title = up.meta.Title;
        v.Description = up.meta.Description;
        v.Privacy = up.meta.Privacy;
        v.Tags = up.meta.Tags;
        v.Status = opts.processingReads > 0 ? "processing" : "ready";
        v.ID = freshID("v");
        v.URL = shareBase() + "/v/" + v.ID;
        v = storeVideo(std::move(v));
        if (opts.processingReads > 0) processingLeft[v.ID] = opts.processingReads;
        up.complete = true;
        up.videoID = v.ID;
        uploadedFiles[v.ID] = up.path;
        ex.json(200, json::encode(v));
    }

    void benchSink(Exchange& ex) {
        std::string path = dataDir + "/bench-sink.bin";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return ex.text(500, "cannot open sink file");
        int64_t got = ex.streamTo(fd, 0, parseDecimal(ex.req.get_header_value("Content-Length")).value_or(0));
        ::close(fd);
        if (got < 0) return ex.text(500, "write failed");
        ex.noContent();
    }

    // ---- Machine tokens --------------------------------------------------------

    void createToken(Exchange& ex) {
        auto body = objectBody(ex);
        if (!body) return;
        std::string label;
        if (const json::Value* l = json::findKey(*body, "label"); l && l->is_string()) label = l->get<std::string>();
        std::lock_guard lock(mu);
        MintedToken t;
        t.info.ID = freshID("tok");
        t.info.Label = label;
        t.info.Token = "rbx_" + randomHex(24);
        t.info.CreatedAt = formatRFC3339(std::chrono::system_clock::now());
        minted.push_back(t);
        ex.json(201, json::encode(t.info));
    }

    void listTokens(Exchange& ex) {
        std::lock_guard lock(mu);
        std::vector<TokenInfo> out;
        for (const auto& m : minted) {
            if (m.revoked) continue;
            TokenInfo info = m.info;
            info.Token.clear();
            out.push_back(info);
        }
        ex.json(200, json::encode(out));
    }

    void revokeToken(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        auto it = std::find_if(minted.begin(), minted.end(), [&](const MintedToken& m) { return m.info.ID == id && !m.revoked; });
        if (it == minted.end()) return ex.text(404, "token not found");
        it->revoked = true;
        ex.noContent();
    }
};

Service::Service(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    impl_->tokens.insert(impl_->opts.tokens.begin(), impl_->opts.tokens.end());
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl_->handle(req, res, &reader);
    };
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res, nullptr); };
    impl_->server.Get(".*", plain);
    impl_->server.Post(".*", withBody);
    impl_->server.Put(".*", withBody);
    impl_->server.Patch(".*", withBody);
    impl_->server.Delete(".*", withBody);
    impl_->server.set_keep_alive_timeout(2);
    // Headers and body go out in separate writes: without this, delayed ACKs hold
    // every small answer back by about 40 ms.
    impl_->server.set_tcp_nodelay(true);
}

Service::~Service() {
    stop();
    if (impl_->ownsDataDir) {
        std::error_code ec;
        fs::remove_all(impl_->dataDir, ec);
    }
}

Status Service::start(int port) {
    Impl& s = *impl_;
    if (s.dataDir.empty()) {
        if (!s.opts.dataDir.empty()) {
            s.dataDir = s.opts.dataDir;
            std::error_code ec;
            fs::create_directories(s.dataDir, ec);
            if (ec) return failf("data dir {}: {}", s.dataDir, ec.message());
        } else {
            std::string tmpl = (fs::temp_directory_path() / "refservice-XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) return failf("data dir: cannot create a temporary directory");
            s.dataDir = tmpl;
            s.ownsDataDir = true;
        }
    }
    if (port == 0) {
        s.port = s.server.bind_to_any_port("127.0.0.1");
        if (s.port <= 0) return failf("listen on 127.0.0.1: no free port");
    } else {
        if (!s.server.bind_to_port("127.0.0.1", port)) return failf("listen on 127.0.0.1:{}: address in use", port);
        s.port = port;
    }
    s.listenEnded = false;
    s.thread = std::thread([&s] {
        s.server.listen_after_bind();
        s.listenEnded = true;
    });
    return {};
}

void Service::stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
    }
    s.stopCv.notify_all();
    // The listening loop may not have started yet; stopping before it does would be lost.
    while (!s.server.is_running() && !s.listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.server.stop();
    s.thread.join();
}

int Service::port() const { return impl_->port; }
std::string Service::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

Video Service::addVideo(Video v) {
    std::lock_guard lock(impl_->mu);
    return impl_->storeVideo(std::move(v));
}

std::optional<Video> Service::video(const std::string& id) const {
    std::lock_guard lock(impl_->mu);
    Video* v = impl_->findVideo(id);
    return v ? std::optional<Video>(*v) : std::nullopt;
}

std::vector<Video> Service::videos() const {
    std::lock_guard lock(impl_->mu);
    return impl_->videos;
}

std::optional<std::string> Service::uploadedFile(const std::string& videoID) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->uploadedFiles.find(videoID);
    return it == impl_->uploadedFiles.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void Service::acceptToken(const std::string& token) {
    std::lock_guard lock(impl_->mu);
    impl_->tokens.insert(token);
}

std::vector<RecordedRequest> Service::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

void Service::clearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

void Service::inject(Fault f) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(f));
}

void Service::clearFaults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

void Service::setResponder(std::function<std::optional<Reply>(const RecordedRequest&)> responder) {
    std::lock_guard lock(impl_->mu);
    impl_->responder = std::move(responder);
}

}  // namespace refservice
