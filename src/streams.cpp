#include "streams.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform.hpp"

void FdWriter::write(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd_, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    error_ = 0;
}

std::string FdWriter::failure() const { return error_ ? platform::errnoText(error_) : ""; }
std::string FdReader::failure() const { return error_ ? platform::errnoText(error_) : ""; }

void StringWriter::write(std::string_view s) {
    std::lock_guard lock(mu_);
    buf_.append(s);
}

std::string StringWriter::str() const {
    std::lock_guard lock(mu_);
    return buf_;
}

void StringWriter::clear() {
    std::lock_guard lock(mu_);
    buf_.clear();
}

size_t FdReader::read(char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got < 0 && errno == EINTR) continue;
        error_ = got < 0 ? errno : 0;
        return got < 0 ? 0 : static_cast<size_t>(got);
    }
}

size_t StringReader::read(char* buf, size_t n) {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

namespace {
FdWriter stdoutWriter(1);
FdWriter stderrWriter(2);
FdReader stdinReader(0);
std::atomic<Writer*> currentOut{&stdoutWriter};
std::atomic<Writer*> currentErr{&stderrWriter};
std::atomic<Reader*> currentIn{&stdinReader};
}  // namespace

Writer& outStream() { return *currentOut.load(); }
Writer& errStream() { return *currentErr.load(); }
Reader& inStream() { return *currentIn.load(); }
void setOutStream(Writer* w) { currentOut.store(w ? w : &stdoutWriter); }
void setErrStream(Writer* w) { currentErr.store(w ? w : &stderrWriter); }
void setInStream(Reader* r) { currentIn.store(r ? r : &stdinReader); }
