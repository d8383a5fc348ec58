// The streaming decoder against the whole-text one: for any answer, fed in pieces
// whose sizes come from the input's first byte, both give the same record, or both
// fail (with the same words for a value of the wrong type).
#include <string>
#include <vector>

#include "client.hpp"
#include "fuzz_support.hpp"
#include "jsonstream.hpp"

namespace {

// The one known difference: RapidJSON refuses a number whose digits or exponent
// alone pass a double's range even where the whole number does not (0e400, or 400
// digits then e-300); the whole-text reader takes it (and may then meet a value of
// the wrong type).
template <class A, class B>
bool refusedForRangeAlone(const Result<A>& whole, const Result<B>& streamed) {
    return !streamed && streamed.error().message.ends_with("number too big to be stored in double") &&
           (whole || whole.error().message.starts_with("json: "));
}

template <class T>
void compare(std::string_view body, size_t piece) {
    auto whole = json::parseAs<T>(body, {.ignoreTrailing = true});
    json::StreamDecoder<T> decoder;
    for (size_t at = 0; at < body.size(); at += piece) decoder.feed(body.substr(at, piece));
    auto streamed = decoder.finish();
    if (refusedForRangeAlone(whole, streamed)) return;
    fuzzCheck(whole.has_value() == streamed.has_value(), "both decoders accept the same answers");
    if (whole) {
        fuzzCheck(json::compact(json::encode(*whole)) == json::compact(json::encode(*streamed)), "the same record");
    } else if (whole.error().message.starts_with("json: ")) {
        fuzzCheck(whole.error().message == streamed.error().message, "the same type error");
    }
}

// Videos handed on one by one: the whole list's videos, its null, its errors.
void compareEach(std::string_view body, size_t piece) {
    auto whole = json::parseAs<VideoList>(body, {.ignoreTrailing = true});
    std::vector<Video> visited;
    json::StreamDecoder<json::EachOf<Video>> decoder({.visit = [&](const Video& v) { visited.push_back(v); }});
    for (size_t at = 0; at < body.size(); at += piece) decoder.feed(body.substr(at, piece));
    auto streamed = decoder.finish();
    if (refusedForRangeAlone(whole, streamed)) return;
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
    size_t piece = 1 + data[0] % 64;
    std::string_view body = fuzzText(data + 1, size - 1);
    compare<Video>(body, piece);
    compare<VideoList>(body, piece);
    compareEach(body, piece);
    compare<UploadSession>(body, piece);
    compare<UploadStatus>(body, piece);
    compare<TokenInfo>(body, piece);
    compare<TokenList>(body, piece);
    return 0;
}
