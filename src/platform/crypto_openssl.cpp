// SHA-256 and randomness from OpenSSL.
#include "crypto.hpp"

#include <cstdlib>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace crypto {

std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // Without randomness no sign-in can be made safely; there is no sensible fallback.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
    return out;
}

}  // namespace crypto
