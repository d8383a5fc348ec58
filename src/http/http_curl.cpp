// The POSIX transport: libcurl's multi interface on one easy handle per client, so
// connections are reused. curl follows no redirect and reads no proxy variable:
// the client decides both and hands the proxy over explicitly.
#include "http_transport.hpp"

#include <algorithm>
#include <array>
#include <memory>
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
    std::exception_ptr thrown;  // by a callback of the caller's or in keeping the body; never into curl
};

// The Location header of the last answer, as sent; empty when it has none.
std::string locationOf(CURL* h) {
    curl_header* location = nullptr;
    if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK) return {};
    return location->value;
}

size_t takeBody(Transfer* t, char* data, size_t n) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    bool success = status / 100 == 2;
    if ((success && !t->readBody) || t->enough) return n;  // only a failure's text is wanted
    if (status / 100 == 3 && isRedirect(status, locationOf(t->handle))) return n;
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

// Runs a callback's work; what it throws (the caller's code, or keeping the body) is
// kept for send, which reports it, and curl is told to stop with failed.
template <class T, class Work>
T keepingThrown(Transfer* t, T failed, Work&& work) {
    try {
        return work();
    } catch (...) {
        t->thrown = std::current_exception();
        return failed;
    }
}

size_t onWrite(char* data, size_t size, size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    return keepingThrown(t, size_t{0}, [&] { return takeBody(t, data, size * nmemb); });
}

size_t supplyBody(Transfer* t, char* buf, size_t room) {
    int64_t left = t->req->bodyLength - t->sent;
    size_t want = std::min(room, static_cast<size_t>(std::max<int64_t>(left, 0)));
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

size_t onRead(char* buf, size_t size, size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    return keepingThrown(t, size_t{CURL_READFUNC_ABORT}, [&] { return supplyBody(t, buf, size * nitems); });
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    if (ulnow == t->reportedSent) return 0;
    t->reportedSent = ulnow;
    return keepingThrown(t, 1, [&] {
        t->req->onSent(static_cast<int64_t>(ulnow));
        return 0;
    });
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

// For the server and for an https proxy alike.
void trustAuthoritiesFromEnvironment(CURL* h) {
    if (std::string file = platform::getEnv(caFileVariable); !file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str());
    }
    if (std::string dir = platform::getEnv(caDirVariable); !dir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir.c_str());
    }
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
// and never past the moment the transfer would count as stalled or run out of time.
int pollWait(StallClock::Clock::time_point until) {
    if (until == StallClock::Clock::time_point::max()) return 1000;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - StallClock::Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
}

// The proxy as the client chose it, and nothing from the environment: curl would
// otherwise read http_proxy, ALL_PROXY and no_proxy itself. The credentials go
// apart from the address, so no message of curl's can quote them.
void useProxy(CURL* h, const ProxyChoice& proxy) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (proxy.kind != ProxyChoice::Named) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return;
    }
    curl_easy_setopt(h, CURLOPT_PROXY, (proxy.scheme + "://" + proxy.proxy).c_str());
    if (!proxy.user.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
}

bool isCertificateFailure(CURLcode result) {
    return result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE;
}

struct FreeHeaderList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaderList>;

// False when the line does not fit in memory; the list stays whole, and the request
// must not go out without it.
[[nodiscard]] bool append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

class CurlTransport final : public Transport {
public:
    CurlTransport() {
        globalInit();
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        // The multi handle's wake-up pair is made without close-on-exec, and curl has no
        // hook for it: it is marked here, with whatever else is open (all of it ours).
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    }
    ~CurlTransport() override {
        curl_multi_cleanup(multi_);
        curl_easy_cleanup(easy_);
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::span<const std::string_view> proxySchemes() const override {
        static constexpr std::array<std::string_view, 6> schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
        return schemes;
    }
    Result<HopAnswer> send(const Context& ctx, const Hop& hop, const ProxyChoice& proxy, const Request& req, bool readBody,
                           const HopTime& time) override;

private:
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> newTransport() { return std::make_unique<CurlTransport>(); }

Result<HopAnswer> CurlTransport::send(const Context& ctx, const Hop& hop, const ProxyChoice& proxy, const Request& req,
                                      bool readBody, const HopTime& time) {
    if (ctx.cancelled()) return fail(Context::canceledError());
    CURL* h = easy_;
    curl_easy_reset(h);
    Transfer t;
    t.handle = h;
    t.req = &req;
    t.readBody = readBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    const std::string url = hop.url.text();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Ids are escaped as one segment each, but "." and ".." stay as they are:
    // curl must not resolve them into another path.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    useProxy(h, proxy);
    trustAuthoritiesFromEnvironment(h);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Answers come in fewer, larger pieces than the 16 KiB default.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);

    HeaderList headers;
    bool whole = true;
    for (const auto& [name, value] : hop.headers) whole = whole && append(headers, name + ": " + value);
    // Only the headers asked for: no "Expect: 100-continue" round trip, and no
    // form Content-Type that curl would add to a POST on its own.
    whole = whole && append(headers, "Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : hop.headers) hasContentType |= equalFold(name, "content-type");
    if (!hasContentType) whole = whole && append(headers, "Content-Type:");
    if (!whole) return failf("out of memory for the request's headers");

    if (hop.withBody && req.bodyReader) {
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
        if (hop.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.withBody && (req.body || hop.method == "POST")) {
        static const char empty[] = "";
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : empty);
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLM* multi = multi_;
    curl_multi_add_handle(multi, h);
    auto wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    bool done = false, cancelled = false, stalled = false, timedOut = false;
    // Measured here rather than with curl's low-speed limit, whose average over a few
    // seconds would also end a transfer that moves a byte now and then. The overall
    // deadline is the request's, across its hops, so curl's own timeout is not used.
    StallClock stall(time.limits.stall);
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
        if (StallClock::Clock::now() >= time.deadline) {
            timedOut = true;
            break;
        }
        if (curl_off_t now = bytesMoved(h); now != moved) {
            moved = now;
            stall.moved();
        } else if (stall.expired()) {
            stalled = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, pollWait(std::min(stall.deadline(), time.deadline)), nullptr);
    }
    curl_multi_remove_handle(multi, h);

    if (t.enough) result = CURLE_OK;
    if (cancelled) return fail(Context::canceledError());
    if (t.thrown) return fail(caughtError(t.thrown));
    if (timedOut) return fail(Error(timeoutCause(time.limits.overall)));
    if (stalled) return fail(Error(stallCause(time.limits.stall)));
    if (t.readerError) return fail(*t.readerError);
    if (t.tooLarge) return failf("response body larger than {} bytes", maxBodySize);
    if (result != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(result);
        if (isCertificateFailure(result)) cause += caEnvironmentNote();
        return fail(Error(cause));
    }

    HopAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.location = locationOf(h);
    if (isRedirect(answer.status, answer.location)) return answer;
    answer.body = std::move(t.body);
    return answer;
}

}  // namespace http
