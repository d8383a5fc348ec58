// Processes of the built program as the upload soak drives them: command-line runs
// whose output goes to files, and MCP servers spoken to over pipes. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"

namespace soak {

using Clock = std::chrono::steady_clock;

// How a process or a call ended.
struct Ending {
    bool killed = false;  // by a signal (the soak's SIGKILL)
    int status = 0;       // exit status when not killed
};

// A process with its standard streams on files (or stdin on a pipe the caller feeds).
class Child {
public:
    Child() = default;
    ~Child();
    // Starts argv[0] with exactly env; false when it cannot be started. A descriptor
    // of -1 stands for /dev/null (input) or the file at the path (output, error).
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd,
               const std::string& outPath, const std::string& errPath, int stdoutFd = -1);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // The ending once the process is gone; nullopt while it runs. Reaps it.
    std::optional<Ending> poll();
    void kill();  // SIGKILL
    // Waits until it ends, killing it after limit.
    Ending wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<Ending> ended_;
};

// How many descriptors of process pid are open on path (0 when it is gone).
int openCount(pid_t pid, const std::string& path);

// `reelbox mcp` with its input and output on pipes: tool calls go out as lines,
// answers are matched to them by id on a reader thread.
class MCPProcess {
public:
    MCPProcess(const std::string& binary, const std::vector<std::string>& env, const std::string& errPath);
    ~MCPProcess();  // closes the input and waits for a clean exit, killing it if it lingers

    // Whether the handshake was answered.
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    // Sends a tools/call and returns its id.
    int call(const std::string& tool, const json::Value& arguments);
    // The answer to call id once it came; nullopt before. After the process died,
    // a call without an answer never gets one: see gone().
    std::optional<json::Value> answer(int id);
    bool gone();
    void kill();
    // Closes the input and waits for the exit status.
    Ending close(std::chrono::milliseconds limit);

private:
    void readLines();
    void send(const std::string& line);

    int toChild_ = -1;
    int fromChild_ = -1;
    Child child_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, json::Value> answers_;
    bool eof_ = false;
    bool ready_ = false;
    int nextID_ = 1;
};

}  // namespace soak
