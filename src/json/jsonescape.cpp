/*
 * Builds JSON string content by alternating two steps: a run of bytes needing no change is copied
 * whole, then the character that ended it is escaped, copied or replaced. Output is appended, so
 * what the buffer already holds stays.
 */
#include "jsonescape.hpp"

#include <cstdint>

#include "textfmt.hpp"
#include "wordscan.hpp"

namespace json {

namespace {

// How many bytes from i on go out as they are. Scans a word at a time.
size_t plainRun(std::string_view s, size_t i) {
    using namespace wordscan;
    size_t start = i;
    // A word with a byte that may need handling ends this loop; the byte loop below then finds the
    // exact spot, and also covers a tail shorter than 8 bytes.
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w = load(s.data() + i);
        if (anyBelow(w, 0x20) | anyHigh(w) | anyEqual(w, '"') | anyEqual(w, '\\') | anyEqual(w, '<') |
            anyEqual(w, '>') | anyEqual(w, '&'))
            break;
    }
    while (i < s.size() && plainByte(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < s.size();) {
        size_t run = plainRun(s, i);
        out.append(s.data() + i, run);
        i += run;
        if (i == s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t start = i;
            // Moves i past the bytes it read, hence no step before continue; a negative result
            // means invalid UTF-8.
            int32_t r = decodeRune(s, i);
            if (r < 0) out += "\\ufffd";
            else if (r == 0x2028 || r == 0x2029) out += r == 0x2028 ? "\\u2028" : "\\u2029";
            else out.append(s.substr(start, i - start));
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:  // the other control bytes, and <, > and &
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
}

void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    appendEscaped(out, s);
    out += '"';
}

}  // namespace json
