// SHA-256 and randomness from the Windows CNG (BCrypt).
#include "crypto.hpp"

#include <algorithm>
#include <cstdlib>

#include <windows.h>
#include <bcrypt.h>

namespace crypto {

std::string sha256(std::string_view data) {
    constexpr size_t digestSize = 32;
    std::string digest(digestSize, '\0');
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Hashing cannot fail for a supported algorithm; if the system says otherwise
    // nothing built on the digest can be trusted.
    bool ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
              BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    // BCrypt takes at most 4 GiB per call.
    for (std::string_view rest = data; ok && !rest.empty();) {
        ULONG n = static_cast<ULONG>(std::min<size_t>(rest.size(), 1u << 30));
        ok = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0));
        rest.remove_prefix(n);
    }
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), digestSize, 0));
    if (hash) ::BCryptDestroyHash(hash);
    if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) std::abort();
    return digest;
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // Without randomness no sign-in can be made safely; there is no sensible fallback.
    if (n > 0 && !BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        std::abort();
    }
    return out;
}

}  // namespace crypto
