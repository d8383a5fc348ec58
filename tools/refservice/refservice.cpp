/*
 * Serves a small video API over HTTP from memory, with upload bytes kept in files, and lets its
 * owner watch and steer the traffic. Each request reaches Impl::handle, which records it, offers
 * it to the responder and then to the injected faults, and only when neither answers checks the
 * bearer token and routes it to a handler. Exchange carries the request and its response through
 * these steps. Handlers run beside the public Service methods, so one mutex, mu, guards the shared
 * state; it is released while chunk bytes are received. Call start before using baseURL; stop ends
 * the server but keeps the stored state.
 */
#include "refservice.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <zlib.h>

#include "crypto.hpp"
#include "http.hpp"
#include "httpserver.hpp"
#include "textfmt.hpp"
#include "timeutil.hpp"

namespace refservice {

// Names are stored in lower case when the request is recorded, so a name passed in mixed case
// finds nothing. A header that is absent and one that is empty both give "".
std::string RecordedRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

namespace fs = std::filesystem;

// 8 MiB, used when an upload asks for no chunk size or one that is not positive.
constexpr int64_t defaultChunkSize = 8 << 20;
// Chunk bytes go to disk through a buffer this big, so memory stays flat
// whatever the chunk size while writes stay few.
constexpr size_t writeBufferSize = 1 << 20;

// An empty string is not accepted here; createUpload lets it through separately, and storeVideo
// later turns it into "unlisted".
bool isKnownPrivacy(const std::string& p) {
    return p == "public" || p == "unlisted" || p == "password" || p == "private";
}

// The result has two characters for each byte, so 8 bytes give 16.
std::string randomHex(size_t bytes) { return crypto::hex(crypto::randomBytes(bytes)); }

// The decoded segments of the raw path, so that an escaped "/" stays inside its segment.
std::vector<std::string> pathSegments(const std::string& target) {
    std::string_view path(target);
    // Without a "?" find returns npos, and substr then keeps the whole text.
    path = path.substr(0, path.find('?'));
    std::vector<std::string> segs;
    // Starts after the leading slash. "/api/videos/a%2Fb%20c" gives "api", "videos" and "a/b c",
    // because each piece is decoded only after the split.
    size_t start = 1;
    // With "<=" a trailing slash yields one last empty segment, so "/api/videos/" has three
    // segments and is taken as a video with an empty id, not as the list.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segs.push_back(http::percentDecode(path.substr(start, end - start)));
        start = end + 1;
    }
    return segs;
}

// Accepts digits alone, so a sign, a blank or an empty text gives nullopt and callers never see a
// negative number. Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum below
// cannot overflow.
std::optional<int64_t> parseDecimal(const std::string& s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Writes a byte stream into an existing file from an offset on, in large pieces.
class FileWriter {
public:
    // Opening for both input and output keeps the bytes already in the file; output alone would
    // truncate it and lose other chunks. This mode does not create a file, so createFile must have
    // run before.
    FileWriter(const std::string& path, int64_t offset)
        : file_(fs::u8path(path), std::ios::binary | std::ios::in | std::ios::out), buf_(writeBufferSize) {
        ok_ = file_.is_open() && file_.seekp(offset);
    }
    bool opened() const { return ok_; }

    // Room to receive into without a copy; commit what was put there.
    char* spare() { return buf_.data() + used_; }
    size_t spareSize() const { return buf_.size() - used_; }
    // The caller must not commit more than spareSize(), which keeps used_ within the buffer.
    void commit(size_t n) { used_ += n; }
    // True while room is left; a full buffer is written out, and the result is then that of the
    // write.
    bool flushIfFull() { return used_ < buf_.size() || flush(); }

    // Moves the buffered count into written_, so received() is the same before and after. Once a
    // write has failed ok_ stays false, and later calls write nothing and keep reporting failure.
    bool flush() {
        if (used_ > 0 && ok_) ok_ = static_cast<bool>(file_.write(buf_.data(), static_cast<std::streamsize>(used_)));
        if (ok_) ok_ = static_cast<bool>(file_.flush());
        written_ += static_cast<int64_t>(used_);
        used_ = 0;
        return ok_;
    }
    int64_t received() const { return written_ + static_cast<int64_t>(used_); }

private:
    std::fstream file_;
    std::vector<char> buf_;
    size_t used_ = 0;
    int64_t written_ = 0;
    bool ok_ = true;
};

// An empty file of the given size, replacing any file of that name.
bool createFile(const std::string& path, int64_t size) {
    // The unnamed stream creates or empties the file and closes it at the end of the statement,
    // before the resize. If it could not be created, resize_file reports the error. Growing a file
    // fills it with zero bytes.
    std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc);
    std::error_code ec;
    fs::resize_file(fs::u8path(path), static_cast<uintmax_t>(size), ec);
    return !ec;
}

// The body compressed as a gzip stream.
std::string gzip(const std::string& body) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
    // finish without a loop.
    std::string out(deflateBound(&z, body.size()) + 32, '\0');
    // zlib's input pointer is not const by default, but deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// State of one upload. received has one flag per chunk, and chunks may arrive in any order.
// videoID is empty until the upload completes.
struct UploadRecord {
    UploadMeta meta;
    int64_t chunkSize = 0;
    int64_t totalChunks = 0;
    std::string path;
    std::vector<bool> received;
    bool complete = false;
    std::string videoID;

    // Only the last chunk can be shorter: with size 20 and chunk size 8, index 2 gives min(8, 20 -
    // 16) = 4. The index must be below totalChunks, or the result could be zero or negative.
    int64_t chunkLength(int64_t index) const {
        return std::min(chunkSize, meta.Size - index * chunkSize);
    }
    // Counts from the start up to the first gap: flags 1, 1, 0, 1 give 2, although three chunks
    // have arrived.
    int64_t contiguousChunks() const {
        int64_t n = 0;
        while (n < totalChunks && received[n]) ++n;
        return n;
    }
};

// Revoked entries stay in the list and are skipped by each lookup.
struct MintedToken {
    TokenInfo info;  // with the token value
    bool revoked = false;
};

// One request in flight and the answer being made for it.
class Exchange {
public:
    // Keeps references only, so an Exchange must not outlive the request and response it was made
    // from.
    Exchange(const httpserver::Request& request, httpserver::Response& response) : req(request), res(response) {}

    const httpserver::Request& req;
    httpserver::Response& res;

    // The body can be taken from the connection once, so the first call stores it and later ones
    // return the same text: handle reads it for the record, and the handlers parse it again. A
    // failed read leaves an empty string.
    const std::string& readAll() {
        if (!bodyRead_) {
            bodyRead_ = true;
            if (auto b = req.body->readAll()) body_ = std::move(*b);
        }
        return body_;
    }
    // Writes the body, of the given length, into the file at offset, in pieces; returns
    // the number of bytes received, or -1 when writing failed. A rate above 0 reads
    // no faster than that many bytes a second, as a slow link would deliver them.
    int64_t streamTo(const std::string& path, int64_t offset, int64_t length, int64_t rate = 0) {
        FileWriter out(path, offset);
        if (!out.opened()) return -1;
        auto start = std::chrono::steady_clock::now();
        // With a rate, a piece is what a twentieth of a second allows: 1000 bytes a second gives
        // 50 bytes. The minimum of 1 keeps very low rates from asking for nothing. Without a rate,
        // a piece may fill the whole buffer.
        size_t piece = rate > 0 ? static_cast<size_t>(std::max<int64_t>(rate / 20, 1)) : out.spareSize();
        while (out.received() < length) {
            // The smallest of three limits: buffer room, piece size, and bytes still due. The last
            // one keeps a long body from running into the next chunk's range.
            size_t want = static_cast<size_t>(std::min<int64_t>({int64_t(out.spareSize()), int64_t(piece), length - out.received()}));
            auto got = req.body->read(out.spare(), want);
            // A read error or an early end is not reported as -1; the short count tells the
            // caller.
            if (!got || *got == 0) break;
            out.commit(*got);
            if (!out.flushIfFull()) return -1;
            // The deadline is measured from the start, not from the last piece, so delays do not
            // add up. At 1,000,000 bytes a second, 500,000 bytes are due half a second after the
            // start.
            if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(out.received() * 1'000'000 / rate));
        }
        // The rest of the buffer is flushed before the count is returned, so a caller that sees
        // the full length can mark the chunk as stored.
        return out.flush() ? out.received() : -1;
    }

    void text(int status, std::string body) { reply(status, std::move(body), "text/plain; charset=utf-8"); }
    void json(int status, const json::Value& v) { reply(status, json::compact(v), "application/json; charset=utf-8"); }
    void noContent() { res.status = 204; }
    // An empty contentType adds no header, which answer uses for replies without a body.
    void reply(int status, std::string body, const std::string& contentType) {
        res.status = status;
        res.body = std::move(body);
        if (!contentType.empty()) res.headers.emplace_back("Content-Type", contentType);
    }

private:
    bool bodyRead_ = false;
    std::string body_;
};

}  // namespace

// The options and the data directory are set before the server starts and only read by handlers.
// The members below mu are shared between request threads and the public methods and need the
// lock. The mutex is not recursive, so helpers such as findVideo, storeVideo and freshID expect
// the caller to hold it already.
struct Service::Impl {
    Options opts;
    std::unique_ptr<httpserver::Server> server;
    int port = 0;
    std::string dataDir;
    // True only for a temporary directory made by start; a directory given in the options is never
    // deleted.
    bool ownsDataDir = false;

    mutable std::mutex mu;
    // Signals a change of stopping, so that delayed replies wake up early.
    std::condition_variable stopCv;
    bool stopping = false;
    // One counter serves all kinds of id: if the first upload is "up1", a video made from it next
    // is "v2".
    int64_t nextID = 1;
    std::vector<Video> videos;                 // newest first
    std::map<std::string, int> processingLeft;  // video id → reads still answering "processing"
    std::map<std::string, UploadRecord> uploads;
    std::map<std::string, std::string> uploadedFiles;  // video id → assembled bytes
    std::vector<MintedToken> minted;
    // Tokens accepted from the options or acceptToken. Unlike the minted ones they cannot be
    // revoked and have no last-used time.
    std::set<std::string> tokens;
    std::vector<RecordedRequest> recorded;
    std::vector<Fault> faults;
    std::function<std::optional<Reply>(const RecordedRequest&)> responder;

    // Changes nextID, so it must be called with mu held.
    std::string freshID(const char* prefix) { return prefix + std::to_string(nextID++); }

    std::string shareBase() const {
        return opts.publicBaseURL.empty() ? "http://127.0.0.1:" + std::to_string(port) : opts.publicBaseURL;
    }

    // The pointer is good only while mu is held and the list is unchanged, because inserting or
    // erasing a video moves the others.
    Video* findVideo(const std::string& id) {
        auto it = std::find_if(videos.begin(), videos.end(), [&](const Video& v) { return v.ID == id; });
        return it == videos.end() ? nullptr : &*it;
    }

    // A read of the video: one that is still processing counts down towards ready.
    Video readVideo(Video& v) {
        // The count drops before it is compared, so a start value of 2 gives 1, 0, then -1: two
        // reads answer "processing" and the third "ready". Videos without an entry are returned as
        // they are.
        auto it = processingLeft.find(v.ID);
        if (it != processingLeft.end() && --it->second < 0) {
            v.Status = "ready";
            processingLeft.erase(it);
        }
        return v;
    }

    // Fills only the fields left empty and returns the completed copy, which is how callers learn
    // the id. The caller holds mu. Ids are not checked for duplicates; findVideo returns the
    // newest match.
    Video storeVideo(Video v) {
        if (v.ID.empty()) v.ID = freshID("v");
        if (v.CreatedAt.empty()) v.CreatedAt = formatRFC3339(std::chrono::system_clock::now());
        if (v.Privacy.empty()) v.Privacy = "unlisted";
        if (v.Status.empty()) v.Status = "ready";
        videos.insert(videos.begin(), v);
        return v;
    }

    // ---- Dispatch ----------------------------------------------------------

    void handle(const httpserver::Request& req, httpserver::Response& res) {
        Exchange ex(req, res);
        auto segs = pathSegments(req.target);
        // These two kinds of request can have large bodies, so they are not read into memory here;
        // their handlers stream them to disk.
        bool streamed = isChunkPut(req.method, segs) || isBenchSink(req.method, segs);

        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        for (const auto& [name, value] : req.headers) rec.headers.emplace(toLower(name), value);
        if (streamed) {
            // The size recorded for a streamed body is the declared one, not a count of bytes
            // received; without a valid header it is 0.
            rec.bodySize = static_cast<size_t>(parseDecimal(rec.header("content-length")).value_or(0));
        } else {
            rec.body = ex.readAll();
            rec.bodySize = rec.body.size();
        }

        // Scripted answers come before the token check, so a responder or fault also answers
        // requests that carry no token.
        if (auto scripted = scriptedReply(rec)) return answer(ex, *scripted);

        // The bench sink is open without a token.
        if (!isBenchSink(req.method, segs)) {
            if (auto denied = authenticate(rec)) return ex.text(401, *denied);
        }
        route(ex, segs);
    }

    static bool isChunkPut(const std::string& method, const std::vector<std::string>& s) {
        // Matches /api/uploads/<id>/chunks/<index>. The index is checked later, in putChunk.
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
            // Recorded before any answer is chosen, so refused and dropped requests are listed
            // too.
            recorded.push_back(rec);
            // Copied under the lock and called after it is released. Calling it inside would
            // deadlock as soon as the responder used a public method such as requests().
            script = responder;
        }
        if (script) {
            // A responder that returns nullopt passes the request on to the faults.
            if (auto r = script(rec)) return r;
        }
        std::lock_guard lock(mu);
        for (auto& f : faults) {
            // A spent fault stays in the list with 0 times left. A positive count falls with each
            // match, while a negative one is never changed and so applies without end.
            if (f.times == 0) continue;
            if (!f.method.empty() && f.method != rec.method) continue;
            // Compares the raw target, still escaped and with its query. An empty prefix matches
            // every path. The first fault that matches answers, and only its count is reduced.
            if (!rec.target.starts_with(f.pathPrefix)) continue;
            if (f.times > 0) --f.times;
            return f.reply;
        }
        return std::nullopt;
    }

    void answer(Exchange& ex, const Reply& r) {
        // The order is part of the behaviour: the body is consumed first, then the delay runs, and
        // only then is the connection dropped or the reply written.
        if (r.readBody) drainBody(ex);
        waitOrStop(r.delay);
        if (r.dropConnection) {
            ex.res.takeOver = [](httpserver::Connection&) {};  // closed without a word
            return;
        }
        // This assignment replaces the header list, so the encoding header has to be added after
        // it.
        ex.res.headers = r.headers;
        if (r.gzip) ex.res.headers.emplace_back("Content-Encoding", "gzip");
        // Whether a content type is sent depends on the body before compression, since even an
        // empty text gives a gzip stream that is not empty.
        ex.reply(r.status, r.gzip ? gzip(r.body) : r.body, r.body.empty() ? "" : r.contentType);
    }

    // Reads what is left of the request's body, as a chunk's would be read, and keeps none of it.
    void drainBody(Exchange& ex) {
        // The random name keeps requests drained at the same time from writing to one file.
        std::string path = dataDir + "/drained-" + randomHex(8) + ".bin";
        if (createFile(path, 0))
            ex.streamTo(path, 0, parseDecimal(ex.req.header("Content-Length")).value_or(0), opts.chunkReadRate);
        std::error_code ec;
        fs::remove(fs::u8path(path), ec);
    }

    // Sleeps for d unless the service stops first, so shutdown never waits on a delay.
    void waitOrStop(std::chrono::milliseconds d) {
        // wait_for releases mu while it sleeps, so other requests go on during the delay. A zero
        // delay returns at once.
        std::unique_lock lock(mu);
        stopCv.wait_for(lock, d, [&] { return stopping; });
    }

    // An error text when the request's bearer token is missing or unknown.
    std::optional<std::string> authenticate(const RecordedRequest& rec) {
        std::string auth = rec.header("authorization");
        // Seven is the length of "bearer ". The length is tested first, and the scheme is compared
        // without regard to case.
        if (auth.size() < 7 || toLower(auth.substr(0, 7)) != "bearer ") return "missing bearer token";
        std::string token(trimSpace(auth.substr(7)));
        if (token.empty()) return "missing bearer token";
        std::lock_guard lock(mu);
        // Even with acceptAnyToken a request needs some token, because the checks above have
        // already refused an empty one.
        if (opts.acceptAnyToken || tokens.count(token)) return std::nullopt;
        for (auto& m : minted) {
            if (m.info.Token == token && !m.revoked) {
                m.info.LastUsed = formatRFC3339(std::chrono::system_clock::now());
                return std::nullopt;
            }
        }
        return "invalid bearer token";
    }

    // Picks the handler by segment count, fixed names and method. A known path with an unsupported
    // method falls through to the same 404 as an unknown path.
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
        // Zero means no limit. A negative, empty or non-numeric value fails parseDecimal and is
        // answered with 400.
        int64_t limit = 0;
        if (auto text = ex.req.param("limit")) {
            auto parsed = parseDecimal(*text);
            if (!parsed) return ex.text(400, "invalid limit");
            limit = *parsed;
        }
        std::lock_guard lock(mu);
        std::vector<Video> out;
        for (auto& v : videos) {
            if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
            // Adds the stored video without readVideo, so listing does not move a processing video
            // towards ready.
            out.push_back(v);
        }
        ex.json(200, json::encode(out));
    }

    void getVideo(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        Video* v = findVideo(id);
        if (!v) return ex.text(404, "not found");
        // This is the read that counts, and it may change the stored status, so it needs the lock
        // as a write would.
        ex.json(200, json::encode(readVideo(*v)));
    }

    // Request bodies that must be JSON objects; a reply has been sent when this fails.
    std::optional<json::Value> objectBody(Exchange& ex) {
        auto parsed = json::parse(ex.readAll(), {.ignoreTrailing = true});
        // Two failures share this branch: text that does not parse, and valid JSON of another
        // kind, such as a list. Each gets its own message.
        if (!parsed || !parsed->is_object()) {
            ex.text(400, parsed ? "request body must be a JSON object" : "invalid JSON: " + parsed.error().message);
            return std::nullopt;
        }
        return *parsed;
    }

    void updateVideo(Exchange& ex, const std::string& id) {
        auto body = objectBody(ex);
        if (!body) return;
        // Decoding into a map of strings refuses any value that is not a string, so {"title": 5}
        // is answered with 400.
        auto fields = json::decodeAs<std::map<std::string, std::string>>(*body);
        if (!fields) return ex.text(400, fields.error().message);
        std::lock_guard lock(mu);
        Video* v = findVideo(id);
        if (!v) return ex.text(404, "not found");
        // Changes go to a copy that replaces the stored video only after all checks, so a refused
        // request leaves no half-made update.
        Video updated = *v;
        // "password" is accepted as a field but its value is not stored. Any other unknown name
        // ends the request with 400.
        for (const auto& [key, value] : *fields) {
            if (key == "title") updated.Title = value;
            else if (key == "description") updated.Description = value;
            else if (key == "privacy") updated.Privacy = value;
            else if (key != "password") return ex.text(400, fmt::format("unknown field {}", quote(key)));
        }
        if (!isKnownPrivacy(updated.Privacy)) return ex.text(400, fmt::format("invalid privacy {}", quote(updated.Privacy)));
        // Asked for only when this request sets the privacy; changing the title of a video that
        // already has password privacy needs no password.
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
        // Only the video and its countdown go. The upload record remains, which lets a repeated
        // completion answer 410, and so does the entry in uploadedFiles.
        processingLeft.erase(id);
        ex.noContent();
    }

    void setChapters(Exchange& ex, const std::string& id) {
        auto body = objectBody(ex);
        if (!body) return;
        // A missing or null "chapters" leaves the new list empty, so the request removes all
        // chapters.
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

    // Shared by setChapters and addChapter: incoming holds the chapters to check, and change
    // applies them to the stored list. The check comes first, so one negative timestamp leaves the
    // list untouched. change runs with mu held and must not lock it again.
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
        // Rounds up: size 20 with chunk size 8 gives 27 / 8 = 3. An empty file gives 7 / 8 = 0
        // chunks and can be completed straight away.
        up.totalChunks = (meta->Size + up.chunkSize - 1) / up.chunkSize;
        up.received.assign(static_cast<size_t>(up.totalChunks), false);
        std::lock_guard lock(mu);
        std::string id = freshID("up");
        up.path = dataDir + "/" + id + ".bin";
        // The file gets its full size now, so that chunks can be written at their own offsets in
        // any order.
        if (!createFile(up.path, meta->Size)) return ex.text(500, "cannot create upload file");
        UploadSession session{id, up.chunkSize, up.totalChunks};
        uploads.emplace(id, std::move(up));
        ex.json(201, json::encode(session));
    }

    // Reports the unbroken run from the start, not the total received, so the number is also the
    // index of the first chunk still needed. The caller holds mu.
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
            // Under this first lock the upload is checked and the few values needed are copied
            // out. The transfer then runs unlocked, so a slow chunk does not hold up other
            // requests.
            std::lock_guard lock(mu);
            auto it = uploads.find(id);
            if (it == uploads.end()) return ex.text(404, "upload not found");
            const UploadRecord& up = it->second;
            if (up.complete) return ex.text(409, "upload already completed");
            auto parsed = parseDecimal(indexText);
            // Parsed numbers are never negative, so the upper bound is the only range check
            // needed.
            if (!parsed || *parsed >= up.totalChunks) return ex.text(400, fmt::format("chunk index {} out of range", quote(indexText)));
            index = *parsed;
            offset = index * up.chunkSize;
            want = up.chunkLength(index);
            path = up.path;
        }
        auto length = parseDecimal(ex.req.header("Content-Length"));
        if (!length) return ex.text(411, "Content-Length required");
        // The declared length must match exactly, and this is checked before any body byte is read
        // or written.
        if (*length != want) return ex.text(400, fmt::format("chunk {}: expected {} bytes, got {}", index, want, *length));

        int64_t got = ex.streamTo(path, offset, want, opts.chunkReadRate);
        if (got < 0) return ex.text(500, "cannot write upload file");
        // A body that ends early leaves the flag unset, so the chunk still counts as missing and
        // can be sent again to the same offset.
        if (got != want) return ex.text(400, fmt::format("chunk {}: received {} of {} bytes", index, got, want));

        std::lock_guard lock(mu);
        // Looked up afresh because the lock was released during the transfer.
        auto it = uploads.find(id);
        // Set only after streamTo has flushed the bytes, so completeUpload never counts a chunk
        // still on its way. vector<bool> packs flags together, so even different indexes need the
        // lock.
        if (it != uploads.end()) it->second.received[static_cast<size_t>(index)] = true;
        ex.noContent();
    }

    void completeUpload(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        auto it = uploads.find(id);
        if (it == uploads.end()) return ex.text(404, "upload not found");
        UploadRecord& up = it->second;
        // Completing twice is allowed and returns the same video, so a client that lost the first
        // answer can repeat the call. This lookup does not count as a read of a processing video.
        if (up.complete) {
            if (Video* v = findVideo(up.videoID)) return ex.json(200, json::encode(*v));
            return ex.text(410, "the video of this upload was deleted");
        }
        // Counts all flags, because here every chunk must be present, wherever a gap may be.
        int64_t have = std::count(up.received.begin(), up.received.end(), true);
        if (have < up.totalChunks)
            return ex.text(409, fmt::format("upload incomplete: {} of {} chunks received", have, up.totalChunks));

        Video v;
        v.Title = up.meta.Title;
        v.Description = up.meta.Description;
        v.Privacy = up.meta.Privacy;
        v.Tags = up.meta.Tags;
        v.Status = opts.processingReads > 0 ? "processing" : "ready";
        // The id is made here rather than in storeVideo because the URL on the next line contains
        // it.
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
        // One fixed file, emptied at the start of each request. The body is read without the rate
        // limit, and without a valid Content-Length nothing is read.
        std::string path = dataDir + "/bench-sink.bin";
        if (!createFile(path, 0)) return ex.text(500, "cannot open sink file");
        int64_t got = ex.streamTo(path, 0, parseDecimal(ex.req.header("Content-Length")).value_or(0));
        if (got < 0) return ex.text(500, "write failed");
        ex.noContent();
    }

    // ---- Machine tokens --------------------------------------------------------

    void createToken(Exchange& ex) {
        auto body = objectBody(ex);
        if (!body) return;
        std::string label;
        // A label that is absent or not a string is treated as empty, not as an error.
        if (const json::Value* l = json::findKey(*body, "label"); l && l->is_string()) label = l->get<std::string>();
        std::lock_guard lock(mu);
        MintedToken t;
        t.info.ID = freshID("tok");
        t.info.Label = label;
        // The prefix and 48 hex characters make 52 in all.
        t.info.Token = "rbx_" + randomHex(24);
        t.info.CreatedAt = formatRFC3339(std::chrono::system_clock::now());
        minted.push_back(t);
        // The answer to this request carries the token value; listTokens blanks it.
        ex.json(201, json::encode(t.info));
    }

    void listTokens(Exchange& ex) {
        std::lock_guard lock(mu);
        std::vector<TokenInfo> out;
        for (const auto& m : minted) {
            if (m.revoked) continue;
            // Works on a copy, since clearing the stored value would stop the token from being
            // recognised.
            TokenInfo info = m.info;
            info.Token.clear();
            out.push_back(info);
        }
        ex.json(200, json::encode(out));
    }

    void revokeToken(Exchange& ex, const std::string& id) {
        std::lock_guard lock(mu);
        // A token already revoked counts as not found, so a second revoke gets 404.
        auto it = std::find_if(minted.begin(), minted.end(), [&](const MintedToken& m) { return m.info.ID == id && !m.revoked; });
        if (it == minted.end()) return ex.text(404, "token not found");
        it->revoked = true;
        ex.noContent();
    }
};

Service::Service(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    impl_->tokens.insert(impl_->opts.tokens.begin(), impl_->opts.tokens.end());
}

Service::~Service() {
    // The server has to stop first, because running handlers still use the state and write into
    // the directory removed below.
    stop();
    if (impl_->ownsDataDir) {
        std::error_code ec;
        fs::remove_all(impl_->dataDir, ec);
    }
}

Status Service::start(int port) {
    Impl& s = *impl_;
    // The directory is chosen once. Starting again after stop reuses it, so the paths of earlier
    // uploads stay valid.
    if (s.dataDir.empty()) {
        if (!s.opts.dataDir.empty()) {
            s.dataDir = s.opts.dataDir;
            std::error_code ec;
            fs::create_directories(s.dataDir, ec);
            if (ec) return failf("data dir {}: {}", s.dataDir, ec.message());
        } else {
            std::error_code ec;
            auto dir = fs::temp_directory_path(ec) / ("refservice-" + randomHex(8));
            // ec is tested first, so no directory is made under a failed temp path.
            // create_directory also returns false when the name already exists, so a directory
            // made by someone else is never taken over.
            if (ec || !fs::create_directory(dir, ec)) return failf("data dir: cannot create a temporary directory");
            s.dataDir = dir.string();
            s.ownsDataDir = true;
        }
    }
    // The handler refers to the Impl itself, which outlives the server because the destructor
    // calls stop first.
    auto server = httpserver::Server::start({.port = port}, [&s](const httpserver::Request& req, httpserver::Response& res) {
        s.handle(req, res);
    });
    if (!server) return fail(std::move(server).error());
    s.server = std::move(*server);
    s.port = s.server->port();
    {
        std::lock_guard lock(s.mu);
        // Cleared so that delays work again after a stop and a new start.
        s.stopping = false;
    }
    return {};
}

void Service::stop() {
    Impl& s = *impl_;
    // Makes a second call, or one without a start, do nothing; the destructor relies on this.
    if (!s.server) return;
    {
        std::lock_guard lock(s.mu);
        // Set under the lock so that a waiting reply cannot miss it between testing the flag and
        // going to sleep. The lock is released before the server stops, because handlers still
        // finishing need it.
        s.stopping = true;
    }
    s.stopCv.notify_all();
    s.server->stop();
    s.server.reset();
}

int Service::port() const { return impl_->port; }
// The count belongs to the running server, so it is 0 before start and after stop.
uint64_t Service::connectionsAccepted() const { return impl_->server ? impl_->server->stats().connections : 0; }

std::string Service::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

Video Service::addVideo(Video v) {
    std::lock_guard lock(impl_->mu);
    return impl_->storeVideo(std::move(v));
}

// Returns a copy and does not count as a read, so looking at a processing video here leaves its
// countdown alone.
std::optional<Video> Service::video(const std::string& id) const {
    std::lock_guard lock(impl_->mu);
    Video* v = impl_->findVideo(id);
    return v ? std::optional<Video>(*v) : std::nullopt;
}

std::vector<Video> Service::videos() const {
    std::lock_guard lock(impl_->mu);
    return impl_->videos;
}

// Gives the path of the assembled file, not its content. Videos stored through addVideo have none.
std::optional<std::string> Service::uploadedFile(const std::string& videoID) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->uploadedFiles.find(videoID);
    return it == impl_->uploadedFiles.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<UploadMeta> Service::uploadMeta(const std::string& uploadID) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->uploads.find(uploadID);
    return it == impl_->uploads.end() ? std::nullopt : std::optional<UploadMeta>(it->second.meta);
}

void Service::acceptToken(const std::string& token) {
    std::lock_guard lock(impl_->mu);
    impl_->tokens.insert(token);
}

// A copy in order of arrival, which later requests do not change.
std::vector<RecordedRequest> Service::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

void Service::clearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->recorded.clear();
}

// Added at the end, so an earlier fault that matches the same request wins until its count is used
// up.
void Service::inject(Fault f) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(f));
}

void Service::clearFaults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

// An empty function turns scripting off. A request that has already copied the old responder may
// still be answered by it.
void Service::setResponder(std::function<std::optional<Reply>(const RecordedRequest&)> responder) {
    std::lock_guard lock(impl_->mu);
    impl_->responder = std::move(responder);
}

}  // namespace refservice
