#include "jsonstream.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "coroutine.hpp"
#include "textfmt.hpp"
#include "wordscan.hpp"

namespace json {

namespace stream {

Slot* Router::next() {
    if (stack_.empty()) return &root_;
    Frame* top = stack_.back();
    return top->object ? std::exchange(keyed_, nullptr) : top->element();
}

void Router::report(Error e) {
    if (!stack_.empty()) stack_.back()->failed(std::move(e));
    else if (!error_) error_ = std::move(e);
}

void Router::scalar(const Scalar& s) {
    if (skipping_) return;
    Slot* slot = next();
    if (!slot) return;
    if (auto e = slot->scalar(s)) report(std::move(*e));
    elementDone();
}

void Router::startContainer(bool object) {
    if (skipping_) {
        ++skipping_;
        return;
    }
    Slot* slot = next();
    Frame* frame = slot ? slot->open(object) : nullptr;
    if (!frame) {
        if (slot) report(*slot->wrongContainer(object));
        skipping_ = 1;
        return;
    }
    stack_.push_back(frame);
}

void Router::key(std::string_view k) {
    if (!skipping_) keyed_ = stack_.back()->key(k);
}

void Router::endContainer() {
    if (skipping_) {
        --skipping_;
        return;
    }
    Frame* frame = stack_.back();
    stack_.pop_back();
    if (auto e = frame->close()) report(std::move(*e));
    elementDone();
}

void Router::elementDone() {
    if (!stack_.empty() && !stack_.back()->object) stack_.back()->elementDone();
}

}  // namespace stream

namespace {

// RapidJSON's recursive parser, the faster one: the Adapter stops it at the nesting
// limit, where it has used some 56 KiB of the coroutine's 256 KiB stack on Linux,
// and some 120 KiB of a fiber's on Windows, whose calls take more room (measured at
// the limit in both builds).
constexpr unsigned parseFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

// RapidJSON's stack writes to whatever its allocator returns: a failed allocation
// is thrown here rather than handed back as a null pointer.
class CheckedAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) { return size ? checked(std::malloc(size)) : nullptr; }
    void* Realloc(void* p, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(p);
            return nullptr;
        }
        return checked(std::realloc(p, newSize));
    }
    static void Free(void* p) { std::free(p); }

private:
    static void* checked(void* p) {
        if (!p) throw std::bad_alloc();
        return p;
    }
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator>;

// Hands RapidJSON's events on, bounding the nesting as json::parse does and refusing
// what that reader refuses and RapidJSON takes: a low surrogate escape on its own.
class Adapter {
public:
    Adapter(ParseEvents& events, size_t maxDepth) : events_(events), maxDepth_(maxDepth) {}

    bool Null() { return scalar({}); }
    bool Bool(bool b) { return scalar({.kind = Scalar::Kind::Bool, .boolean = b}); }
    // Numbers come as text (RawNumber); RapidJSON's reader still asks for these.
    bool Int(int) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint(unsigned) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    // A number (its text ends in a NUL) is read as the whole-text reader reads it: an
    // integer that fits in 64 bits stays one, anything else is the nearest double,
    // and one beyond a double's range is refused.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const char* end = s + n;
        if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
            int64_t i = 0;
            uint64_t u = 0;
            if (*s == '-' && std::from_chars(s, end, i).ec == std::errc{})
                return scalar({.kind = Scalar::Kind::Int, .integer = i});
            if (*s != '-' && std::from_chars(s, end, u).ec == std::errc{})
                return scalar({.kind = Scalar::Kind::Uint, .unsignedInteger = u});
        }
        double d = std::strtod(s, nullptr);
        if (!std::isfinite(d)) {
            refusal = "number too big to be stored in double";
            return false;
        }
        return scalar({.kind = Scalar::Kind::Double, .number = d});
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (!validString(s, n)) return false;
        return scalar({.kind = Scalar::Kind::String, .text = std::string_view(s, n)});
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (!validString(s, n)) return false;
        events_.key(std::string_view(s, n));
        return true;
    }
    bool StartObject() { return open(true); }
    bool StartArray() { return open(false); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    std::string refusal;  // why the parse was stopped here

private:
    bool scalar(const Scalar& s) {
        events_.scalar(s);
        return true;
    }
    bool open(bool object) {
        if (depth_ >= maxDepth_) {
            refusal = fmt::format("exceeded max depth of {}", maxDepth_);
            return false;
        }
        ++depth_;
        events_.startContainer(object);
        return true;
    }
    bool close() {
        --depth_;
        events_.endContainer();
        return true;
    }
    // Strings are checked here rather than by RapidJSON byte by byte: mostly ASCII,
    // they are passed over eight bytes at a time. A surrogate may also have come
    // from an escape, which RapidJSON lets through on its own.
    bool validString(const char* s, size_t n) {
        std::string_view text(s, n);
        for (size_t i = 0; i < n;) {
            if (i + 8 <= n && !wordscan::anyHigh(wordscan::load(s + i))) {
                i += 8;
                continue;
            }
            if (static_cast<unsigned char>(s[i]) < 0x80) {
                ++i;
                continue;
            }
            size_t at = i;
            if (decodeRune(text, i) >= 0) continue;
            bool surrogate = static_cast<unsigned char>(s[at]) == 0xED && at + 1 < n &&
                             static_cast<unsigned char>(s[at + 1]) >= 0xA0;
            refusal = surrogate ? "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"
                                : "invalid encoding in string";
            return false;
        }
        return true;
    }
    ParseEvents& events_;
    size_t maxDepth_;
    size_t depth_ = 0;
};

// How many bytes from p on a JSON string holds as they are: up to the first quote,
// backslash or control byte, or end. Scans a word at a time.
size_t plainStringRun(const char* p, const char* end) {
    using namespace wordscan;
    const char* start = p;
    for (; end - p >= 8; p += 8) {
        uint64_t w = load(p);
        if (anyBelow(w, 0x20) | anyEqual(w, '"') | anyEqual(w, '\\')) break;
    }
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return static_cast<size_t>(p - start);
}

// Where the reader's blocks come from.
class BlockSource {
public:
    // The next block, or false at the end of the input.
    virtual bool take(std::string& into) = 0;
    size_t endOffset = std::string::npos;  // where the reader met the end of the input

protected:
    ~BlockSource() = default;
};

// RapidJSON's input stream over the blocks; '\0' at the end of the input.
class Input {
public:
    using Ch = char;
    explicit Input(BlockSource& source) : source_(source) {}
    Ch Peek() {
        if (cur_ == end_ && !refill()) return '\0';
        return *cur_;
    }
    Ch Take() {
        Ch c = Peek();
        if (cur_ != end_) ++cur_;
        return c;
    }
    size_t Tell() const { return base_ + static_cast<size_t>(cur_ - block_.data()); }
    // The bytes from here that a string holds as they are: up to the next quote,
    // backslash or control byte, or the end of this block.
    std::string_view plainRun() const { return {cur_, plainStringRun(cur_, end_)}; }
    void skip(size_t n) { cur_ += n; }
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    bool refill() {
        base_ += block_.size();
        block_.clear();
        cur_ = end_ = block_.data();
        if (!source_.take(block_)) {
            source_.endOffset = base_;
            return false;
        }
        cur_ = block_.data();
        end_ = cur_ + block_.size();
        return true;
    }
    BlockSource& source_;
    std::string block_;
    const char* cur_ = block_.data();
    const char* end_ = cur_;
    size_t base_ = 0;
};

// Tells where the first JSON value of a text fed in pieces ends, without parsing
// it: brackets and strings are followed, nothing else is checked. A value that
// does not start as JSON ends at once, so that the parser reports it.
class ValueEnd {
public:
    // Whether the value ended within bytes, all bytes before them having been seen.
    bool seen(std::string_view bytes) {
        const char* p = bytes.data();
        const char* end = p + bytes.size();
        while (p < end && !ended_) {
            if (inString_) {
                p = stringPart(p, end);
                continue;
            }
            char c = *p++;
            if (literal_) {
                ended_ = !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '-';
                continue;
            }
            switch (c) {
                case ' ': case '\t': case '\n': case '\r': break;
                case '"': inString_ = true; break;
                case '[': case '{': ++depth_; break;
                case ']': case '}': ended_ = --depth_ <= 0; break;
                default:
                    if (depth_ > 0) break;
                    literal_ = std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                    ended_ = !literal_;
            }
        }
        return ended_;
    }

private:
    // Inside a string: past its plain bytes, an escape or its closing quote.
    const char* stringPart(const char* p, const char* end) {
        if (escaped_) {
            escaped_ = false;
            return p + 1;
        }
        p += plainStringRun(p, end);
        if (p == end) return p;
        if (*p == '\\') escaped_ = true;
        else if (*p == '"') {
            inString_ = false;
            ended_ = depth_ == 0;
        }
        return p + 1;
    }

    int depth_ = 0;
    bool inString_ = false, escaped_ = false;
    bool literal_ = false;  // a number, true, false or null at the top
    bool ended_ = false;
};

}  // namespace

// A long input is parsed in a coroutine while it arrives: the reader pulls blocks,
// and when none is there it yields to the feeder until the next one comes. A short
// one is parsed once its value has ended, or the input has.
struct StreamParser::Impl final : BlockSource {
    Impl(ParseEvents& events, size_t block) : adapter(events, ParseOptions{}.maxDepth), blockSize(block) {}

    Adapter adapter;
    Reader reader;
    size_t blockSize;
    std::string pending;  // fed, not yet read
    bool ended = false;   // no more input comes
    std::optional<Status> outcome;
    ValueEnd valueEnd;    // of what came before the coroutine started
    std::unique_ptr<Coroutine> co;

    bool take(std::string& into) override {
        while (pending.empty() && !ended) co->yield();
        if (pending.empty()) return false;
        into.swap(pending);
        pending.clear();
        return true;
    }

    void parse();

    Error parseError(const rapidjson::ParseResult& r) const {
        if (r.Code() == rapidjson::kParseErrorTermination && !adapter.refusal.empty())
            return errorf("parse error at byte {}: {}", r.Offset(), adapter.refusal);
        if (r.Offset() >= endOffset) return errorf("parse error at byte {}: unexpected end of input", r.Offset());
        std::string what = rapidjson::GetParseError_En(r.Code());
        if (!what.empty()) what[0] = asciiLower(what[0]);
        if (what.ends_with('.')) what.pop_back();
        return errorf("parse error at byte {}: {}", r.Offset(), what);
    }

    void arrive(std::string_view bytes) {
        pending.append(bytes);
        if (!co) {
            if (valueEnd.seen(bytes)) return end();
            if (pending.size() < blockSize) return;
            co = std::make_unique<Coroutine>([this] { parse(); });
        }
        co->resume();
    }

    // The input has ended, or what is there is all that is wanted: the reader finishes.
    void end() {
        ended = true;
        if (!co) {
            if (!outcome) parse();
            return;
        }
        while (!co->done()) co->resume();
    }

    // An exception from the events' receivers (out of memory, mostly) ends the parse
    // with its error; it never reaches the feeder, which may be a transport's callback.
    template <class F>
    void guarded(F&& step) {
        try {
            step();
        } catch (...) {
            if (!outcome) outcome = fail(caughtError(std::current_exception()));
        }
    }
};

}  // namespace json

// RapidJSON copies a string byte by byte from a stream of its own kind, and asks
// this hook first for what it may copy at once (its own strings have such hooks);
// from ours the plain run up to the next quote, backslash or control byte goes in
// one copy. Its bytes are checked as UTF-8 when the string is handed on.
template <>
template <>
inline void json::Reader::ScanCopyUnescapedString(json::Input& is, StackStream<char>& os) {
    std::string_view run = is.plainRun();
    if (run.empty()) return;
    std::memcpy(os.Push(static_cast<rapidjson::SizeType>(run.size())), run.data(), run.size());
    is.skip(run.size());
}

// A number's text as the grammar has it, however many digits or however large an
// exponent: what it stands for is the Adapter's to judge, as the whole-text reader
// judges it. (RapidJSON's own reading refuses 0e400 or 1 and 400 zeros on their
// digits alone.) Offsets of the errors are those RapidJSON gives.
template <>
template <>
void json::Reader::ParseNumber<json::parseFlags, json::Input, json::Adapter>(json::Input& is, json::Adapter& handler) {
    const size_t start = is.Tell();
    StackStream<char> text(stack_);
    auto digits = [&] {
        bool any = false;
        for (; is.Peek() >= '0' && is.Peek() <= '9'; any = true) text.Put(is.Take());
        return any;
    };
    if (is.Peek() == '-') text.Put(is.Take());
    if (is.Peek() == '0') text.Put(is.Take());
    else if (!digits()) RAPIDJSON_PARSE_ERROR(kParseErrorValueInvalid, is.Tell());
    if (is.Peek() == '.') {
        text.Put(is.Take());
        if (!digits()) RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissFraction, is.Tell());
    }
    if (is.Peek() == 'e' || is.Peek() == 'E') {
        text.Put(is.Take());
        if (is.Peek() == '+' || is.Peek() == '-') text.Put(is.Take());
        if (!digits()) RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissExponent, is.Tell());
    }
    text.Put('\0');
    auto length = static_cast<rapidjson::SizeType>(text.Length() - 1);
    if (!handler.RawNumber(text.Pop(), length, true)) RAPIDJSON_PARSE_ERROR(kParseErrorTermination, start);
}

namespace json {

void StreamParser::Impl::parse() {
    Input in(*this);
    rapidjson::ParseResult r = reader.Parse<parseFlags>(in, adapter);
    if (!outcome) outcome = r ? Status{} : fail(parseError(r));
}

StreamParser::StreamParser(ParseEvents& events, size_t blockSize) : impl_(std::make_unique<Impl>(events, blockSize)) {}

StreamParser::~StreamParser() {
    impl_->guarded([&] { impl_->end(); });
}

bool StreamParser::feed(std::string_view bytes) {
    Impl& m = *impl_;
    if (!m.outcome) m.guarded([&] { m.arrive(bytes); });
    return !m.outcome;  // once the value is read, the rest is not wanted
}

Status StreamParser::finish() {
    impl_->guarded([&] { impl_->end(); });
    return *impl_->outcome;
}

}  // namespace json
