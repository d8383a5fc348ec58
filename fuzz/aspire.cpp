// What `aspire describe` prints: any output gives a usable target or an error.
#include "fuzz_support.hpp"
#include "install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto target = aspireTargetFrom(fuzzText(data, size), "video");
    if (!target) {
        fuzzCheck(!target.error().message.empty(), "a failure says why");
        return 0;
    }
    fuzzCheck(target->endpoint.starts_with("http"), "the endpoint is an http URL");
    fuzzCheck(!target->endpoint.ends_with("/"), "the endpoint has no trailing slash");
    fuzzCheck(target->issuer.empty() || target->issuer.starts_with("http"), "the issuer is empty or an http URL");
    return 0;
}
