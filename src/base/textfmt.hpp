// Text helpers shared by every message: quoting, code-point widths, trimming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A string in double quotes with backslash escapes, as a "%q" verb writes it:
// printable Unicode stays UTF-8, invalid bytes become \xNN, other runes \uNNNN.
std::string quote(std::string_view s);
// s itself when every rune is printable, else quote(s): keeps outside text such as
// ids from smuggling control sequences into a message.
std::string quoteIfUnprintable(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the rune (or -1 for an invalid
// byte) and advances i by the bytes consumed (1 for an invalid byte).
int32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, int32_t r);

// Number of code points; invalid bytes count one each.
size_t runeCount(std::string_view s);
// s followed by spaces up to width code points ("%-*s"); longer text is not cut.
std::string padRight(std::string_view s, size_t width);

// Removes leading and trailing white space.
std::string_view trimSpace(std::string_view s);
bool isSpace(char c);
// s without any trailing "/" (base URLs are stored and joined that way).
std::string_view trimTrailingSlashes(std::string_view s);

// Case folding for protocol text (schemes, header names, keys): ASCII only, whatever
// the locale says.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
