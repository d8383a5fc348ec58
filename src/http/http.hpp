// HTTP client: connection reuse per client, time limits per request (overall, and
// for a stalled transfer), redirects, proxies from the environment, decompression,
// in-memory or streamed request bodies, and prompt cancellation. Redirects and proxy
// variables are followed here alike for every build (http.cpp, httpurl.cpp); the
// transport is libcurl on POSIX (http_curl.cpp) and WinHTTP on Windows
// (http_winhttp.cpp). Paths go out exactly as given (no dot segments removed) and only
// http and https are spoken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"
#include "error.hpp"

namespace http {

// Reads up to n bytes of a request body starting at offset; 0 means the body ended.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n, int64_t offset)>;
// Takes the body of a successful (2xx) answer piece by piece, as it arrives, and
// returns false once it wants no more: the transfer then ends there as a success,
// whatever else the server sends or keeps back. The size limit on bodies counts
// only what the sink takes.
using BodySink = std::function<bool(std::string_view bytes)>;
// Told how many bytes of a streamed request body have gone out so far.
using SentCallback = std::function<void(int64_t sent)>;

// How long a request may take; zero sets no limit.
struct Limits {
    // From the start to the answer's last byte, across all hops of a redirect.
    std::chrono::milliseconds overall{0};
    // Without a byte of the request handed to the connection or of the answer
    // received, on any one hop: a slow link goes on as long as it needs, a dead one ends.
    std::chrono::milliseconds stall{0};
};

// The cause a request ended by its stall limit reports, the same on every transport:
// "no data moved for 30s".
std::string stallCause(std::chrono::milliseconds stall);

// When a request has stalled: the stall limit counted from the last progress.
class StallClock {
public:
    using Clock = std::chrono::steady_clock;
    explicit StallClock(std::chrono::milliseconds limit) : limit_(limit), last_(Clock::now()) {}
    void moved() { last_ = Clock::now(); }
    // Clock::time_point::max() without a limit.
    Clock::time_point deadline() const { return limit_.count() > 0 ? last_ + limit_ : Clock::time_point::max(); }
    bool expired() const { return Clock::now() >= deadline(); }

private:
    std::chrono::milliseconds limit_;
    Clock::time_point last_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent with its length
    BodyReader bodyReader;            // or streamed, exactly bodyLength bytes
    int64_t bodyLength = 0;
    BodySink bodySink;                // set: a successful answer's body goes here, not to Response::body
    SentCallback onSent;
    std::optional<Limits> limits;     // this request's own, instead of the client's
};

struct Response {
    long status = 0;
    std::string url;   // after redirects
    std::string body;  // empty when a successful answer's body was not read or went to the sink
};

class Transport;

class Client {
public:
    // An overall limit for every request; zero sets none.
    explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    explicit Client(Limits limits);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends req and waits for the whole response, following up to ten redirects.
    // Transport errors read `METHOD "URL": cause`. With readBody false the body of a
    // successful (2xx) answer is discarded; a failure's body is always read.
    Result<Response> send(const Context& ctx, const Request& req, bool readBody = true);

private:
    Limits limits_;
    std::unique_ptr<Transport> transport_;
};

// Requests go out and redirects are followed over http and https only. For any
// other scheme of url (letter case aside) the cause to report, in the words
// `unsupported protocol scheme "ftp"`.
std::optional<std::string> refusedScheme(std::string_view url);

// Private certificate authorities, as curl and OpenSSL take them: a PEM bundle
// that replaces the system's, and a directory of hashed certificates.
inline constexpr const char* caFileVariable = "SSL_CERT_FILE";
inline constexpr const char* caDirVariable = "SSL_CERT_DIR";
// For a certificate error: which of them are set, and any that does not exist,
// as in `; SSL_CERT_FILE="/etc/corp.pem" does not exist`. Empty when neither is set.
std::string caEnvironmentNote();
// WinHTTP trusts the Windows certificate store only. For a certificate error there:
// which of the two variables (their values as given) are set and so ignored, as in
// `; SSL_CERT_FILE is not used on Windows: add the certificate authority to the
// Windows certificate store`. Empty when both are empty.
std::string caVariablesIgnoredNote(std::string_view file, std::string_view dir);

// %XX sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s);
// The path of a URL, percent-decoded, without scheme, host or query.
std::string decodedPath(const std::string& url);
// One URL path segment: unreserved characters and $&+:=@ stay, every other byte is %XX.
std::string escapePathSegment(std::string_view s);
// application/x-www-form-urlencoded with keys in byte order and "+" for spaces.
std::string formEncode(const std::map<std::string, std::string>& fields);
// The fields of a form-encoded text (or URL query), in order, names and values decoded.
std::vector<std::pair<std::string, std::string>> formDecode(std::string_view text);

}  // namespace http
