// UTF-8 to UTF-16 and back, for the Windows API's wide-character functions.
//
// The UTF-8 side is WTF-8: Windows names may hold unpaired surrogates, which
// strict UTF-8 cannot carry; they travel as their three-byte forms, so a name
// read from the system comes back to it unchanged. Invalid bytes read as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

namespace platform {

namespace wtf8 {

// The code point of the sequence at s[i] (surrogates included) and its length,
// or length 0 when the bytes there are no well-formed sequence.
inline std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return {b, 1};
    size_t len = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    char32_t cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[len] || cp > 0x10FFFF) return {0, 0};
    return {cp, len};
}

inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    int len = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(lead[len] | (cp >> (6 * (len - 1))));
    for (int k = len - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

inline bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace wtf8

inline std::wstring toWide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto [cp, len] = wtf8::decode(s, i);
        if (len == 0) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        i += len;
        if (cp < 0x10000) {
            out += static_cast<wchar_t>(cp);
        } else {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

inline std::string toUtf8(std::wstring_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t u = static_cast<char16_t>(s[i]);
        if (wtf8::isHighSurrogate(u) && i + 1 < s.size() && wtf8::isLowSurrogate(static_cast<char16_t>(s[i + 1]))) {
            u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char16_t>(s[++i]) - 0xDC00);
        }
        wtf8::append(out, u);
    }
    return out;
}

// Output of a child process as UTF-8: kept when it is valid UTF-8 already, else
// read in codePage (a child without a console of its own writes in the OEM code
// page unless it forces UTF-8).
inline std::string childTextToUtf8(std::string bytes, UINT codePage) {
    int n = static_cast<int>(bytes.size());
    if (n == 0 || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0) > 0) return bytes;
    int wide = ::MultiByteToWideChar(codePage, 0, bytes.data(), n, nullptr, 0);
    std::wstring text(static_cast<size_t>(wide), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), n, text.data(), wide);
    return toUtf8(text);
}

}  // namespace platform
