// Writing results: indented JSON documents on the output stream.
#pragma once

#include "json.hpp"
#include "streams.hpp"

// The document indented by two spaces, then a newline.
inline void printJSON(const json::Value& v) { outStream().write(json::indented(v) + "\n"); }
