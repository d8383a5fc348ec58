// Byte tests on eight bytes at a time, for scanning text that is mostly plain ASCII.
#pragma once

#include <cstdint>
#include <cstring>

namespace wordscan {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

inline uint64_t load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Nonzero when some byte of w is below n (n up to 128). Its lowest set bit is the
// high bit of the first such byte; bytes after that one may be flagged falsely.
constexpr uint64_t anyBelow(uint64_t w, uint64_t n) { return (w - n * ones) & ~w & highs; }

// Nonzero when some byte of w is c.
constexpr uint64_t anyEqual(uint64_t w, char c) { return anyBelow(w ^ (static_cast<unsigned char>(c) * ones), 1); }

// Nonzero when some byte of w is 0x80 or above.
constexpr uint64_t anyHigh(uint64_t w) { return w & highs; }

}  // namespace wordscan
