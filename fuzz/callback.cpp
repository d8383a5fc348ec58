// The query of the sign-in callback, as any page the browser visits may send it:
// only a matching first state parameter yields a code, and the code is the first
// code parameter, decoded.
#include "fuzz_support.hpp"
#include "http.hpp"
#include "httpserver.hpp"
#include "oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr std::string_view state = "Zm9vYmFyYmF6cXV4cXV1eHF1dXpxdXV6";
    std::string_view query = fuzzText(data, size);
    auto code = oidc::readCallback(query, state);
    // The loopback server's own reading of the same request, for comparison.
    httpserver::Request req{.target = "/callback/?" + std::string(query)};
    fuzzCheck(req.query() == query, "the server sees the query as sent");
    auto sentState = req.param("state");
    if (!code) {
        fuzzCheck(code.error().message == "state mismatch", "the only refusal is a state mismatch");
        fuzzCheck(sentState.value_or("") != state, "a refused callback had another state");
        return 0;
    }
    fuzzCheck(sentState == std::string(state), "an accepted callback carried our state");
    fuzzCheck(*code == req.param("code").value_or(""), "the code is the first code parameter");
    // Our own encoding reads back through the same decoder.
    std::string again = http::formEncode({{"code", *code}, {"state", std::string(state)}});
    auto back = oidc::readCallback(again, state);
    fuzzCheck(back && *back == *code, "an encoded code reads back");
    return 0;
}
