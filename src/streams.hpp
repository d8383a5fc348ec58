// The process-wide output, error and input streams. Every command writes through
// these, so tests can swap them and run commands in-process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform.hpp"

class Writer {
public:
    virtual ~Writer() = default;
    virtual void write(std::string_view s) = 0;
    // The OS handle behind the writer, or noHandle when there is none.
    virtual platform::Handle handle() const { return platform::noHandle; }
    // Why the last write failed ("broken pipe"), or empty when it did not.
    virtual std::string failure() const { return {}; }
};

// Writes straight to an OS handle (standard output and error). Any thread may
// write: concurrent MCP calls print their sign-in notices at once.
class FdWriter : public Writer {
public:
    explicit FdWriter(platform::Handle h) : h_(h) {}
    void write(std::string_view s) override;
    platform::Handle handle() const override { return h_; }
    std::string failure() const override;
private:
    platform::Handle h_;
    mutable std::mutex mu_;
    std::string failure_;  // guarded by mu_
};

// Collects everything written; safe to share between threads.
class StringWriter : public Writer {
public:
    void write(std::string_view s) override;
    std::string str() const;
    void clear();
private:
    mutable std::mutex mu_;
    std::string buf_;
};

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to n bytes; 0 means end of input (or a read error).
    virtual size_t read(char* buf, size_t n) = 0;
    virtual platform::Handle handle() const { return platform::noHandle; }
    // Why the last read failed, or empty when it did not (0 then meant end of input).
    virtual std::string failure() const { return {}; }
};

class FdReader : public Reader {
public:
    explicit FdReader(platform::Handle h) : h_(h) {}
    size_t read(char* buf, size_t n) override;
    platform::Handle handle() const override { return h_; }
    std::string failure() const override { return failure_; }
private:
    platform::Handle h_;
    std::string failure_;
};

// Serves a fixed text, for tests.
class StringReader : public Reader {
public:
    explicit StringReader(std::string s) : data_(std::move(s)) {}
    size_t read(char* buf, size_t n) override;
private:
    std::string data_;
    size_t pos_ = 0;
};

Writer& outStream();
Writer& errStream();
Reader& inStream();
void setOutStream(Writer* w);  // nullptr restores standard output
void setErrStream(Writer* w);  // nullptr restores standard error
void setInStream(Reader* r);   // nullptr restores standard input

template <class... Args>
void printOut(fmt::format_string<Args...> f, Args&&... args) {
    outStream().write(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void printErr(fmt::format_string<Args...> f, Args&&... args) {
    errStream().write(fmt::format(f, std::forward<Args>(args)...));
}
