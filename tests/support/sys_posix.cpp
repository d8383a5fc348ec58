#include "support/sys.hpp"

#include <stdexcept>

#include <sys/stat.h>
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

std::vector<std::string> shellCommand(const std::string& script) { return {"sh", "-c", script}; }

const SystemTexts thisSystem{false, "HOME", "no such file or directory", "no such file or directory", "not a directory",
                             "read {}: is a directory", "$PATH"};

bool underWine() { return false; }
