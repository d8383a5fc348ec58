#include "http.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "platform.hpp"
#include "textfmt.hpp"

namespace http {

namespace {

// Response bodies are read whole into memory; a body past this size is refused
// rather than allowed to exhaust memory.
constexpr size_t maxBodySize = size_t(64) << 20;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* handle = nullptr;
    const Request* req = nullptr;
    bool readBody = true;
    std::string body;
    size_t received = 0;  // bytes of the body, kept or handed to the sink
    int64_t sent = 0;
    curl_off_t reportedSent = 0;
    std::optional<Error> readerError;
    bool tooLarge = false;
    bool enough = false;  // the sink wants no more
    std::exception_ptr thrown;  // by the sink or in keeping the body; never into curl
};

size_t takeBody(Transfer* t, char* data, size_t n) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    bool success = status / 100 == 2;
    if ((success && !t->readBody) || t->enough) return n;  // only a failure's text is wanted
    bool sunk = success && t->req->bodySink;
    curl_off_t announced = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // A sink may want less than is announced: only what it takes counts.
    if (t->received + n > maxBodySize || (!sunk && announced > static_cast<curl_off_t>(maxBodySize))) {
        t->tooLarge = true;
        return 0;
    }
    t->received += n;
    if (!sunk) t->body.append(data, n);
    else t->enough = !t->req->bodySink(std::string_view(data, n));
    return n;
}

size_t onWrite(char* data, size_t size, size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    try {
        return takeBody(t, data, size * nmemb);
    } catch (...) {
        t->thrown = std::current_exception();
        return 0;
    }
}

size_t onRead(char* buf, size_t size, size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    int64_t left = t->req->bodyLength - t->sent;
    size_t want = std::min(size * nitems, static_cast<size_t>(std::max<int64_t>(left, 0)));
    if (want == 0) return 0;
    auto got = t->req->bodyReader(buf, want, t->sent);
    if (!got) {
        t->readerError = got.error();
        return CURL_READFUNC_ABORT;
    }
    // A body that ends early would leave the server waiting for the rest.
    if (*got == 0) {
        t->readerError = errorf("body ended after {} of {} bytes", t->sent, t->req->bodyLength);
        return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<int64_t>(*got);
    return *got;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    if (ulnow != t->reportedSent) {
        t->reportedSent = ulnow;
        t->req->onSent(static_cast<int64_t>(ulnow));
    }
    return 0;
}

// Lets curl rewind a streamed body, for example to resend it after a redirect.
int onSeek(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    t->sent = offset;
    return CURL_SEEKFUNC_OK;
}

// curl's own sockets would be inherited by every program started while they are
// open (a browser opener outlives the command).
curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    auto sock = platform::openSocket(address->family, address->socktype, address->protocol);
    return sock ? static_cast<curl_socket_t>(*sock) : CURL_SOCKET_BAD;
}

void trustAuthoritiesFromEnvironment(CURL* h) {
    if (std::string file = platform::getEnv(caFileVariable); !file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
    if (std::string dir = platform::getEnv(caDirVariable); !dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
}

// Bytes that have moved either way so far: of the request's body handed to the
// connection, of the answer's header and body received.
curl_off_t bytesMoved(CURL* h) {
    curl_off_t up = 0, down = 0;
    long header = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header);
    return up + down + header;
}

// How long to wait for activity: a second at most, so that cancellation is seen,
// and never past the moment the transfer would count as stalled.
int pollWait(const StallClock& stall) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall.deadline() - StallClock::Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
}

bool isCertificateFailure(CURLcode result) {
    return result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

struct Client::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    Limits limits;
};

Client::Client(std::chrono::milliseconds timeout) : Client(Limits{.overall = timeout}) {}

Client::Client(Limits limits) : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->easy = curl_easy_init();
    impl_->multi = curl_multi_init();
    // The multi handle's wake-up pair is made without close-on-exec, and curl has no
    // hook for it: it is marked here, with whatever else is open (all of it ours).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    impl_->limits = limits;
}

Client::~Client() {
    curl_multi_cleanup(impl_->multi);
    curl_easy_cleanup(impl_->easy);
}

Result<Response> Client::send(const Context& ctx, const Request& req, bool readBody) {
    auto transportError = [&](std::string_view cause) { return failf("{} {}: {}", req.method, quote(req.url), cause); };

    // Refuse a URL of another scheme, or one that does not parse, before anything is sent.
    if (auto refused = refusedScheme(req.url)) return transportError(*refused);
    CURLU* parsed = curl_url();
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) return failf("parse {}: {}", quote(req.url), curl_url_strerror(uc));
    if (ctx.cancelled()) return transportError(Context::canceledError().message);

    CURL* h = impl_->easy;
    curl_easy_reset(h);
    Transfer t;
    t.handle = h;
    t.req = &req;
    t.readBody = readBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Ids are escaped as one segment each, but "." and ".." stay as they are:
    // curl must not resolve them into another path.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    trustAuthoritiesFromEnvironment(h);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    const Limits limits = req.limits.value_or(impl_->limits);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
    // Answers come in fewer, larger pieces than the 16 KiB default.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // Only the headers asked for: no "Expect: 100-continue" round trip, and no
    // form Content-Type that curl would add to a POST on its own.
    headers = curl_slist_append(headers, "Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : req.headers) hasContentType |= toLower(name) == "content-type";
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");

    if (req.bodyReader) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
        // Fewer, larger reads and sends than the 64 KiB default; memory stays small.
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (req.onSent) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.body || req.method == "POST") {
        static const char empty[] = "";
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : empty);
        if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLM* multi = impl_->multi;
    curl_multi_add_handle(multi, h);
    auto wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    bool done = false, cancelled = false, stalled = false;
    // Measured here rather than with curl's low-speed limit, whose average over a few
    // seconds would also end a transfer that moves a byte now and then.
    StallClock stall(limits.stall);
    curl_off_t moved = 0;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        // The rest of a body that the sink does not want is not waited for: what came
        // with its last piece has been taken (so the connection stays when it ended
        // there), and the transfer stops.
        if (done || t.enough) break;
        if (ctx.cancelled()) {
            cancelled = true;
            break;
        }
        if (curl_off_t now = bytesMoved(h); now != moved) {
            moved = now;
            stall.moved();
        } else if (stall.expired()) {
            stalled = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, pollWait(stall), nullptr);
    }
    curl_multi_remove_handle(multi, h);
    curl_slist_free_all(headers);

    if (t.enough) result = CURLE_OK;
    if (cancelled) return transportError(Context::canceledError().message);
    if (t.thrown) return transportError(caughtError(t.thrown).message);
    if (stalled) return transportError(stallCause(limits.stall));
    if (t.readerError) return fail(wrapError(fmt::format("{} {}: {}", req.method, quote(req.url), t.readerError->message), *t.readerError));
    if (t.tooLarge) return transportError(fmt::format("response body larger than {} bytes", maxBodySize));
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    std::string finalURL = effective ? effective : req.url;
    if (auto refused = refusedScheme(finalURL); refused && result == CURLE_UNSUPPORTED_PROTOCOL)
        return transportError(fmt::format("redirect to {}: {}", quote(finalURL), *refused));
    if (result != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(result);
        if (isCertificateFailure(result)) cause += caEnvironmentNote();
        return transportError(cause);
    }

    Response resp;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.url = std::move(finalURL);
    resp.body = std::move(t.body);
    return resp;
}

}  // namespace http
