// Serves an MCP server in-process over in-memory streams: the test writes lines to
// the server's input and waits for the lines it answers with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "mcpserver.hpp"
#include "streams.hpp"

// An input stream that blocks until the test sends more or closes it.
class PipeReader : public Reader {
public:
    void send(std::string data);
    void close();
    size_t read(char* buf, size_t n) override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string pending_;
    size_t pos_ = 0;  // bytes of pending_ already read
    bool closed_ = false;
};

// An output stream whose lines the test can wait for.
class LineWriter : public Writer {
public:
    void write(std::string_view s) override;
    // The n-th line written (from 0), waiting up to the timeout; empty when it never came.
    std::string line(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> lines();
    std::string raw();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string buf_;
    std::vector<std::string> lines_;
};

class MCPSession {
public:
    // Serves server with ctx's settings.
    explicit MCPSession(mcp::Server server, const Context& ctx = Context::background());
    ~MCPSession();

    // Sends one line and returns the next line the server writes (nothing else may be in flight).
    std::string exchange(const std::string& line);
    // Sends a request line and returns the response with its id.
    json::Value request(const std::string& line);
    // The response with this id, waiting for it; null when none came.
    json::Value response(const json::Value& id);
    // Sends a line without waiting for anything.
    void send(const std::string& line);
    // Ends the input and returns what serving returned.
    Status close();

    LineWriter out;

private:
    mcp::Server server_;
    Context ctx_;
    PipeReader in_;
    std::thread thread_;
    Status status_;
    bool closed_ = false;
};

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}, compact.
std::string rpc(int id, const std::string& method, const json::Value& params = json::Value::object());
// A tools/call request line.
std::string toolCall(int id, const std::string& tool, const json::Value& arguments);
