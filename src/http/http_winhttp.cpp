// The Windows transport: WinHTTP in asynchronous mode. The calling thread waits for
// each step under the request's own deadline and a stall timer armed anew for each
// step, and closes the request handle when either passes or the context is
// cancelled; WinHTTP's own timeouts are not relied on (Wine ignores them on reused
// connections) and a synchronous call could not be interrupted. One exchange per
// call: the client follows redirects and reads the proxy variables. WinHTTP's own
// redirect following is off; the system's proxy settings (http_proxy_winhttp.cpp)
// and gzip decoding are done here, because WinHTTP (or Wine's) does not do them the
// way the program needs.
#include "http_transport.hpp"

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <array>
#include <map>
#include <mutex>

#include "http_async_winhttp.hpp"
#include "http_proxy_winhttp.hpp"
#include "platform.hpp"
#include "textfmt.hpp"
#include "unicode_win.hpp"

namespace http::winhttp {

namespace {

// Response bodies are read whole into memory; a body past this size is refused
// rather than allowed to exhaust memory.
constexpr size_t maxBodySize = size_t(64) << 20;
// Progress shows only when a write completes, so each must finish well within the
// stall limit even on a 64 kbit/s link (8 s there); memory stays small.
constexpr size_t uploadPiece = 64 * 1024;
constexpr size_t readPiece = 64 * 1024;
// How long the end of a body is awaited once a sink wants no more of it.
constexpr auto endOfBodyWait = std::chrono::milliseconds(50);
// Sends of one request on its handle: again when WinHTTP asks for it, after a
// proxy's challenge was answered, after a server asked for a client certificate.
constexpr int maxSendAttempts = 5;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
    if (!holder) return;  // session and connection handles carry no exchange
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete holder;
        return;
    }
    Exchange& ex = **holder;
    std::lock_guard lock(ex.mu);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        ex.tlsFlags = *static_cast<DWORD*>(info);
        return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        ex.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        if (ex.error == 0) ex.error = ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: ex.bytes = infoLength; break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: ex.bytes = *static_cast<DWORD*>(info); break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: ex.bytes = *static_cast<DWORD*>(info); break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: break;
    default: return;
    }
    ex.completed = true;
    ex.cv.notify_all();
}

// Decodes a gzip (or zlib) stream as it arrives, concatenated members included.
class Inflater {
public:
    Inflater() { inflateInit2(&zs_, 15 + 32); }
    ~Inflater() { inflateEnd(&zs_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends what data decodes to; fails on corrupt data or past limit bytes.
    Status feed(const char* data, size_t n, std::string& out, size_t limit) {
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs_.avail_in = static_cast<uInt>(n);
        started_ |= n > 0;
        char chunk[readPiece];
        while (zs_.avail_in > 0) {
            if (ended_) {
                // Only another gzip member may follow; anything else is ignored.
                if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) return {};
                inflateReset(&zs_);
                ended_ = false;
            }
            zs_.next_out = reinterpret_cast<Bytef*>(chunk);
            zs_.avail_out = sizeof chunk;
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return failf("decompress response: {}", zs_.msg ? zs_.msg : "corrupt data");
            size_t produced = sizeof chunk - zs_.avail_out;
            if (out.size() + produced > limit) return failf("response body larger than {} bytes", limit);
            out.append(chunk, produced);
            ended_ = rc == Z_STREAM_END;
            if (rc == Z_BUF_ERROR && produced == 0) break;
        }
        return {};
    }
    Status finish() const {
        if (started_ && !ended_) return failf("decompress response: unexpected end of data");
        return {};
    }

private:
    z_stream zs_{};
    bool started_ = false;
    bool ended_ = false;
};

// A TLS server may ask for a client certificate without needing one; WinHTTP then
// fails the request unless told that there is none to send.
bool sendNoClientCertificate(HINTERNET request) {
    return WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
}

DWORD statusOf(HINTERNET request) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
}

// The request's body as it goes out on one hop.
struct OutgoingBody {
    bool streamed = false;
    bool inMemory = false;
    int64_t length = 0;
};

OutgoingBody outgoingBody(const Hop& hop, const Request& req) {
    OutgoingBody body;
    body.streamed = hop.withBody && req.bodyReader;
    body.inMemory = hop.withBody && !body.streamed && (req.body || hop.method == "POST");
    body.length = body.streamed ? req.bodyLength : body.inMemory && req.body ? static_cast<int64_t>(req.body->size()) : 0;
    return body;
}

// WinHTTP writes Content-Length itself from the total length given to
// WinHttpSendRequest; past 4 GiB that cannot be given, and the header is ours.
bool ownContentLength(const OutgoingBody& body) {
    return (body.streamed || body.inMemory) && body.length > static_cast<int64_t>(MAXDWORD);
}

std::wstring requestHeaders(const Hop& hop, const OutgoingBody& body) {
    std::string headers;
    bool hasAcceptEncoding = false;
    for (const auto& [name, value] : hop.headers) {
        if (equalFold(name, "content-length")) continue;
        hasAcceptEncoding |= equalFold(name, "accept-encoding");
        headers += name + ": " + value + "\r\n";
    }
    if (!hasAcceptEncoding) headers += "Accept-Encoding: gzip\r\n";
    if (ownContentLength(body)) headers += fmt::format("Content-Length: {}\r\n", body.length);
    return platform::toWide(headers);
}

// A request handle with the connection handle it was opened on; the request closes
// first. With it, who to be when a proxy asks.
struct OpenRequest {
    Handle connect;
    Handle request;
    ProxyLogin login;
};

}  // namespace

class WinHttpTransport final : public Transport {
public:
    ~WinHttpTransport() override {
        // The last client may go just before the program ends: no request callback may
        // outlive it.
        sessions.clear();
        openRequests->waitUntilClosed(std::chrono::seconds(2));
    }

    // WinHTTP speaks to HTTP proxies only.
    std::span<const std::string_view> proxySchemes() const override {
        static constexpr std::array<std::string_view, 1> schemes{"http"};
        return schemes;
    }
    Result<HopAnswer> send(const Context& ctx, const Hop& hop, const ProxyChoice& proxy, const Request& req, bool readBody,
                           const HopTime& time) override;

private:
    // One session per way of reaching a server, since the proxy is a session setting
    // (Wine ignores it on requests); each keeps its own pool of connections.
    std::map<std::string, Handle> sessions;
    std::shared_ptr<OpenRequests> openRequests = std::make_shared<OpenRequests>();

    // How a request reaches its server: its session and who to be to a proxy.
    struct Route {
        HINTERNET session = nullptr;
        ProxyLogin login;
    };

    Result<Route> routeFor(const URL& url, const ProxyChoice& choice, const std::shared_ptr<Exchange>& ex,
                           Clock::time_point deadline);
    Result<OpenRequest> openRequest(const Hop& hop, const ProxyChoice& choice, const std::shared_ptr<Exchange>& ex,
                                    Clock::time_point deadline);
    Status sendRequest(const OpenRequest& request, const Hop& hop, const Request& req, const std::shared_ptr<Exchange>& ex,
                       Clock::time_point deadline);
    Status sendOnce(HINTERNET request, const Hop& hop, const Request& req, const OutgoingBody& body,
                    const std::shared_ptr<Exchange>& ex, Clock::time_point deadline);
    Result<std::string> readBody(HINTERNET request, const URL& url, bool keep, bool gzip, const BodySink& sink,
                                 const std::shared_ptr<Exchange>& ex, Clock::time_point deadline);
};

Result<WinHttpTransport::Route> WinHttpTransport::routeFor(const URL& url, const ProxyChoice& choice,
                                                           const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    SystemProxy proxy{WINHTTP_ACCESS_TYPE_NO_PROXY, L"", L""};
    Route route;
    if (choice.kind == ProxyChoice::Named) {
        proxy = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, platform::toWide(choice.proxy), L""};
        if (!choice.user.empty())
            route.login = {ProxyLogin::Named, platform::toWide(choice.user), platform::toWide(choice.password)};
    } else if (choice.kind == ProxyChoice::System) {
        proxy = RB_TRY(systemProxy(url, ex, deadline));
        route.login.kind = ProxyLogin::LoggedOnUser;
    }

    std::string key = fmt::format("{} {} {}", proxy.accessType, platform::toUtf8(proxy.proxy), platform::toUtf8(proxy.bypass));
    Handle& session = sessions[key];
    if (!session) {
        // No agent string: the program sends no User-Agent header.
        session.reset(WinHttpOpen(nullptr, proxy.accessType, proxy.proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.proxy.c_str(),
                                  proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), WINHTTP_FLAG_ASYNC));
        if (!session) return failf("WinHTTP is not available (error {})", GetLastError());
        // The deadline is ours alone; WinHTTP's own limits would only cut it short.
        WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
        WinHttpSetStatusCallback(session.get(), onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0);
    }
    route.session = session.get();
    return route;
}

Result<OpenRequest> WinHttpTransport::openRequest(const Hop& hop, const ProxyChoice& choice, const std::shared_ptr<Exchange>& ex,
                                                  Clock::time_point deadline) {
    Route route = RB_TRY(routeFor(hop.url, choice, ex, deadline));
    // Connections are pooled by the session, so a connection handle per request
    // still reuses them.
    Handle connect(WinHttpConnect(route.session, platform::toWide(hop.url.host).c_str(), static_cast<INTERNET_PORT>(hop.url.port), 0));
    if (!connect) return failf("connect: WinHTTP error {}", GetLastError());
    // The path goes out exactly as built: no escaping and no dot-segment removal.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (hop.url.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    Handle request(WinHttpOpenRequest(connect.get(), platform::toWide(hop.method).c_str(), platform::toWide(hop.url.target).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return failf("open request: WinHTTP error {}", GetLastError());
    // From here on the callback owns a reference, given back when the handle closes.
    auto* holder = new std::shared_ptr<Exchange>(ex);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        delete holder;
        return failf("set request context: WinHTTP error {}", GetLastError());
    }
    // Redirects are the client's to follow, with its rule for the Authorization header:
    // "automatic redirection is disabled" (WINHTTP_DISABLE_REDIRECTS,
    // https://learn.microsoft.com/en-us/windows/win32/winhttp/option-flags), or the
    // request does not go. Cookies are none of the transport's business.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable))
        return failf("disable redirects: WinHTTP error {}", GetLastError());
    if (hop.url.scheme == "https") sendNoClientCertificate(request.get());
    return OpenRequest{std::move(connect), std::move(request), std::move(route.login)};
}

// Sends the request until it has an answer to give back: again on the same handle
// when WinHTTP asks for it, when a server asks for a client certificate, and once
// after answering a proxy's 407 (a second 407 is the answer). Every send carries the
// whole body from its start.
Status WinHttpTransport::sendRequest(const OpenRequest& request, const Hop& hop, const Request& req,
                                     const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    HINTERNET h = request.request.get();
    const OutgoingBody body = outgoingBody(hop, req);
    // Added to the handle once: every send below carries them.
    std::wstring headers = requestHeaders(hop, body);
    if (!WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
        return failf("add request headers: WinHTTP error {}", GetLastError());
    bool challenged = false;
    for (int attempt = 1;; ++attempt) {
        Status sent = sendOnce(h, hop, req, body, ex, deadline);
        bool mayResend = attempt < maxSendAttempts;
        if (!sent) {
            DWORD err = failedWith(*ex);
            if (mayResend && err == ERROR_WINHTTP_RESEND_REQUEST) continue;
            if (mayResend && err == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED && sendNoClientCertificate(h)) continue;
            return sent;
        }
        if (statusOf(h) != HTTP_STATUS_PROXY_AUTH_REQ || challenged || !mayResend) return {};
        challenged = true;
        if (!answerProxyChallenge(h, request.login)) return {};
        // The refusal's text is read to its end, so that the connection can carry the resend.
        RB_TRY(readBody(h, hop.url, false, false, {}, ex, deadline));
    }
}

// One send on the request handle: the headers, the body from its start, then the
// answer's status and headers.
Status WinHttpTransport::sendOnce(HINTERNET request, const Hop& hop, const Request& req, const OutgoingBody& body,
                                  const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    const int64_t length = body.length;
    DWORD total = ownContentLength(body) ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(length);
    RB_TRY(runStep(ex, deadline, hop.url, [&] {
        return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0);
    }));

    ex->buffer.resize(uploadPiece);
    // The reader and the progress callback are the caller's code: what they throw
    // ends this request as its error.
    try {
        for (int64_t sent = 0; sent < length;) {
            size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, uploadPiece));
            size_t got = 0;
            if (body.streamed) {
                got = RB_TRY(req.bodyReader(ex->buffer.data(), want, sent));
                // A body that ends early would leave the server waiting for the rest.
                if (got == 0) return failf("body ended after {} of {} bytes", sent, length);
            } else {
                got = want;
                std::memcpy(ex->buffer.data(), req.body->data() + sent, got);
            }
            RB_TRY(runStep(ex, deadline, hop.url, [&] {
                return WinHttpWriteData(request, ex->buffer.data(), static_cast<DWORD>(got), nullptr);
            }));
            sent += static_cast<int64_t>(got);
            if (body.streamed && req.onSent) req.onSent(sent);
        }
    } catch (...) {
        return fail(caughtError(std::current_exception()));
    }
    return runStep(ex, deadline, hop.url, [&] { return WinHttpReceiveResponse(request, nullptr); });
}

// With a sink, the body goes there piece by piece as it arrives (decoded) and the
// result is empty. Once the sink wants no more, the end of the body is awaited only
// briefly (for the connection to be reused when it is already there), and nothing
// more is read.
Result<std::string> WinHttpTransport::readBody(HINTERNET request, const URL& url, bool keep, bool gzip, const BodySink& sink,
                                               const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    std::string body;
    size_t handedOn = 0;
    Inflater inflater;
    bool enough = false;
    ex->buffer.resize(readPiece);
    for (;;) {
        // Ask what has arrived first and read no more than that: Wine serves a read
        // on the calling thread, blocking, when part of it is already buffered.
        Status queried = runStep(ex, deadline, url, [&] { return WinHttpQueryDataAvailable(request, nullptr); });
        if (enough && (!queried || ex->bytes > 0)) break;
        RB_TRY(queried);
        // At the end, one read of nothing more: Wine hands the connection back for
        // reuse only when a read reaches the end, which an empty body never does.
        DWORD room = static_cast<DWORD>(ex->buffer.size());
        DWORD want = ex->bytes == 0 ? room : std::min<DWORD>(ex->bytes, room);
        RB_TRY(runStep(ex, deadline, url, [&] { return WinHttpReadData(request, ex->buffer.data(), want, nullptr); }));
        size_t n = ex->bytes;
        if (n == 0 || enough) break;
        if (!keep) continue;  // read anyway, so the connection can serve the next request
        if (gzip) {
            RB_TRY(inflater.feed(ex->buffer.data(), n, body, maxBodySize - handedOn));
        } else {
            if (handedOn + body.size() + n > maxBodySize) return failf("response body larger than {} bytes", maxBodySize);
            body.append(ex->buffer.data(), n);
        }
        if (sink) {
            try {
                enough = !sink(body);
            } catch (...) {
                return fail(caughtError(std::current_exception()));
            }
            handedOn += body.size();
            body.clear();
            if (enough) deadline = std::min(deadline, Clock::now() + endOfBodyWait);
        }
    }
    if (keep && gzip) RB_TRY(inflater.finish());
    return body;
}

namespace {

Result<std::wstring> queryHeader(HINTERNET request, DWORD info) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail(Error("header absent"));
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return fail(Error("header absent"));
    value.resize(size / sizeof(wchar_t));
    return value;
}

// WinHTTP widens a header's bytes through the ANSI code page; narrowing them back the
// same way gives the bytes the server sent (a Location holding UTF-8, say), where
// reading the text as UTF-16 would turn each byte into a character of its own.
std::string headerBytes(HINTERNET request, DWORD info) {
    auto wide = queryHeader(request, info);
    if (!wide || wide->empty()) return {};
    int length = static_cast<int>(wide->size());
    int size = WideCharToMultiByte(CP_ACP, 0, wide->data(), length, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide->data(), length, bytes.data(), size, nullptr, nullptr);
    return bytes;
}

}  // namespace

Result<HopAnswer> WinHttpTransport::send(const Context& ctx, const Hop& hop, const ProxyChoice& proxy, const Request& req,
                                         bool successBody, const HopTime& time) {
    auto ex = std::make_shared<Exchange>(openRequests);
    ex->limits = time.limits;
    auto stop = ctx.onCancel([ex] {
        std::lock_guard lock(ex->mu);
        ex->cancelled = true;
        ex->cv.notify_all();
    });
    const Clock::time_point deadline = time.deadline;
    auto request = RB_TRY(openRequest(hop, proxy, ex, deadline));
    HINTERNET h = request.request.get();
    RB_TRY(sendRequest(request, hop, req, ex, deadline));

    HopAnswer answer{.status = static_cast<long>(statusOf(h)), .location = headerBytes(h, WINHTTP_QUERY_LOCATION)};
    if (isRedirect(answer.status, answer.location)) {
        // Read to its end, so that the connection can carry the next hop.
        RB_TRY(readBody(h, hop.url, false, false, {}, ex, deadline));
        return answer;
    }
    bool success = answer.status / 100 == 2;
    bool keep = successBody || !success;
    BodySink sink = success ? req.bodySink : BodySink();
    // A sink may want less than is announced: only what it takes counts.
    std::string announced = headerBytes(h, WINHTTP_QUERY_CONTENT_LENGTH);
    if (keep && !sink && !announced.empty() && std::strtoull(announced.c_str(), nullptr, 10) > maxBodySize)
        return failf("response body larger than {} bytes", maxBodySize);
    std::string encoding = toLower(trimSpace(headerBytes(h, WINHTTP_QUERY_CONTENT_ENCODING)));
    bool gzip = encoding == "gzip" || encoding == "x-gzip";
    if (!gzip && !encoding.empty() && encoding != "identity") return failf("unsupported content encoding {}", quote(encoding));
    answer.body = RB_TRY(readBody(h, hop.url, keep, gzip, sink, ex, deadline));
    return answer;
}

}  // namespace http::winhttp

namespace http {

std::unique_ptr<Transport> newTransport() { return std::make_unique<winhttp::WinHttpTransport>(); }

}  // namespace http
