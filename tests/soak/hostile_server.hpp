// A deliberately bad HTTP service on 127.0.0.1: every request, whatever it asks,
// gets the same broken answer. Linux only (POSIX sockets); used by the soak tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class Hostility {
    NotJSON,       // 200 with an HTML page
    Truncated,     // 200 announcing 400 bytes, closing after 20
    Huge,          // 200 with a 100 MiB body
    Trickle,       // 200 with a body sent one byte every half second
    ResetMidBody,  // 200, part of the body, then a TCP reset
    WrongLength,   // 200 whose Content-Length is shorter than the JSON it sends
    RedirectLoop,  // 302 back to the same URL, for ever
};

class HostileServer {
public:
    explicit HostileServer(Hostility how);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void acceptLoop();
    void serve(int fd);
    void answer(int fd, const std::string& target);
    bool sendAll(int fd, const std::string& data);

    Hostility how_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> connections_;
};
