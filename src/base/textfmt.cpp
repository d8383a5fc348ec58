#include "textfmt.hpp"

#include <algorithm>

#include <fmt/format.h>

int32_t decodeRune(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    int32_t r = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; r = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; r = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; r = c & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    if (i + len > s.size()) { ++i; return -1; }
    for (int k = 1; k < len; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) { ++i; return -1; }
        r = (r << 6) | (cc & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) { ++i; return -1; }
    i += len;
    return r;
}

void appendRune(std::string& out, int32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

namespace {

// Printable as Go's unicode.IsPrint sees it, approximated for the runes that
// matter in practice: controls, format characters, odd spaces, private use.
bool isPrintable(int32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r >= 0x80 && r <= 0xA0) return false;
    if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
    if (r >= 0x2000 && r <= 0x200F) return false;
    if (r >= 0x2028 && r <= 0x202F) return false;
    if (r >= 0x205F && r <= 0x206F) return false;
    if (r == 0x3000 || r == 0xFEFF) return false;
    if (r >= 0xD800 && r <= 0xF8FF) return false;
    if (r >= 0xFFF9 && r <= 0xFFFB) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;
    if (r >= 0xE0000) return false;
    return true;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        int32_t r = decodeRune(s, i);
        if (r < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
            continue;
        }
        switch (r) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
        }
        if (isPrintable(r)) {
            out.append(s.substr(start, i - start));
        } else if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
        } else {
            out += fmt::format("\\U{:08x}", r);
        }
    }
    out += '"';
    return out;
}

std::string quoteIfUnprintable(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (int32_t r = decodeRune(s, i); r < 0 || !isPrintable(r)) return quote(s);
    }
    return std::string(s);
}

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) decodeRune(s, i);
    return n;
}

std::string padRight(std::string_view s, size_t width) {
    std::string out(s);
    size_t n = runeCount(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}
