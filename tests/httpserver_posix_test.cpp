// The loopback server when the process runs out of file descriptors, as POSIX
// lets a test bring about with a lower descriptor limit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpserver.hpp"
#include "support/capture.hpp"

namespace {

// Takes every free descriptor under a lowered limit; gives them back when destroyed.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low{std::min<rlim_t>(saved_.rlim_cur, 512), saved_.rlim_max};
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorsTaken() {
        for (int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void giveBackOne() {
        close(taken_.back());
        taken_.pop_back();
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// A plain socket connected to 127.0.0.1:port: one descriptor, nothing else.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string readAll(int fd) {
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

// A failed accept leaves the connection queued, so trying again at once fails
// again at once: the server pauses between tries, and serves it once it can.
TEST(HttpServerPosix, OutOfDescriptorsPausesAcceptingAndThenServes) {
    // The sanitizers' runtime opens descriptors of its own to check member calls,
    // and reports every call made while none are free.
    if (sanitizerBuild) GTEST_SKIP() << "sanitizer build: its runtime needs free descriptors to check calls";
    auto server = httpserver::Server::start({}, [](const httpserver::Request&, httpserver::Response& res) { res.body = "ok"; });
    ASSERT_TRUE(server) << server.error().message;
    uint64_t failures = 0;
    int client = -1;
    {
        DescriptorsTaken taken;
        taken.giveBackOne();  // for the client's end; the server's end finds none
        client = connectTo((*server)->port());
        ASSERT_GE(client, 0);
        std::string request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        failures = (*server)->stats().acceptFailures;
    }
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 10u) << "accepting spun while out of descriptors";
    EXPECT_TRUE(readAll(client).starts_with("HTTP/1.1 200 ")) << "not served afterwards";
    close(client);
}

}  // namespace
