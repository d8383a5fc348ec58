#include "support/mcp_session.hpp"

#include <algorithm>
#include <cstring>

void PipeReader::send(std::string data) {
    std::lock_guard lock(mu_);
    pending_ += data;
    cv_.notify_all();
}

void PipeReader::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

size_t PipeReader::read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pos_ < pending_.size() || closed_; });
    size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    if (pos_ == pending_.size()) {
        pending_.clear();
        pos_ = 0;
    }
    return k;
}

void LineWriter::write(std::string_view s) {
    std::lock_guard lock(mu_);
    size_t scanned = buf_.size();  // holds no line break: a long line comes in many writes
    buf_ += s;
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1)
        lines_.push_back(buf_.substr(start, nl - start));
    buf_.erase(0, start);
    cv_.notify_all();
}

std::string LineWriter::line(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return lines_.size() > n; })) return {};
    return lines_[n];
}

std::vector<std::string> LineWriter::lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string LineWriter::raw() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all + buf_;
}

MCPSession::MCPSession(mcp::Server server, const Context& ctx) : server_(std::move(server)), ctx_(ctx) {
    thread_ = std::thread([this] { status_ = server_.serve(ctx_, in_, out); });
}

MCPSession::~MCPSession() { (void)close(); }

void MCPSession::send(const std::string& line) { in_.send(line + "\n"); }

std::string MCPSession::exchange(const std::string& line) {
    size_t before = out.lines().size();
    send(line);
    return out.line(before);
}

json::Value MCPSession::request(const std::string& line) {
    send(line);
    return response(json::Value::parse(line)["id"]);
}

json::Value MCPSession::response(const json::Value& id) {
    for (size_t i = 0;; ++i) {
        std::string line = out.line(i);
        if (line.empty()) return nullptr;
        auto v = json::parse(line);
        if (v && v->is_object() && v->value("id", json::Value()) == id) return *v;
    }
}

Status MCPSession::close() {
    if (!closed_) {
        closed_ = true;
        in_.close();
        thread_.join();
    }
    return status_;
}

std::string rpc(int id, const std::string& method, const json::Value& params) {
    return json::compact({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

std::string toolCall(int id, const std::string& tool, const json::Value& arguments) {
    return rpc(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}
