// Writing results: indented JSON documents on the output stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Output held back until a command has all of it, so that nothing reaches the
// output stream when it fails half-way. Kept in blocks: a long text never moves.
class HeldOutput {
public:
    void append(std::string_view s) {
        if (blocks_.empty() || blocks_.back().size() + s.size() > blockSize) blocks_.emplace_back().reserve(blockSize);
        blocks_.back() += s;
    }
    const std::vector<std::string>& blocks() const { return blocks_; }

private:
    static constexpr size_t blockSize = 64 * 1024;
    std::vector<std::string> blocks_;
};

// The writer held back with marked line breaks: what printHeldJSON prints.
inline json::RecordWriter heldJSONWriter(HeldOutput& held) {
    return json::RecordWriter({.indent = 2}, [&held](std::string_view text) { held.append(text); },
                              json::RecordWriter::Breaks::Marked);
}

// JSON held back by heldJSONWriter, printed indented by two spaces, then a newline.
inline void printHeldJSON(const HeldOutput& held) {
    json::IndentUnfolder layout(2, [](std::string_view text) { outStream().write(text); });
    for (const auto& block : held.blocks()) layout.feed(block);
    layout.finish();
    outStream().write("\n");
}
