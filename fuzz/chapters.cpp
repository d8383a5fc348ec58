// Chapters from outside: the --add text and the contents of a --set file.
#include "fuzz_support.hpp"
#include "textfmt.hpp"
#include "videos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzzText(data, size);
    if (auto c = parseChapter(text)) {
        fuzzCheck(!c->Title.empty() && trimSpace(c->Title) == c->Title, "a chapter title is trimmed and not empty");
        (void)formatTimestamp(c->Timestamp);
    }
    if (auto t = parseTimestamp(text)) (void)formatTimestamp(*t);
    if (auto file = decodeChaptersFile(text); file && *file) {
        for (const auto& c : **file) (void)formatTimestamp(c.Timestamp);
    }
    return 0;
}
