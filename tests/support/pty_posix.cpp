#include "support/pty.hpp"

#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

bool PseudoTerminal::available() { return true; }

PseudoTerminal::PseudoTerminal(bool raw) {
    termios mode{};
    cfmakeraw(&mode);
    if (openpty(&master_, &slave_, nullptr, raw ? &mode : nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    writer_.emplace(slave_);
    reader_.emplace(slave_);
}

PseudoTerminal::~PseudoTerminal() {
    close(slave_);
    close(master_);
}

void PseudoTerminal::type(const std::string& text) {
    if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("write to pty failed");
    }
}

std::string PseudoTerminal::read() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}
