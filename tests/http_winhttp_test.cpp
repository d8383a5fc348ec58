// What only the WinHTTP transport does: a streamed body goes out in writes small
// enough that each finishes within the stall limit on a very slow link.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "http.hpp"
#include "httpserver.hpp"

namespace {

// Progress shows only when a write completes: 30 s at 64 kbit/s is 240000 bytes.
TEST(WinHttpWrites, EachWriteOfABodyFitsThirtySecondsAt64kbits) {
    auto server = httpserver::Server::start({}, [](const httpserver::Request& req, httpserver::Response& resp) {
        resp.status = req.body->readAll() ? 204 : 500;
    });
    ASSERT_TRUE(server);
    const std::string body(3 << 20, 'w');
    http::Request req{.method = "PUT", .url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/chunk"};
    req.bodyLength = static_cast<int64_t>(body.size());
    req.bodyReader = [&](char* buf, size_t n, int64_t offset) -> Result<size_t> {
        size_t take = std::min(n, body.size() - static_cast<size_t>(offset));
        std::memcpy(buf, body.data() + offset, take);
        return take;
    };
    std::vector<int64_t> sent;
    req.onSent = [&](int64_t n) { sent.push_back(n); };
    http::Client client;
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 204);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), req.bodyLength);
    int64_t before = 0, largest = 0;
    for (int64_t n : sent) {
        largest = std::max(largest, n - before);
        before = n;
    }
    EXPECT_LE(largest, 240000);
}

}  // namespace
