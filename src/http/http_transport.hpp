// What the client asks of a platform's transport (libcurl, WinHTTP): one exchange
// with one address. Redirects, proxy variables and the request's overall deadline
// are the client's (http.cpp), so that every build follows the same rules.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http.hpp"
#include "httpurl.hpp"

namespace http {

// The answer to one hop.
struct HopAnswer {
    long status = 0;
    std::string location;  // a redirect's target as sent (isRedirect); its body is not kept
    std::string body;      // as Response::body
};

// The time a hop may take: what is left of its request's overall limit, and its own
// stall limit. limits are the request's, for the messages.
struct HopTime {
    StallClock::Clock::time_point deadline = StallClock::Clock::time_point::max();
    Limits limits;
};

class Transport {
public:
    virtual ~Transport() = default;
    // The proxy schemes it can speak.
    virtual std::span<const std::string_view> proxySchemes() const = 0;
    // Sends hop (req's body from its start, unless the hop goes without one) the way
    // proxy says and reads the answer: a redirect's body is read and dropped, a
    // success's kept only with readBody (or handed to req.bodySink), a failure's always
    // kept. A failure's message is the cause alone: the client names the request.
    virtual Result<HopAnswer> send(const Context& ctx, const Hop& hop, const ProxyChoice& proxy, const Request& req,
                                   bool readBody, const HopTime& time) = 0;
};

// This build's transport.
std::unique_ptr<Transport> newTransport();

// The cause a request ended by its overall limit reports: "timed out after 30000 milliseconds".
std::string timeoutCause(std::chrono::milliseconds overall);

}  // namespace http
