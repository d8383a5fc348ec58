#include <array>

#include <openssl/evp.h>

#include "config.hpp"
#include "platform.hpp"
#include "store.hpp"

namespace {

std::string uploadsDir() { return platform::joinPath(configDir(), "uploads"); }
std::string uploadLockPath(const std::string& key) { return platform::joinPath(uploadsDir(), key + ".lock"); }

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string uploadKey(const std::string& absPath, int64_t size, int64_t modTimeNs) {
    return sha256Hex(fmt::format("{}|{}|{}", absPath, size, modTimeNs)).substr(0, 16);
}

std::string uploadStatePath(const std::string& key) { return platform::joinPath(uploadsDir(), key + ".json"); }

Result<UploadState> loadUploadState(const std::string& key) {
    std::string text = RB_TRY(platform::readFile(uploadStatePath(key)));
    return json::parseAs<UploadState>(text);
}

Status saveUploadState(const std::string& key, const UploadState& state) {
    RB_TRY(platform::makeDirs(uploadsDir(), 0700));
    return platform::writeFileAtomic(uploadStatePath(key), json::indented(json::encode(state)), 0600);
}

void deleteUploadState(const std::string& key) { (void)platform::removeFile(uploadStatePath(key)); }

Result<platform::FileLock> lockUploadState(const std::string& key) {
    RB_TRY(platform::makeDirs(uploadsDir(), 0700));
    return platform::FileLock::acquire(uploadLockPath(key));
}

void deleteUploadLock(const std::string& key) { (void)platform::removeFile(uploadLockPath(key)); }
