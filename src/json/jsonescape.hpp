// JSON strings as the program writes them: "<", ">", "&", U+2028 and U+2029 escaped
// besides what JSON itself asks, invalid UTF-8 as U+FFFD. Shared by the tree writer
// and the record writer, which must give the same text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// s as a JSON string, escaped as write escapes it, appended to out.
void appendQuoted(std::string& out, std::string_view s);
// The same without the quotes; s must not end inside a character.
void appendEscaped(std::string& out, std::string_view s);
// Where s may be cut at or before at (at most its size) without splitting a character.
inline size_t characterCut(std::string_view s, size_t at) {
    if (at >= s.size()) return s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

// A byte that goes out as it is: not escaped, and not part of a multi-byte character.
constexpr bool plainByte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
constexpr bool plainText(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return plainByte(static_cast<unsigned char>(c)); });
}

}  // namespace json
