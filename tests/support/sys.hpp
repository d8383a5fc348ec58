// What differs between systems in the tests themselves: pipes, the owner-only
// check, a shell, and the texts each system uses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

// An anonymous pipe, closed at the end of the scope.
struct Pipe {
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    platform::Handle readEnd = platform::noHandle;
    platform::Handle writeEnd = platform::noHandle;
};

// The permission bits of path: its mode's 0777 part on POSIX. Windows has access
// lists instead: an owner-only one (protected, one entry, for the current user)
// reads as 0600, or 0700 for a folder; any other as 0644, or 0755.
unsigned permissionBits(const std::string& path);

// Sets the file-creation mask for the scope (POSIX; nothing on Windows).
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
private:
    unsigned old_ = 0;
};

// Whether a read-only mode keeps this process from writing a file: not for root.
bool modesBindUs();

// Makes a FIFO (named pipe) at path; false where the system has none in its file tree.
bool makeFifo(const std::string& path);
// The null device, as a path the program may be given.
extern const char* const nullDevice;

// How many byte-range locks are held on the file now, by any process: from the
// system's table of locks on Linux; nullopt where the system does not tell.
std::optional<int> locksHeldOn(const std::string& path);

// A command line for the system's shell running script.
std::vector<std::string> shellCommand(const std::string& script);

// What a program does that leaves a child behind holding its output, as .NET tools
// leave build servers running: writes early (unless empty), starts the child and
// ends. The child writes late (unless empty) a moment later and stays for a minute,
// or until this object ends it.
class Lingering {
public:
    Lingering(std::string early, std::string late);
    ~Lingering();
    Lingering(const Lingering&) = delete;
    Lingering& operator=(const Lingering&) = delete;
    // As a command of its own, and as a line of a script for the system's shell (a
    // batch file on Windows).
    std::vector<std::string> command() const;
    std::string scriptLine() const;
private:
    std::string early_, late_;
    std::string pidFile_;  // where the POSIX child's pid goes
};

struct SystemTexts {
    bool windows;
    std::string homeVariable;  // where the home folder comes from
    std::string notFound;      // the reason for a missing file
    std::string pathNotFound;  // the reason for a missing folder on the way
    std::string notADirectory;  // the reason a file cannot hold a folder
    std::string readingAFolder;  // how reading a folder as a file fails, "{}" for its path
    std::string pathVariable;  // as the program-not-found error names it
};
extern const SystemTexts thisSystem;

// Backslashes and quotes escaped, as a quoted hint and a JSON string both write
// them (Windows paths hold backslashes).
inline std::string escapedPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Wine's known gaps are skipped visibly, decided at run time.
bool underWine();

// Wine reads a file's access list back from its Unix mode bits, not as it was set.
#define SKIP_IF_WINE_ACLS() \
    if (underWine()) GTEST_SKIP() << "wine: access lists do not read back as they were set"

// Making symbolic links takes a privilege on Windows, which Wine does not grant.
#define SYMLINK_OR_SKIP(target, link)                                                                   \
    if (std::error_code linkError; std::filesystem::create_symlink(target, link, linkError), linkError) { \
        if (thisSystem.windows) GTEST_SKIP() << "windows: no right to create symbolic links here";        \
        FAIL() << "symlink " << (link) << ": " << linkError.message();                                   \
    }

