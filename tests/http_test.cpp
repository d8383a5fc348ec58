#include <gtest/gtest.h>

#include <string>

#include "http.hpp"

namespace {

TEST(HttpCA, WindowsSaysWhichVariablesItIgnores) {
    const std::string store = " not used on Windows: add the certificate authority to the Windows certificate store";
    struct Case {
        std::string file, dir, want;
    } cases[] = {
        {"", "", ""},
        {"C:\\corp\\ca.pem", "", "; SSL_CERT_FILE is" + store},
        {"", "C:\\corp\\certs", "; SSL_CERT_DIR is" + store},
        {"ca.pem", "certs", "; SSL_CERT_FILE and SSL_CERT_DIR are" + store},
    };
    for (const auto& tc : cases) EXPECT_EQ(http::caVariablesIgnoredNote(tc.file, tc.dir), tc.want) << tc.file << "|" << tc.dir;
}

}  // namespace
