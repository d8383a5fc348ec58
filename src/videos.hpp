// Managing videos: list, show, edit, chapters, rm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "args.hpp"
#include "client.hpp"

Status cmdList(const Context& ctx, const Args& args);
Status cmdShow(const Context& ctx, const Args& args);
Status cmdEdit(const Context& ctx, const Args& args);
Status cmdChapters(const Context& ctx, const Args& args);
Status cmdRm(const Context& ctx, const Args& args);

// The labelled block of one video, on the output stream.
void printVideo(const Video& v);
// "M:SS" or "H:MM:SS".
std::string formatTimestamp(int64_t seconds);

// "MM:SS=Title" (first "=" splits; the title is trimmed and must not be empty).
Result<Chapter> parseChapter(std::string_view text);
// "SS", "MM:SS" or "H:MM:SS" in seconds; signed parts, no range limit per part.
Result<int64_t> parseTimestamp(std::string_view text);
// A chapters file: a JSON array of {"timestamp", "title"} objects, or null for no list.
Result<std::optional<std::vector<Chapter>>> decodeChaptersFile(std::string_view content);
