// %q quoting: the quoted form holds no raw control characters, and unquoting it
// with Go's rules gives back the input byte for byte.
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "textfmt.hpp"

namespace {

std::optional<uint32_t> hexValue(std::string_view s, size_t& i, int digits) {
    if (i + digits > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
        char c = s[i++];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + uint32_t(d);
    }
    return v;
}

// A strict reader of double-quoted text with backslash escapes.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    std::string_view s = q.substr(1, q.size() - 2);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        char c = s[i++];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) return std::nullopt;
        char e = s[i++];
        std::optional<uint32_t> v;
        switch (e) {
            case 'a': out += '\a'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'v': out += '\v'; continue;
            case '\\': out += '\\'; continue;
            case '"': out += '"'; continue;
            case 'x':
                if (!(v = hexValue(s, i, 2))) return std::nullopt;
                out += static_cast<char>(*v);
                continue;
            case 'u':
            case 'U':
                if (!(v = hexValue(s, i, e == 'u' ? 4 : 8)) || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
                appendRune(out, int32_t(*v));
                continue;
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzzText(data, size);
    std::string q = quote(text);
    for (unsigned char c : q) fuzzCheck(c >= 0x20 && c != 0x7F, "no raw control character in quoted text");
    auto back = unquote(q);
    fuzzCheck(back.has_value(), "quoted text unquotes");
    fuzzCheck(*back == text, "unquoting gives the input back");

    std::string shown = quoteIfUnprintable(text);
    fuzzCheck(shown == text || shown == q, "shown as it is or quoted");
    fuzzCheck(runeCount(text) <= text.size(), "no more runes than bytes");
    return 0;
}
