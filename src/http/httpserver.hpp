// A small HTTP/1.1 server on 127.0.0.1, for the sign-in callback and for the test
// services. Every connection is served on its own thread with blocking I/O, under a
// read deadline; stop() closes the listener and every open connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace httpserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request body, read from the connection on demand. What the handler leaves
// unread is skipped before the connection serves its next request.
class Body {
public:
    virtual ~Body() = default;
    // Reads up to n bytes; 0 at the end of the body. Fails when the peer stalls past
    // the read deadline or goes away.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    // The whole body; fails when it is longer than limit.
    Result<std::string> readAll(size_t limit = size_t(64) << 20);
};

struct Request {
    std::string method;
    std::string target;  // path and query, exactly as received
    Headers headers;
    std::optional<uint64_t> contentLength;  // absent without a Content-Length header
    Body* body = nullptr;
    std::stop_token stop;  // requested when the server stops

    std::string_view path() const;   // target before "?", still escaped
    std::string_view query() const;  // after "?", still escaped
    // The first header of that name (any letter case), empty when absent.
    std::string header(std::string_view name) const;
    // The first query parameter of that name, form-decoded.
    std::optional<std::string> param(std::string_view name) const;
};

// The connection of a request whose handler answers it by hand (Response::takeOver).
class Connection {
public:
    virtual ~Connection() = default;
    // Sends bytes as they are; false once the connection has failed or must close.
    // Every write must be done within a minute of the handover.
    virtual bool write(std::string_view bytes) = 0;
    // Waits for d; false when the connection must close first (stop, eviction).
    virtual bool pause(std::chrono::milliseconds d) = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;  // sent with Content-Length
    // Set, it answers instead of the fields above: it is handed the connection,
    // which closes once it returns (without a word when it wrote nothing).
    std::function<void(Connection&)> takeOver;
};

using Handler = std::function<void(const Request&, Response&)>;

struct Options {
    int port = 0;  // 0 lets the system pick a free port
    size_t maxConnections = 256;
    // The whole header block, and every later read, must arrive within this time.
    std::chrono::milliseconds readTimeout{5000};
    // A kept-alive connection is closed after this long without a new request.
    std::chrono::milliseconds idleTimeout{2000};
    size_t maxHeaderBytes = 8 * 1024;  // larger header blocks get 431
    bool keepAlive = true;
    bool acceptBodies = true;  // false: any announced body gets 413 unread
    std::vector<std::string> methods;  // served methods; others get 405 (empty: all)
};

// How the server has done so far; for tests and benchmarks.
struct Stats {
    uint64_t connections = 0;  // accepted
    uint64_t refused = 0;      // accepted over maxConnections, or with no thread to serve them, and closed at once
    uint64_t receives = 0;     // socket reads
    uint64_t acceptFailures = 0;  // accepts that failed (out of descriptors, ...), each followed by a pause
};

class Server {
public:
    // Listens on 127.0.0.1, exclusively, and serves until stop() or destruction.
    static Result<std::unique_ptr<Server>> start(Options opts, Handler handler);
    virtual ~Server() = default;
    virtual int port() const = 0;
    // From any thread: closes the listener and every connection, then waits for the
    // handlers still running (they see Request::stop).
    virtual void stop() = 0;
    virtual Stats stats() const = 0;
};

}  // namespace httpserver
