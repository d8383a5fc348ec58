// The Windows transport: WinHTTP in asynchronous mode. The calling thread waits for
// each step under the request's own deadline and closes the request handle when the
// deadline passes or the context is cancelled; WinHTTP's own timeouts are not relied
// on (Wine ignores them on reused connections) and a synchronous call could not be
// interrupted. Redirects, proxies from the environment and gzip decoding are done
// here, because WinHTTP (or Wine's) does not do them the way the program needs.
#include "http.hpp"

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "httpurl.hpp"
#include "textfmt.hpp"
#include "unicode_win.hpp"

namespace http {

namespace {

// Response bodies are read whole into memory; a body past this size is refused
// rather than allowed to exhaust memory.
constexpr size_t maxBodySize = size_t(64) << 20;
constexpr int maxRedirects = 10;
// Fewer, larger sends for streamed bodies; memory stays small.
constexpr size_t uploadPiece = 512 * 1024;
constexpr size_t readPiece = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct HandleCloser {
    void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string certificateProblem(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "certificate signed by an unknown authority";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "certificate is not valid for the host name";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "certificate has expired or is not yet valid";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate has been revoked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "certificate revocation could not be checked";
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "certificate is invalid";
    return "";
}

// What a WinHTTP error means, in the words of the other builds' messages.
std::string winhttpErrorText(DWORD err, DWORD tlsFlags, const URL& url) {
    switch (err) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return fmt::format("could not resolve host {}", url.host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return fmt::format("could not connect to {} port {}: connection refused or unreachable", url.host, url.port);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:  // Wine passes the socket's own error on
    case WSAECONNABORTED: return "connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "malformed response from the server";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "response headers too large";
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        // Wine reports a refused certificate as a channel error without the details.
        if (!certificateProblem(tlsFlags).empty()) return "TLS certificate problem: " + certificateProblem(tlsFlags);
        return fmt::format("TLS handshake failed: the server's certificate was refused or no common protocol was found (WinHTTP error {})", err);
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED);
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return "TLS certificate problem: " + certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
    default: return fmt::format("WinHTTP error {}", err);
    }
}

// One step in flight on a request handle and what it reported. The status callback
// shares it, and may still run after send() has given up on the request, so it lives
// until WinHTTP reports the handle closed.
struct Exchange {
    std::mutex mu;
    std::condition_variable cv;
    bool completed = false;
    bool cancelled = false;
    DWORD error = 0;     // of a failed step
    DWORD tlsFlags = 0;  // what a certificate check found wrong
    DWORD bytes = 0;     // read or written by the step
    std::vector<char> buffer;
    std::wstring headers;
};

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

// The request as it goes out on one hop of a redirect chain.
struct Hop {
    std::string method;
    URL url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool withBody = true;
};

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool isRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHeader(std::string_view name, std::string_view wanted) { return toLower(name) == wanted; }

// A line break in a header would let outside text (a token from the environment, say)
// add headers of its own.
Status checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
            return failf("invalid header field name {}", quote(name));
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return failf("invalid header field value for {}", quote(name));
    }
    return {};
}

void dropHeader(Hop& hop, std::string_view name) {
    std::erase_if(hop.headers, [&](const auto& h) { return isHeader(h.first, name); });
}

// The next hop after a redirect answer, following what browsers and curl do:
// 303, and 301/302 after a POST, turn into a GET without a body; 307 and 308 resend
// the request as it was. Authorization goes only to the first host or its subdomains.
Result<Hop> redirectedHop(const Hop& from, DWORD status, const std::string& location, const std::string& firstHost) {
    Hop next = from;
    std::string target = resolveReference(from.url, location);
    if (!isWebScheme(schemeOf(target)))
        return failf("redirect to {}: unsupported protocol scheme {}", quote(target), quote(schemeOf(target)));
    next.url = RB_TRY(parseURL(target));
    bool toGet = (status == 303 && from.method != "HEAD") || ((status == 301 || status == 302) && from.method == "POST");
    if (toGet) {
        next.method = "GET";
        next.withBody = false;
        dropHeader(next, "content-type");
    }
    if (!isDomainOrSubdomain(next.url.host, firstHost)) dropHeader(next, "authorization");
    return next;
}

// A request handle with the connection handle it was opened on; the request closes first.
struct OpenRequest {
    Handle connect;
    Handle request;
};

}  // namespace

struct Client::Impl {
    std::chrono::milliseconds timeout{0};
    // One session per way of reaching a server, since the proxy is a session setting
    // (Wine ignores it on requests); each keeps its own pool of connections.
    std::map<std::string, Handle> sessions;
    Handle proxySession;  // synchronous, for the system's proxy lookups
    std::map<std::string, WINHTTP_PROXY_INFO> systemProxies;  // by origin

    ~Impl() {
        for (auto& [origin, info] : systemProxies) {
            if (info.lpszProxy) GlobalFree(info.lpszProxy);
            if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
        }
    }

    // The proxy the system is set up to use for url (automatic configuration first,
    // then a configured proxy); looked up once per origin. Without a user setting,
    // WINHTTP_ACCESS_TYPE_DEFAULT_PROXY leaves it to the machine-wide one.
    const WINHTTP_PROXY_INFO& systemProxy(const URL& url) {
        auto it = systemProxies.find(url.origin());
        if (it != systemProxies.end()) return it->second;
        WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr};
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
        if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
            info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
            if (ie.fAutoDetect || ie.lpszAutoConfigUrl) lookUpAutomaticProxy(url, ie, info);
            if (!info.lpszProxy && ie.lpszProxy) {
                info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                info.lpszProxy = ie.lpszProxy;
                info.lpszProxyBypass = ie.lpszProxyBypass;
                ie.lpszProxy = ie.lpszProxyBypass = nullptr;  // now owned by info
            }
            for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
                if (s) GlobalFree(s);
        }
        return systemProxies.emplace(url.origin(), info).first->second;
    }

    void lookUpAutomaticProxy(const URL& url, const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie, WINHTTP_PROXY_INFO& info) {
        if (!proxySession)
            proxySession.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!proxySession) return;
        WINHTTP_AUTOPROXY_OPTIONS opts{};
        if (ie.fAutoDetect) {
            opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (ie.lpszAutoConfigUrl) {
            opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            opts.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
        }
        opts.fAutoLogonIfChallenged = TRUE;
        WINHTTP_PROXY_INFO found{};
        if (WinHttpGetProxyForUrl(proxySession.get(), platform::toWide(url.text()).c_str(), &opts, &found) && found.lpszProxy) info = found;
    }

    Result<HINTERNET> sessionFor(const URL& url);
    Result<OpenRequest> openRequest(const Hop& hop, const std::shared_ptr<Exchange>& ex);
    Status run(const std::shared_ptr<Exchange>& ex, Clock::time_point deadline, const URL& url,
               const std::function<BOOL()>& start);
    Status sendRequest(HINTERNET request, const Hop& hop, const Request& req, const std::shared_ptr<Exchange>& ex,
                       Clock::time_point deadline);
    Result<std::string> readBody(HINTERNET request, const URL& url, bool keep, bool gzip, const BodySink& sink,
                                 const std::shared_ptr<Exchange>& ex, Clock::time_point deadline);
};

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) { impl_->timeout = timeout; }

Client::~Client() = default;

Result<HINTERNET> Client::Impl::sessionFor(const URL& url) {
    ProxyChoice choice = RB_TRY(proxyFor(url, ProxyEnv::fromEnvironment()));
    std::wstring named = platform::toWide(choice.proxy);
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    if (choice.kind == ProxyChoice::Named) info = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, named.data(), nullptr};
    else if (choice.kind == ProxyChoice::System) info = systemProxy(url);

    auto text = [](const wchar_t* s) { return s ? platform::toUtf8(s) : std::string(); };
    std::string key = fmt::format("{} {} {}", info.dwAccessType, text(info.lpszProxy), text(info.lpszProxyBypass));
    Handle& session = sessions[key];
    if (session) return session.get();
    // No agent string: the program sends no User-Agent header.
    session.reset(WinHttpOpen(nullptr, info.dwAccessType, info.lpszProxy ? info.lpszProxy : WINHTTP_NO_PROXY_NAME,
                              info.lpszProxyBypass ? info.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return failf("WinHTTP is not available (error {})", GetLastError());
    // The deadline is ours alone; WinHTTP's own limits would only cut it short.
    WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
    WinHttpSetStatusCallback(session.get(), onStatus,
                             WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
    return session.get();
}

Result<OpenRequest> Client::Impl::openRequest(const Hop& hop, const std::shared_ptr<Exchange>& ex) {
    HINTERNET session = RB_TRY(sessionFor(hop.url));
    // Connections are pooled by the session, so a connection handle per request
    // still reuses them.
    Handle connect(WinHttpConnect(session, platform::toWide(hop.url.host).c_str(), static_cast<INTERNET_PORT>(hop.url.port), 0));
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
    // Redirects are followed here and cookies are none of the transport's business.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    return OpenRequest{std::move(connect), std::move(request)};
}

// Starts one asynchronous step and waits until it completes, the deadline passes or
// the context is cancelled. On the last two the caller closes the request handle,
// which ends the step.
Status Client::Impl::run(const std::shared_ptr<Exchange>& ex, Clock::time_point deadline, const URL& url,
                         const std::function<BOOL()>& start) {
    {
        std::lock_guard lock(ex->mu);
        if (ex->cancelled) return fail(Context::canceledError());
        ex->completed = false;
        ex->bytes = 0;
    }
    if (!start()) {
        DWORD err = GetLastError();
        std::lock_guard lock(ex->mu);
        return fail(Error(winhttpErrorText(err, ex->tlsFlags, url)));
    }
    std::unique_lock lock(ex->mu);
    auto settled = [&] { return ex->completed || ex->cancelled; };
    if (deadline == Clock::time_point::max()) ex->cv.wait(lock, settled);
    else if (!ex->cv.wait_until(lock, deadline, settled))
        return failf("timed out after {} milliseconds", timeout.count());
    if (ex->cancelled) return fail(Context::canceledError());
    if (ex->error) return fail(Error(winhttpErrorText(ex->error, ex->tlsFlags, url)));
    return {};
}

Status Client::Impl::sendRequest(HINTERNET request, const Hop& hop, const Request& req,
                                 const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    bool streamed = hop.withBody && req.bodyReader;
    bool inMemory = hop.withBody && !streamed && (req.body || hop.method == "POST");
    int64_t length = streamed ? req.bodyLength : inMemory && req.body ? static_cast<int64_t>(req.body->size()) : 0;

    std::string headers;
    bool hasAcceptEncoding = false;
    for (const auto& [name, value] : hop.headers) {
        if (isHeader(name, "content-length")) continue;
        hasAcceptEncoding |= isHeader(name, "accept-encoding");
        headers += name + ": " + value + "\r\n";
    }
    if (!hasAcceptEncoding) headers += "Accept-Encoding: gzip\r\n";
    if (streamed || inMemory) headers += fmt::format("Content-Length: {}\r\n", length);
    ex->headers = platform::toWide(headers);

    // Past 4 GiB the length cannot be passed; the Content-Length header above still tells it.
    DWORD total = length > MAXDWORD ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(length);
    RB_TRY(run(ex, deadline, hop.url, [&] {
        return WinHttpSendRequest(request, ex->headers.c_str(), static_cast<DWORD>(ex->headers.size()),
                                  WINHTTP_NO_REQUEST_DATA, 0, total, 0);
    }));

    ex->buffer.resize(uploadPiece);
    for (int64_t sent = 0; sent < length;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, uploadPiece));
        size_t got = 0;
        if (streamed) {
            got = RB_TRY(req.bodyReader(ex->buffer.data(), want, sent));
            // A body that ends early would leave the server waiting for the rest.
            if (got == 0) return failf("body ended after {} of {} bytes", sent, length);
        } else {
            got = want;
            std::memcpy(ex->buffer.data(), req.body->data() + sent, got);
        }
        RB_TRY(run(ex, deadline, hop.url, [&] {
            return WinHttpWriteData(request, ex->buffer.data(), static_cast<DWORD>(got), nullptr);
        }));
        sent += static_cast<int64_t>(got);
        if (streamed && req.onSent) req.onSent(sent);
    }
    return run(ex, deadline, hop.url, [&] { return WinHttpReceiveResponse(request, nullptr); });
}

// With a sink, the body goes there piece by piece as it arrives (decoded) and the
// result is empty.
Result<std::string> Client::Impl::readBody(HINTERNET request, const URL& url, bool keep, bool gzip, const BodySink& sink,
                                           const std::shared_ptr<Exchange>& ex, Clock::time_point deadline) {
    std::string body;
    size_t handedOn = 0;
    Inflater inflater;
    ex->buffer.resize(readPiece);
    for (;;) {
        // Ask what has arrived first and read no more than that: Wine serves a read
        // on the calling thread, blocking, when part of it is already buffered.
        RB_TRY(run(ex, deadline, url, [&] { return WinHttpQueryDataAvailable(request, nullptr); }));
        // At the end, one read of nothing more: Wine hands the connection back for
        // reuse only when a read reaches the end, which an empty body never does.
        DWORD room = static_cast<DWORD>(ex->buffer.size());
        DWORD want = ex->bytes == 0 ? room : std::min<DWORD>(ex->bytes, room);
        RB_TRY(run(ex, deadline, url, [&] { return WinHttpReadData(request, ex->buffer.data(), want, nullptr); }));
        size_t n = ex->bytes;
        if (n == 0) break;
        if (!keep) continue;  // read anyway, so the connection can serve the next request
        if (gzip) {
            RB_TRY(inflater.feed(ex->buffer.data(), n, body, maxBodySize - handedOn));
        } else {
            if (handedOn + body.size() + n > maxBodySize) return failf("response body larger than {} bytes", maxBodySize);
            body.append(ex->buffer.data(), n);
        }
        if (sink) {
            sink(body);
            handedOn += body.size();
            body.clear();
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

std::string headerText(HINTERNET request, DWORD info) {
    auto v = queryHeader(request, info);
    return v ? platform::toUtf8(*v) : std::string();
}

}  // namespace

Result<Response> Client::send(const Context& ctx, const Request& req, bool readBody) {
    auto transportError = [&](const Error& cause) {
        return fail(wrapError(fmt::format("{} {}: {}", req.method, quote(req.url), cause.message), cause));
    };
    if (std::string scheme = schemeOf(req.url); !scheme.empty() && !isWebScheme(scheme))
        return transportError(errorf("unsupported protocol scheme {}", quote(scheme)));
    Hop hop{.method = req.method, .url = RB_TRY(parseURL(req.url)), .headers = req.headers};
    if (auto valid = checkHeaders(req.headers); !valid) return transportError(valid.error());
    if (ctx.cancelled()) return transportError(Context::canceledError());

    auto deadline = impl_->timeout.count() > 0 ? Clock::now() + impl_->timeout : Clock::time_point::max();
    const std::string firstHost = hop.url.host;
    for (int redirects = 0;; ++redirects) {
        auto ex = std::make_shared<Exchange>();
        auto stop = ctx.onCancel([ex] {
            std::lock_guard lock(ex->mu);
            ex->cancelled = true;
            ex->cv.notify_all();
        });
        auto request = impl_->openRequest(hop, ex);
        if (!request) return transportError(request.error());
        HINTERNET h = request->request.get();
        if (auto sent = impl_->sendRequest(h, hop, req, ex, deadline); !sent) return transportError(sent.error());

        DWORD status = 0, size = sizeof status;
        WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX);
        std::string location = headerText(h, WINHTTP_QUERY_LOCATION);
        if (isRedirect(status) && !location.empty()) {
            if (redirects == maxRedirects) return transportError(errorf("stopped after {} redirects", maxRedirects));
            auto next = redirectedHop(hop, status, location, firstHost);
            if (!next) return transportError(next.error());
            hop = std::move(*next);
            continue;
        }

        bool keep = readBody || status / 100 != 2;
        std::string announced = headerText(h, WINHTTP_QUERY_CONTENT_LENGTH);
        if (keep && !announced.empty() && std::strtoull(announced.c_str(), nullptr, 10) > maxBodySize)
            return transportError(errorf("response body larger than {} bytes", maxBodySize));
        std::string encoding = toLower(trimSpace(headerText(h, WINHTTP_QUERY_CONTENT_ENCODING)));
        bool gzip = encoding == "gzip" || encoding == "x-gzip";
        if (!gzip && !encoding.empty() && encoding != "identity")
            return transportError(errorf("unsupported content encoding {}", quote(encoding)));
        BodySink sink = status / 100 == 2 ? req.bodySink : BodySink();
        auto body = impl_->readBody(h, hop.url, keep, gzip, sink, ex, deadline);
        if (!body) return transportError(body.error());
        return Response{.status = static_cast<long>(status), .url = hop.url.text(), .body = std::move(*body)};
    }
}

}  // namespace http
