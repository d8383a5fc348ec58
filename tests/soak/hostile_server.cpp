#include "hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "textfmt.hpp"

namespace {

constexpr auto readLimit = std::chrono::seconds(10);

std::string header(int status, const std::string& reason, size_t length, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// Reads the request head and its announced body, so that the client is never cut
// off while still sending; returns the request target.
std::string readRequest(int fd) {
    std::string data;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + readLimit;
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) return "";
        if (!(p.revents & POLLIN)) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        data.append(buf, size_t(n));
    }
    std::string head = data.substr(0, headEnd);
    size_t length = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        std::string line = head.substr(at, head.find("\r\n", at) - at);
        if (toLower(line).starts_with("content-length:")) length = std::stoul(line.substr(15));
    }
    size_t have = data.size() - headEnd - 4;
    while (have < length && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        have += size_t(n);
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    return sp1 == std::string::npos || sp2 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace

HostileServer::HostileServer(Hostility how) : how_(how) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("hostile server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileServer::~HostileServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
}

void HostileServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

bool HostileServer::sendAll(int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
        if (stopping_) return false;
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

void HostileServer::serve(int fd) {
    std::string target = readRequest(fd);
    if (!target.empty()) answer(fd, target);
    close(fd);
}

void HostileServer::answer(int fd, const std::string& target) {
    const std::string video = R"({"id":"v1","title":"t","privacy":"public","status":"ready","createdAt":"2026-01-01T00:00:00Z"})";
    switch (how_) {
        case Hostility::NotJSON: {
            std::string page = "<html><body>Bad gateway</body></html>";
            sendAll(fd, header(200, "OK", page.size()) + page);
            return;
        }
        case Hostility::Truncated:
            sendAll(fd, header(200, "OK", 400) + video.substr(0, 20));
            return;
        case Hostility::Huge: {
            constexpr size_t total = size_t(100) << 20;
            if (!sendAll(fd, header(200, "OK", total))) return;
            std::string piece(size_t(1) << 20, 'x');
            for (size_t sent = 0; sent < total; sent += piece.size()) {
                if (!sendAll(fd, piece)) return;
            }
            return;
        }
        case Hostility::Trickle: {
            if (!sendAll(fd, header(200, "OK", 100000) + "{")) return;
            for (int i = 0; i < 240 && sendAll(fd, " "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return;
        }
        case Hostility::ResetMidBody: {
            sendAll(fd, header(200, "OK", 5000) + video.substr(0, 30));
            linger hard{1, 0};  // close with a reset instead of a clean end
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return;
        }
        case Hostility::WrongLength:
            sendAll(fd, header(200, "OK", 10) + video);
            return;
        case Hostility::RedirectLoop:
            sendAll(fd, header(302, "Found", 0, "Location: " + target + "\r\n"));
            return;
    }
}
