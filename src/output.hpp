// Writing results: indented JSON documents on the output stream.
#pragma once

#include "json.hpp"
#include "jsonwrite.hpp"
#include "streams.hpp"

// The document indented by two spaces, then a newline.
inline void printJSON(const json::Value& v) { outStream().write(json::indented(v) + "\n"); }

// A record (or list of them) the same way, written from its fields as the text is made.
template <class T>
void printRecordJSON(const T& v) {
    json::RecordWriter({.indent = 2}, [](std::string_view s) { outStream().write(s); }).write(v, "\n");
}
