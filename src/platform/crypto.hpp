// Hashing, encoding and randomness for PKCE, sign-in state and upload keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

// SHA-256 of data, as raw bytes.
std::string sha256(std::string_view data);
// Lower-case hexadecimal.
std::string hex(std::string_view bytes);
// URL-safe base64 without "=" padding.
std::string base64url(std::string_view bytes);
// Decodes URL-safe base64 without padding; a "=" or any other foreign character fails.
std::optional<std::string> decodeBase64url(std::string_view text);
// n bytes from the cryptographic random source.
std::string randomBytes(size_t n);

}  // namespace crypto
