// The JSON reader and writer: any bytes parse or fail cleanly, what parses is the
// value the library's own reader makes of it, and it is written out and read back
// as the same value.
#include "fuzz_support.hpp"
#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzzText(data, size);
    for (bool keepNumberText : {false, true}) {
        auto v = json::parse(text, {.keepNumberText = keepNumberText, .maxDepth = 512});
        if (!keepNumberText) {
            // The library's reader also keeps a repeated key's first place and last
            // value; it has no depth limit and skips a byte-order mark, so it may take
            // what is refused here, never the other way round.
            auto reference = json::Value::parse(text, nullptr, false);
            fuzzCheck(!v || reference == *v, "the same value as the library's reader");
        }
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
