#include "children.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace soak {

namespace {

// The null-terminated array that exec takes.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
    std::vector<char*> out(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), out.begin(), [](const std::string& s) { return const_cast<char*>(s.c_str()); });
    return out;
}

Ending endingOf(int status) {
    if (WIFSIGNALED(status)) return {.killed = true, .status = WTERMSIG(status)};
    return {.killed = false, .status = WEXITSTATUS(status)};
}

}  // namespace

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd,
                  const std::string& outPath, const std::string& errPath, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing of the soak's own (service sockets, other children's pipes) leaks in.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto args = cStrings(argv);
    auto envp = cStrings(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
}

Child::~Child() {
    if (started() && !ended_) wait(std::chrono::milliseconds(0));
}

std::optional<Ending> Child::poll() {
    if (ended_ || !started()) return ended_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = endingOf(status);
    return ended_;
}

void Child::kill() {
    if (started() && !poll()) ::kill(pid_, SIGKILL);
}

Ending Child::wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!poll()) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            ended_ = endingOf(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return *ended_;
}

int openCount(pid_t pid, const std::string& path) {
    std::error_code ec;
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError) == path) ++n;
    }
    return n;
}

MCPProcess::MCPProcess(const std::string& binary, const std::vector<std::string>& env, const std::string& errPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    bool started = child_.start({binary, "mcp"}, env, in[0], "", errPath, out[1]);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (!started) {
        eof_ = true;  // no answer will come
        return;
    }
    reader_ = std::thread([this] { readLines(); });
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
         R"("clientInfo":{"name":"soak","version":"1"}}})");
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return eof_ || answers_.count(0); });
    ready_ = answers_.count(0) > 0;
    lock.unlock();
    if (ready_) send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

MCPProcess::~MCPProcess() {
    close(std::chrono::seconds(10));
    if (reader_.joinable()) reader_.join();
    if (fromChild_ >= 0) ::close(fromChild_);
}

void MCPProcess::send(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (toChild_ >= 0 && done < data.size()) {
        ssize_t n = ::write(toChild_, data.data() + done, data.size() - done);
        if (n <= 0) return;  // the server is gone; its calls go unanswered
        done += static_cast<size_t>(n);
    }
}

void MCPProcess::readLines() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
            auto v = json::parse(buf.substr(0, nl));
            if (!v || !v->is_object() || !v->contains("id") || !(*v)["id"].is_number_integer()) continue;
            int id = (*v)["id"].get<int>();
            std::lock_guard lock(mu_);
            answers_[id] = std::move(*v);
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
}

int MCPProcess::call(const std::string& tool, const json::Value& arguments) {
    int id;
    {
        std::lock_guard lock(mu_);
        id = nextID_++;
    }
    send(json::compact({{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}));
    return id;
}

std::optional<json::Value> MCPProcess::answer(int id) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

bool MCPProcess::gone() {
    std::lock_guard lock(mu_);
    return eof_;
}

void MCPProcess::kill() { child_.kill(); }

Ending MCPProcess::close(std::chrono::milliseconds limit) {
    if (toChild_ >= 0) {
        ::close(toChild_);
        toChild_ = -1;
    }
    if (!child_.started()) return {.killed = false, .status = 127};
    return child_.wait(limit);
}

}  // namespace soak
