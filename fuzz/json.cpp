// The JSON reader and writer: any bytes parse or fail cleanly, and what parses is
// written out and read back as the same value.
#include "fuzz_support.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzzText(data, size);
    for (bool keepNumberText : {false, true}) {
        auto v = json::parse(text, {.keepNumberText = keepNumberText, .maxDepth = 512});
        if (!v) continue;
        for (json::WriteOptions w : {json::WriteOptions{}, json::WriteOptions{.indent = 2, .sortKeys = true}}) {
            std::string out = json::write(*v, w);
            auto again = json::parse(out, {.keepNumberText = keepNumberText, .maxDepth = 512});
            fuzzCheck(again.has_value(), "written JSON reads back");
            std::string rewritten = json::write(*again, w);
            if (rewritten != out) {
                // A negative zero is written "-0", which reads back as the integer 0 (as
                // in any reader that keeps integers); past that first round the text
                // must not change.
                auto third = json::parse(rewritten, {.keepNumberText = keepNumberText, .maxDepth = 512});
                fuzzCheck(third.has_value() && json::write(*third, w) == rewritten, "writing is stable");
                fuzzCheck(out.find("-0") != std::string::npos, "only a negative zero changes on reading back");
            }
        }
    }
    (void)json::parse(text, {.ignoreTrailing = true});
    return 0;
}
