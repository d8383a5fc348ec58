// Everything that differs between operating systems, behind one small interface.
// This file's POSIX implementation is platform_posix.cpp; a Windows one goes beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace platform {

// Terminal tests.
bool isTerminal(int fd);    // the console-mode query on a handle
bool isCharDevice(int fd);  // the handle's file information says character device

// Environment and home.
std::string getEnv(const char* name);  // empty when unset
std::optional<std::string> homeDir();

// Paths.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);  // joined, then cleaned
Result<std::string> absPath(std::string_view p);                // against the working directory
std::string baseName(std::string_view p);                       // last element
std::string dirName(std::string_view p);

// Keeps other sockets, of this or another process, from binding the same address
// and port as this listening socket.
void claimPortExclusively(int64_t nativeSocket);

// The system's reason for an error number, starting lower-case like every message.
std::string errnoText(int err);

// Files. Errors read like "open PATH: no such file or directory".
// An error about a missing file carries a NotExist detail.
struct NotExist {};
inline bool isNotExist(const Error& e) { return e.find<NotExist>() != nullptr; }
struct FileInfo {
    int64_t size = 0;
    int64_t modTimeNs = 0;  // since 1970-01-01T00:00:00Z
    bool isDir = false;
};
Result<FileInfo> statFile(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Creates path and missing parents with mode (existing directories are fine).
Status makeDirs(const std::string& path, unsigned mode);
// Replaces path whole so readers never see a torn file: writes a temporary file with
// mode in the same directory, then renames it over the target. A symlink is followed
// to its target. With keepMode, an existing target keeps its permission bits.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                       bool keepMode = false);
Status removeFile(const std::string& path);

// A file opened for positional reads.
class InputFile {
public:
    static Result<InputFile> open(const std::string& path);
    InputFile(InputFile&& o) noexcept;
    InputFile& operator=(InputFile&& o) noexcept;
    ~InputFile();
    // Reads up to n bytes at offset; 0 at end of file.
    Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
private:
    InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// An exclusive advisory lock on a file, held until destroyed; blocks until granted.
// The holder may remove the file before letting go: waiters then lock afresh.
class FileLock {
public:
    static Result<FileLock> acquire(const std::string& path);
    FileLock(FileLock&& o) noexcept;
    FileLock& operator=(FileLock&& o) noexcept;
    ~FileLock();
private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Child processes. Programs are found through PATH and started with an argument
// vector, never through a shell.
// Starts argv detached with its standard streams on the null device; never waits.
void spawnDetached(const std::vector<std::string>& argv);
struct Captured {
    std::string out;  // standard output, whole
};
// Runs argv with no standard input and standard error discarded; fails with
// "exec: ...: executable file not found in $PATH" or "exit status N".
Result<Captured> runCaptured(const std::vector<std::string>& argv);

// The default-browser opener for url, as an argument vector for spawnDetached.
std::vector<std::string> browserOpener(const std::string& url);
// Escapes for the Windows command interpreter: every character it treats specially
// gets a "^" before it, so that `cmd /c start "" URL` passes the whole URL on
// (above all the "&" between query parameters). Portable, so it is tested everywhere.
std::string escapeForCmd(std::string_view s);

}  // namespace platform
