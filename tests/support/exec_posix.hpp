// POSIX only: what a forked child execs with, made before the fork. A child of a
// process with other threads may only do async-signal-safe work until it execs:
// another thread may have held the allocator's lock (or the environment's) at the
// fork, and the child would wait on it for ever.
#pragma once

#include <string>
#include <vector>

// A null-terminated array of C strings that owns them, as execve takes argv and envp.
class ExecStrings {
public:
    explicit ExecStrings(std::vector<std::string> strings);
    ExecStrings(const ExecStrings&) = delete;
    ExecStrings& operator=(const ExecStrings&) = delete;
    char* const* get() const { return pointers_.data(); }
private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// This process's environment with overrides applied, as putenv takes them:
// "NAME=value" sets NAME, a bare "NAME" removes it.
ExecStrings environWith(const std::vector<std::string>& overrides);
