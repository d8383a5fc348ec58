#include <gtest/gtest.h>

#include <string>

#include "crypto.hpp"

namespace {

TEST(Crypto, Base64urlRoundTripsWithoutPadding) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
        {"\xfb\xff\xbf", "-_-_"},  // the URL-safe alphabet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64url(c.bytes), c.text);
        EXPECT_EQ(crypto::decodeBase64url(c.text), c.bytes) << c.text;
    }
    for (std::string bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm 9v", "Zm9v."}) EXPECT_FALSE(crypto::decodeBase64url(bad)) << bad;
}

TEST(Crypto, Sha256AndHex) {
    EXPECT_EQ(crypto::hex(crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The PKCE example of RFC 7636, appendix B.
    EXPECT_EQ(crypto::base64url(crypto::sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
