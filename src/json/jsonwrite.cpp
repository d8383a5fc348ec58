#include "jsonwrite.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "wordscan.hpp"

namespace json {

namespace {

// The first line break from p on, or end. Lines are short: a word at a time beats
// memchr's start-up.
const char* nextBreak(const char* p, const char* end) {
    for (; end - p >= 8; p += 8)
        if (uint64_t found = wordscan::anyEqual(wordscan::load(p), '\n')) return p + std::countr_zero(found) / 8;
    return std::find(p, end, '\n');
}

}  // namespace

void IndentUnfolder::feed(std::string_view marked) {
    const char* p = marked.data();
    const char* end = p + marked.size();
    if (p < end && std::exchange(depthNext_, false)) widen(*p++);
    while (p < end) {
        const char* line = nextBreak(p, end);
        if (line == end) {
            out_.append(p, static_cast<size_t>(end - p));
            break;
        }
        out_.append(p, static_cast<size_t>(line + 1 - p));
        p = line + 1;
        if (p == end) {
            depthNext_ = true;
            break;
        }
        widen(*p++);
    }
    if (out_.size() >= 64 * 1024) {
        sink_(out_);
        out_.clear();
    }
}

void IndentUnfolder::widen(char depth) { out_.append(static_cast<unsigned char>(depth) * size_t(indent_), ' '); }

void IndentUnfolder::finish() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
}

}  // namespace json
