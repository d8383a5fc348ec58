// The only file that includes Beast and Asio: they cost most of a minute and most of a
// gigabyte to compile.
//
// Each connection runs on its own thread with a non-blocking socket and short polls,
// so deadlines and stop() take effect within one poll slice on every platform and no
// thread ever touches another thread's socket.

// Asio in Boost 1.74 uses std::exchange without including <utility>, which g++ 12
// in C++23 mode does not pull in on its own: this include must stay first.
#include <utility>

#include "httpserver.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

// Asio's scheduler trips GCC's null-dereference check once inlined (a false positive
// in code we cannot change).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "http.hpp"
#include "platform.hpp"
#include "textfmt.hpp"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto pollSlice = std::chrono::milliseconds(50);
// Beast reads only 512 bytes at a time into a buffer that has no room reserved.
constexpr size_t readBufferSize = 64 * 1024;
// Left-over body bytes up to this size are read and dropped before the answer, as
// web servers do: closing with unread bytes resets the connection, and clients
// still sending (WinHTTP) then never see the answer. Past it the connection closes.
constexpr uint64_t maxDrain = uint64_t(64) << 20;
constexpr auto writeTimeout = std::chrono::seconds(60);
// After a failed accept (out of descriptors: the connection stays queued, so the
// next try fails at once) the server waits this long instead of spinning.
constexpr auto acceptPause = std::chrono::milliseconds(100);

}  // namespace

Result<std::string> Body::readAll(size_t limit) {
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        auto n = read(buf, sizeof buf);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return out;
        if (out.size() + *n > limit) return failf("request body larger than {} bytes", limit);
        out.append(buf, *n);
    }
}

std::string_view Request::path() const {
    std::string_view t(target);
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t(target);
    size_t q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

std::optional<std::string> Request::param(std::string_view name) const {
    for (auto& [k, v] : http::formDecode(query())) {
        if (k == name) return std::move(v);
    }
    return std::nullopt;
}

namespace {

// What a connection thread shares with the server: when to give up, and whether it
// may be dropped to make room for a newer connection.
struct ConnState {
    std::atomic<bool> finished{false};
    std::atomic<bool> evicted{false};
    std::atomic<bool> busy{false};  // a handler or an answer is under way
    Clock::time_point accepted = Clock::now();
};

// A socket whose blocking reads and writes end at a deadline, on stop or on eviction.
// Beast drives it as a synchronous stream.
class PolledSocket {
public:
    PolledSocket(tcp::socket& sock, const ConnState& conn, const std::atomic<bool>& stopping,
                 std::atomic<uint64_t>& receives)
        : sock_(sock), conn_(conn), stopping_(stopping), receives_(receives) {}

    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return sock_.get_executor(); }

    void expiresAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

    template <class Buffers>
    size_t read_some(const Buffers& b, error_code& ec) {
        for (;;) {
            size_t n = sock_.read_some(b, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                if (!ec) ++receives_;
                return n;
            }
            if (!waitUntilReady(true, ec)) return 0;
        }
    }
    template <class Buffers>
    size_t write_some(const Buffers& b, error_code& ec) {
        for (;;) {
            size_t n = sock_.write_some(b, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!waitUntilReady(false, ec)) return 0;
        }
    }
    // Beast's stream concepts ask for the throwing forms too.
    template <class Buffers>
    size_t read_some(const Buffers& b) {
        error_code ec;
        size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& b) {
        error_code ec;
        size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // A pause that ends early when the connection must go.
    bool sleep(std::chrono::milliseconds d) {
        auto until = Clock::now() + d;
        while (Clock::now() < until) {
            if (mustGo()) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(pollSlice, until - Clock::now()));
        }
        return !mustGo();
    }

private:
    bool mustGo() const { return stopping_ || conn_.evicted; }

    bool waitUntilReady(bool forRead, error_code& ec) {
        namespace ops = asio::detail::socket_ops;
        for (;;) {
            if (mustGo()) {
                ec = asio::error::operation_aborted;
                return false;
            }
            auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) {
                ec = asio::error::timed_out;
                return false;
            }
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(left, pollSlice)).count());
            error_code pollEc;
            int ready = forRead ? ops::poll_read(sock_.native_handle(), 0, std::max(ms, 1), pollEc)
                                : ops::poll_write(sock_.native_handle(), 0, std::max(ms, 1), pollEc);
            if (ready > 0) return true;
            if (ready < 0 && pollEc != asio::error::interrupted) {
                ec = pollEc;
                return false;
            }
        }
    }

    tcp::socket& sock_;
    const ConnState& conn_;
    const std::atomic<bool>& stopping_;
    std::atomic<uint64_t>& receives_;
    Clock::time_point deadline_ = Clock::now();
};

// A connection as a handler that takes it over sees it: its writes share one
// deadline, set at the handover.
class HandedOver : public Connection {
public:
    explicit HandedOver(PolledSocket& stream) : stream_(stream) {
        stream_.expiresAfter(std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout));
    }
    bool write(std::string_view bytes) override {
        error_code ec;
        asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    bool pause(std::chrono::milliseconds d) override { return stream_.sleep(d); }

private:
    PolledSocket& stream_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ParserBody : public Body {
public:
    ParserBody(PolledSocket& stream, beast::flat_buffer& buffer, Parser& parser, std::chrono::milliseconds timeout)
        : stream_(stream), buffer_(buffer), parser_(parser), timeout_(timeout) {}

    // Returns as soon as some of the body has come: the deadline is for a peer that
    // stalls, not for a slow link that takes longer than it to fill buf.
    Result<size_t> read(char* buf, size_t n) override {
        auto& body = parser_.get().body();
        while (!parser_.is_done() && n > 0) {
            body.data = buf;
            body.size = n;
            stream_.expiresAfter(timeout_);
            error_code ec;
            bhttp::read_some(stream_, buffer_, parser_, ec);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) return failf("read request body: {}", ec.message());
            if (body.size < n) return n - body.size;
        }
        return size_t(0);
    }

private:
    PolledSocket& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    std::chrono::milliseconds timeout_;
};

class ServerImpl : public Server {
public:
    ServerImpl(Options opts, Handler handler)
        : opts_(std::move(opts)), handler_(std::move(handler)), acceptor_(ioc_), pause_(ioc_) {}
    ~ServerImpl() override { stop(); }

    Status listen() {
        error_code ec;
        tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(opts_.port));
        // Made by hand so that no child process inherits it (the sign-in's browser
        // opener would keep the port listening).
        auto sock = platform::openSocket(ep.protocol().family(), ep.protocol().type(), ep.protocol().protocol());
        if (!sock) return failf("listen tcp 127.0.0.1:{}: {}", opts_.port, sock.error().message);
        acceptor_.assign(ep.protocol(), static_cast<tcp::acceptor::native_handle_type>(*sock), ec);
        if (!ec) platform::claimPortExclusively(static_cast<int64_t>(acceptor_.native_handle()));
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return failf("listen tcp 127.0.0.1:{}: {}", opts_.port, ec.message());
        port_ = acceptor_.local_endpoint().port();
        acceptNext();
        acceptThread_ = std::thread([this] { ioc_.run(); });
        return {};
    }

    int port() const override { return port_; }

    void stop() override {
        // Concurrent callers all return once the first has finished.
        std::call_once(stopOnce_, [this] {
            stopping_ = true;
            stopSource_.request_stop();
            asio::post(ioc_, [this] {
                error_code ec;
                acceptor_.close(ec);
                pause_.cancel();
            });
            if (acceptThread_.joinable()) acceptThread_.join();
            std::list<Worker> workers;
            {
                std::lock_guard lock(mu_);
                workers.swap(workers_);
            }
            for (auto& w : workers) w.thread.join();
        });
    }

    Stats stats() const override {
        std::lock_guard lock(mu_);
        return {connections_, refused_, receives_.load(), acceptFailures_.load()};
    }

private:
    struct Worker {
        std::shared_ptr<ConnState> state;
        std::thread thread;
    };

    void acceptNext() {
        acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
            if (ec) return pauseThenAccept();
            admit(std::move(sock));
            acceptNext();
        });
    }

    void pauseThenAccept() {
        ++acceptFailures_;
        pause_.expires_after(acceptPause);
        pause_.async_wait([this](error_code ec) {
            if (ec != asio::error::operation_aborted) acceptNext();
        });
    }

    // Runs on the accept thread.
    void admit(tcp::socket sock) {
        platform::keepFromChildren(static_cast<int64_t>(sock.native_handle()));
        std::lock_guard lock(mu_);
        reapFinished();
        ++connections_;
        if (workers_.size() >= opts_.maxConnections && !evictOldestIdle()) {
            ++refused_;
            error_code ec;
            sock.close(ec);
            return;
        }
        try {
            startWorker(std::move(sock));
        } catch (const std::exception&) {
            // No thread or no memory for it: this connection is refused (its socket
            // closed), the server goes on.
            ++refused_;
        }
    }

    // Serves sock on a thread of its own. A failure leaves no worker behind.
    void startWorker(tcp::socket sock) {
        Worker& w = workers_.emplace_back(Worker{std::make_shared<ConnState>(), {}});
        try {
            w.thread = std::thread([this, state = w.state, s = std::move(sock)]() mutable {
                serve(s, *state);
                error_code ec;
                s.shutdown(tcp::socket::shutdown_both, ec);
                s.close(ec);
                state->finished = true;
            });
        } catch (...) {
            workers_.pop_back();
            throw;
        }
    }

    void reapFinished() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->state->finished) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Makes room by dropping the connection that has waited longest without a request
    // in progress; false when every connection is busy.
    bool evictOldestIdle() {
        Worker* oldest = nullptr;
        for (auto& w : workers_) {
            if (w.state->busy || w.state->evicted) continue;
            if (!oldest || w.state->accepted < oldest->state->accepted) oldest = &w;
        }
        if (!oldest) return false;
        oldest->state->evicted = true;
        return true;
    }

    void serve(tcp::socket& sock, ConnState& conn) {
        error_code ec;
        sock.non_blocking(true, ec);
        sock.set_option(tcp::no_delay(true), ec);
        PolledSocket stream(sock, conn, stopping_, receives_);
        beast::flat_buffer buffer;
        buffer.reserve(readBufferSize);
        bool first = true;
        try {
            while (serveOne(stream, buffer, conn, first)) first = false;
        } catch (const std::exception&) {
            // A fault in one exchange ends its connection only.
        }
        conn.busy = false;
    }

    // Serves one request; false when the connection must close.
    bool serveOne(PolledSocket& stream, beast::flat_buffer& buffer, ConnState& conn, bool first) {
        Parser parser;
        parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
        // Handlers read bodies piecewise and set their own limits. (Beast 1.74 takes
        // boost::none for "no limit" but then compares against it and refuses every body.)
        parser.body_limit(std::numeric_limits<uint64_t>::max());
        stream.expiresAfter(first ? opts_.readTimeout : opts_.idleTimeout);
        error_code ec;
        bhttp::read_header(stream, buffer, parser, ec);
        // With no body buffer given yet, body bytes that came with the header ask for one.
        if (ec == bhttp::error::need_buffer && parser.is_header_done()) ec = {};
        if (ec == bhttp::error::header_limit) {
            conn.busy = true;
            writeStatus(stream, 431, "request header fields too large\n");
            return false;
        }
        if (ec) return false;
        conn.busy = true;
        auto& msg = parser.get();
        unsigned version = msg.version();
        bool announcesBody = parser.chunked() || parser.content_length().value_or(0) > 0;
        std::string method(msg.method_string());
        if (!opts_.methods.empty() && std::find(opts_.methods.begin(), opts_.methods.end(), method) == opts_.methods.end()) {
            writeStatus(stream, 405, "method not allowed\n");
            return false;
        }
        if (announcesBody && !opts_.acceptBodies) {
            writeStatus(stream, 413, "request body not accepted\n");
            return false;
        }
        if (announcesBody && beast::iequals(msg[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
            stream.expiresAfter(opts_.readTimeout);
            bhttp::write(stream, cont, ec);
            if (ec) return false;
        }

        ParserBody body(stream, buffer, parser, opts_.readTimeout);
        Request req;
        req.method = method;
        req.target = std::string(msg.target());
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (auto len = parser.content_length()) req.contentLength = *len;
        req.body = &body;
        req.stop = stopSource_.get_token();

        Response res;
        try {
            handler_(req, res);
        } catch (const std::exception& e) {
            res = Response{.status = 500, .body = std::string("internal error: ") + e.what() + "\n"};
        }
        if (res.takeOver) {
            HandedOver handedOver(stream);
            res.takeOver(handedOver);
            return false;
        }
        bool keep = opts_.keepAlive && msg.keep_alive() && skipRest(parser, body);
        bool ok = writeResponse(stream, res, version, keep, method == "HEAD");
        conn.busy = false;
        return ok && keep;
    }

    // Reads what the handler left of the body; false when too much is left to skip.
    static bool skipRest(const Parser& parser, ParserBody& body) {
        if (parser.is_done()) return true;
        if (parser.chunked() || parser.content_length_remaining().value_or(0) > maxDrain) return false;
        char scratch[16 * 1024];
        for (;;) {
            auto n = body.read(scratch, sizeof scratch);
            if (!n) return false;
            if (*n == 0) return true;
        }
    }

    bool writeResponse(PolledSocket& stream, const Response& r, unsigned version, bool keep, bool head) {
        // The body is sent from where it lies, not copied: answers can be megabytes.
        bhttp::response<bhttp::span_body<const char>> res{static_cast<bhttp::status>(r.status), version};
        for (const auto& [k, v] : r.headers) res.insert(k, v);
        res.body() = {r.body.data(), r.body.size()};
        res.prepare_payload();
        res.keep_alive(keep);
        if (head) res.body() = {};
        stream.expiresAfter(std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout));
        error_code ec;
        bhttp::write(stream, res, ec);
        return !ec;
    }

    void writeStatus(PolledSocket& stream, int status, std::string text) {
        writeResponse(stream, Response{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(text)},
                      11, false, false);
    }

    Options opts_;
    Handler handler_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread acceptThread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::once_flag stopOnce_;
    std::stop_source stopSource_;
    std::atomic<uint64_t> receives_{0};
    std::atomic<uint64_t> acceptFailures_{0};
    asio::steady_timer pause_;  // between a failed accept and the next

    mutable std::mutex mu_;
    std::list<Worker> workers_;
    uint64_t connections_ = 0;
    uint64_t refused_ = 0;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::start(Options opts, Handler handler) {
    auto server = std::make_unique<ServerImpl>(std::move(opts), std::move(handler));
    RB_TRY(server->listen());
    return std::unique_ptr<Server>(std::move(server));
}

}  // namespace httpserver
