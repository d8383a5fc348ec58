// The streaming decoder against the whole-text one: for any answer, fed in pieces
// whose sizes come from the input's first byte, and with the coroutine taking over
// after as many bytes as its top bits say (from the first byte on, so that short
// inputs run in it too), both give the same record, or both fail (with the same
// words for a value of the wrong type).
#include <array>
#include <string>
#include <vector>

#include "client.hpp"
#include "fuzz_support.hpp"
#include "jsonstream.hpp"

namespace {

struct Feeding {
    size_t piece;
    size_t block;
};

// Feeds body as given; once the decoder wants no more, what is left is not fed.
template <class D>
auto feed(D& decoder, std::string_view body, Feeding how) {
    for (size_t at = 0; at < body.size() && decoder.feed(body.substr(at, how.piece)); at += how.piece) {}
    return decoder.finish();
}

template <class T>
void compare(std::string_view body, Feeding how) {
    auto whole = json::parseAs<T>(body, {.ignoreTrailing = true});
    json::StreamDecoder<T> decoder({}, how.block);
    auto streamed = feed(decoder, body, how);
    fuzzCheck(whole.has_value() == streamed.has_value(), "both decoders accept the same answers");
    if (whole) {
        fuzzCheck(json::compact(json::encode(*whole)) == json::compact(json::encode(*streamed)), "the same record");
    } else if (whole.error().message.starts_with("json: ")) {
        fuzzCheck(whole.error().message == streamed.error().message, "the same type error");
    }
}

// Videos handed on one by one: the whole list's videos, its null, its errors.
void compareEach(std::string_view body, Feeding how) {
    auto whole = json::parseAs<VideoList>(body, {.ignoreTrailing = true});
    std::vector<Video> visited;
    json::StreamDecoder<json::EachOf<Video>> decoder({.visit = [&](const Video& v) { visited.push_back(v); }}, how.block);
    auto streamed = feed(decoder, body, how);
    fuzzCheck(whole.has_value() == streamed.has_value(), "lists visited and decoded whole fail alike");
    if (whole) {
        fuzzCheck(streamed->listed == whole->has_value(), "null told apart from a list");
        fuzzCheck(json::compact(json::encode(visited)) == json::compact(json::encode(whole->value_or(std::vector<Video>{}))),
                  "the same videos in order");
    } else if (whole.error().message.starts_with("json: ")) {
        fuzzCheck(whole.error().message == streamed.error().message, "the same type error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<size_t, 4> blocks = {json::StreamParser::defaultBlockSize, 1, 7, 256};
    Feeding how{.piece = 1 + data[0] % 64u, .block = blocks[data[0] >> 6]};
    std::string_view body = fuzzText(data + 1, size - 1);
    compare<Video>(body, how);
    compare<VideoList>(body, how);
    compareEach(body, how);
    compare<UploadSession>(body, how);
    compare<UploadStatus>(body, how);
    compare<TokenInfo>(body, how);
    compare<TokenList>(body, how);
    return 0;
}
