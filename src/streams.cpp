/*
 * Implements the streams that commands read and write, over OS handles or in memory, and holds the
 * three current ones in atomic pointers. The setters swap a pointer without taking ownership, so a
 * replacement must outlive its use. Null puts the standard stream back, which keeps the getters'
 * dereference valid.
 */
#include "streams.hpp"

#include <atomic>
#include <cstring>

void FdWriter::write(std::string_view s) {
    auto written = platform::writeAll(h_, s);
    // The write runs before the lock is taken, so a slow one does not hold up failure(). A success
    // clears the earlier message.
    std::lock_guard lock(mu_);
    failure_ = written ? "" : written.error().message;
}

std::string FdWriter::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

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
    auto got = platform::readSome(h_, buf, n);
    failure_ = got ? "" : got.error().message;
    return got.value_or(0);
}

size_t StringReader::read(char* buf, size_t n) {
    // Once the text is used up k is 0, which callers take as end of input.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

namespace {
FdWriter stdoutWriter(platform::standardHandle(1));
FdWriter stderrWriter(platform::standardHandle(2));
FdReader stdinReader(platform::standardHandle(0));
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
