// A TCP client that sends exactly the bytes it is given, for talking to servers the
// way a broken or hostile client would.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class RawClient {
public:
    explicit RawClient(int port);  // connects to 127.0.0.1:port
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const;
    // False once the server has closed the connection.
    bool send(const std::string& bytes);
    // What arrives until the server closes the connection or the time is up.
    std::string readUntilClosed(std::chrono::milliseconds limit);
    // What arrives until text has been seen, the connection closes or the time is up.
    std::string readUntil(const std::string& text, std::chrono::milliseconds limit);
    // True when the server closes the connection within the time.
    bool closedWithin(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
