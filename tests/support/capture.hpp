// Runs commands in-process with the output and error streams captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.hpp"
#include "streams.hpp"

struct RunResult {
    int status = 0;
    std::string out;
    std::string err;
};

// Swaps the process-wide streams for the lifetime of the object.
class CapturedStreams {
public:
    explicit CapturedStreams(std::string input = "");
    ~CapturedStreams();
    StringWriter out, err;
    StringReader in;
};

// Runs one command line (without the program name) in-process, in ctx or a
// background context.
RunResult runCommand(const Context& ctx, const std::vector<std::string>& args, std::string input = "");
RunResult runCommand(const std::vector<std::string>& args, std::string input = "");

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// A fresh temporary directory, removed with everything in it afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

// Runs the built reelbox binary with args; stdin is empty.
RunResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Caps on a run of the binary (0: none), the way `ulimit` sets them.
struct ChildCaps {
    uint64_t stackBytes = 0;  // the main thread's stack (and the default for new threads)
    uint64_t dataBytes = 0;   // heap and other private memory
    uint64_t addressBytes = 0;  // all of the address space, as `ulimit -v`
};
// Whether runCapped works here. Not on Windows: a program's stack size is fixed in
// its header, and Wine enforces no memory cap on a process. Nor under the address
// sanitizer, which needs far more room than such caps leave.
extern const bool childCapsWork;
// A build with the address sanitizer, whose runtime needs memory and descriptors
// of its own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitizerBuild = true;
#else
inline constexpr bool sanitizerBuild = false;
#endif
// Runs the built binary with args, input on its standard input, under caps; a run
// ended by a signal has status -1. With holdInputUntil, the input stays open after
// it until the output holds that text (or 60 seconds have passed): an MCP server
// cancels the calls still running when its input ends.
RunResult runCapped(const std::vector<std::string>& args, const std::string& input, ChildCaps caps,
                    const std::string& holdInputUntil = "");
