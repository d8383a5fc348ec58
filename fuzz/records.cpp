// The records read from the service and the identity provider: any answer decodes
// or fails cleanly, a decoded record survives being written and read again, and the
// human-readable forms of a video and an error can be printed.
#include "client.hpp"
#include "fuzz_support.hpp"
#include "oidc.hpp"
#include "streams.hpp"
#include "videos.hpp"

namespace {

// Decodes the answer as the client does, then checks that encoding is a fixed point.
template <class T>
std::optional<T> decodeRoundTrip(std::string_view body) {
    auto rec = json::parseAs<T>(body, {.ignoreTrailing = true});
    if (!rec) return std::nullopt;
    std::string once = json::compact(json::encode(*rec));
    auto again = json::parseAs<T>(once);
    fuzzCheck(again.has_value(), "an encoded record decodes");
    fuzzCheck(json::compact(json::encode(*again)) == once, "an encoded record reads back the same");
    return std::move(*rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static StringWriter out;
    setOutStream(&out);
    out.clear();

    std::string_view body = fuzzText(data, size);
    if (auto v = decodeRoundTrip<Video>(body)) printVideo(*v);
    if (auto list = decodeRoundTrip<VideoList>(body); list && *list) {
        for (const auto& v : **list) printVideo(v);
    }
    decodeRoundTrip<UploadSession>(body);
    decodeRoundTrip<UploadStatus>(body);
    decodeRoundTrip<TokenInfo>(body);
    decodeRoundTrip<TokenList>(body);

    (void)oidc::readDiscovery(body);
    for (long status : {200L, 400L, 502L}) {
        auto tokens = oidc::readTokenAnswer(status, body);
        if (tokens) fuzzCheck(status / 100 == 2 && !tokens->Access.empty(), "only a 2xx answer with a token succeeds");
    }
    (void)oidc::claims(std::string(body));
    (void)readErr(http::Response{.status = 500, .url = "http://127.0.0.1/api/videos/x%20y", .body = std::string(body)});
    setOutStream(nullptr);
    return 0;
}
