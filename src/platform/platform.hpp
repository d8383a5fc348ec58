// Everything that differs between operating systems, behind one small interface.
// platform_posix.cpp and platform_win.cpp implement it; platform.cpp holds the common part.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace platform {

// An open file, pipe or console as the system knows it: a file descriptor on POSIX,
// a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle noHandle = -1;
Handle standardHandle(int n);  // 0 input, 1 output, 2 error

// Terminal test: the console-mode query on a handle. A file, pipe or the null
// device is no terminal, even where the system calls it a character device.
bool isTerminal(Handle h);

// Unbuffered I/O on a handle. Errors carry the system's reason alone ("broken pipe").
// Text written to a console shows as UTF-8 whatever the console's code page.
Status writeAll(Handle h, std::string_view s);
Result<size_t> readSome(Handle h, char* buf, size_t n);  // 0 at end of input only

// Process start-up: the command line as UTF-8 (without the program name) and the
// settings every run needs.
std::vector<std::string> commandLineArgs(int argc, char** argv);
void initProcess();

// Environment and home.
std::string getEnv(const char* name);  // empty when unset
std::optional<std::string> homeDir();

// Paths, with the system's separator: a backslash on Windows, which also accepts
// "/" and knows drive letters and UNC volumes.
extern const char pathSeparator;
bool isPathSeparator(char c);
size_t volumeNameLength(std::string_view p);  // "C:" or the UNC server and share; 0 elsewhere
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);  // joined, then cleaned
Result<std::string> absPath(std::string_view p);                // against the working directory
std::string baseName(std::string_view p);                       // last element
std::string dirName(std::string_view p);

// Keeps other sockets, of this or another process, from binding the same address
// and port as this listening socket.
void claimPortExclusively(int64_t nativeSocket);
// Sockets that no child process inherits: made close-on-exec (not inheritable on
// Windows) as they are made, so that a program started meanwhile on another thread
// gets none either. Fails with the system's reason alone.
Result<int64_t> openSocket(int family, int type, int protocol);
// For a socket that the system made without asking (an accepted connection).
void keepFromChildren(int64_t nativeSocket);

// The C library's reason for an error number, starting lower-case like every message.
std::string errnoText(int err);

// Files. Errors read like "open PATH: no such file or directory".
// An error about a missing file carries a NotExist detail.
struct NotExist {};
inline bool isNotExist(const Error& e) { return e.find<NotExist>() != nullptr; }
// An error where the system refused access: missing permission, or a read-only file
// system or medium (EACCES, EPERM, EROFS; ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT).
struct AccessRefused {
    bool readOnlyMedium = false;  // EROFS, ERROR_WRITE_PROTECT: refused to everyone
};
inline bool isAccessRefused(const Error& e) { return e.find<AccessRefused>() != nullptr; }
struct FileInfo {
    int64_t size = 0;
    int64_t modTimeNs = 0;  // since 1970-01-01T00:00:00Z
    bool isDir = false;
    bool isRegular = false;  // a plain file: no directory, pipe, socket or device
};
Result<FileInfo> statFile(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Creates path and missing parents with mode (existing directories are fine).
Status makeDirs(const std::string& path, unsigned mode);
// Replaces path whole so readers never see a torn file: writes a temporary file in
// the same directory, then renames it over the target. A symlink is followed to its
// target. A new file gets mode less the umask. With keepMode, an existing target
// keeps its permission bits, and one that cannot be opened for writing is refused
// with that error ("open PATH: permission denied") and left as it is.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                       bool keepMode = false);
// Rewrites the existing file path in place (writes, cuts off the rest, syncs), for a
// folder that refuses new files. Readers may see it half written.
Status rewriteFileInPlace(const std::string& path, std::string_view data);
Status removeFile(const std::string& path);

// The path that stands for a file wherever a name is derived from it (upload keys).
// POSIX: absPath itself. Windows: the final path of the file (drive substitutions,
// links and short names resolved) in lower case, since names compare without case
// there; absPath in lower case where the system has no final path for it.
Result<std::string> identityPath(const std::string& absPath);

// A file opened for positional reads. Opening a FIFO does not wait for a writer.
class InputFile {
public:
    static Result<InputFile> open(const std::string& path);
    InputFile(InputFile&& o) noexcept;
    InputFile& operator=(InputFile&& o) noexcept;
    ~InputFile();
    // Reads up to n bytes at offset; 0 at end of file.
    Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
    // Size and modification time of the open file as they are now, read from the
    // handle: a change made through any path shows, a replacement of the path does not.
    Result<FileInfo> info() const;
private:
    InputFile(Handle h, std::string path) : h_(h), path_(std::move(path)) {}
    Handle h_ = noHandle;
    std::string path_;
};

// A lock on one byte of a lock file, exclusive or shared with other shared holders.
// Only those who may open the file can ask for it, and the system lets go when the
// holder closes it, however the holder ends. Every lock opens the file anew, so two
// locks in one process, on any threads, conflict as they would in two processes.
// A missing lock file is made owner-only; its folder must exist. Where it cannot be
// opened because its folder or file system refuses writes, the error carries
// AccessRefused; a lock file of another owner, one of ours that refuses writes in a
// folder that takes them, or no file in its place, is refused without it.
class RangeLock {
public:
    enum class Mode { exclusive, shared };
    // The lock when it was free; nullopt while a conflicting lock is held.
    static Result<std::optional<RangeLock>> tryAcquire(const std::string& lockFile, uint64_t offset, Mode mode);
    RangeLock(RangeLock&& o) noexcept;
    RangeLock& operator=(RangeLock&& o) noexcept;
    ~RangeLock();
private:
    RangeLock(Handle file, uint64_t offset) : file_(file), offset_(offset) {}
    void release();
    Handle file_ = noHandle;  // the lock file, opened for this lock alone
    uint64_t offset_ = 0;
};

// Child processes. Programs are found through PATH and started with an argument
// vector, never through a shell. On Windows a batch file found that way runs
// through the system's cmd.exe with its full path (see batchCommandLine).
// Starts argv detached with its standard streams on the null device; never waits.
void spawnDetached(const std::vector<std::string>& argv);
struct Captured {
    std::string out;  // standard output, whole
};
// Runs argv with no standard input and standard error discarded; fails with
// "exec: ...: executable file not found in $PATH" (%PATH% on Windows) or "exit status N".
// Output that is not UTF-8 is read in the OEM code page on Windows. Children that
// the program leaves running may hold its output open (.NET tools leave build
// servers behind): once the program itself has exited, what they write is read for
// capturedAfterExit more at most, then reading stops.
inline constexpr std::chrono::seconds capturedAfterExit{2};
Result<Captured> runCaptured(const std::vector<std::string>& argv);

// Opens url in the default browser, detached; failures are ignored.
void openBrowser(const std::string& url);

// Command lines for the Windows command interpreter, built and tested everywhere.
// Escapes every character cmd treats specially with a "^" before it (outside quotes).
std::string escapeForCmd(std::string_view s);
// cmd at cmdPath running `start` with an empty title and url, AutoRun commands and
// delayed expansion off (/d /v:off). Spaces, quotes and control characters of the
// url are percent-encoded first, so that it stays one unquoted word in which every
// "^" escape holds.
std::string browserCommandLine(std::string_view cmdPath, std::string_view url);
// cmd at cmdPath running the batch file script with args, so that a program the
// script hands %* to reads args back verbatim with the C runtime's rules. Every
// argument but plain words is quoted, and quoting keeps &|<>^() and spaces from cmd
// on both of its passes (the command line and the script's own line), where a
// caret escape holds for one pass only. Quotes, "%" (expanded even inside quotes),
// line breaks and NUL cannot be passed that way and are refused, as is a script
// path holding "%" or a quote.
Result<std::string> batchCommandLine(std::string_view cmdPath, std::string_view script,
                                     const std::vector<std::string>& args);

}  // namespace platform
