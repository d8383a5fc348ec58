#include "support/sys.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

Pipe::Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    readEnd = fds[0];
    writeEnd = fds[1];
}

Pipe::~Pipe() {
    close(static_cast<int>(readEnd));
    close(static_cast<int>(writeEnd));
}

unsigned permissionBits(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

bool modesBindUs() { return geteuid() != 0; }

ScopedUmask::ScopedUmask(unsigned mask) : old_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(old_); }

bool makeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }
const char* const nullDevice = "/dev/null";

std::optional<int> locksHeldOn(const std::string& path) {
    struct stat st{};
    std::ifstream table("/proc/locks");
    if (stat(path.c_str(), &st) != 0 || !table) return std::nullopt;
    // "1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 0": the sixth field names the file.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    int n = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.find("->") != std::string::npos) continue;  // a request still blocked
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 6; ++i) fields >> field;
        n += field == file;
    }
    return n;
}

std::vector<std::string> shellCommand(const std::string& script) { return {"sh", "-c", script}; }

Lingering::Lingering(std::string early, std::string late) : early_(std::move(early)), late_(std::move(late)) {
    char name[] = "/tmp/reelbox-lingering-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    pidFile_ = name;
}

Lingering::~Lingering() {
    std::ifstream in(pidFile_);
    if (pid_t pid = 0; in >> pid && pid > 0) kill(pid, SIGKILL);
    unlink(pidFile_.c_str());
}

std::vector<std::string> Lingering::command() const { return shellCommand(scriptLine()); }

std::string Lingering::scriptLine() const {
    auto say = [](const std::string& text) { return text.empty() ? std::string() : "echo '" + text + "'; "; };
    return say(early_) + "(sleep 0.2; " + say(late_) + "exec sleep 60) & echo $! >'" + pidFile_ + "'";
}

const SystemTexts thisSystem{false, "HOME", "no such file or directory", "no such file or directory", "not a directory",
                             "read {}: is a directory", "$PATH"};

bool underWine() { return false; }
