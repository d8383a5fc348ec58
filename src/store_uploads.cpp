#include "config.hpp"
#include "crypto.hpp"
#include "platform.hpp"
#include "store.hpp"

namespace {

std::string uploadsDir() { return platform::joinPath(configDir(), "uploads"); }

}  // namespace

std::string uploadKey(const std::string& absPath, int64_t size, int64_t modTimeNs) {
    return crypto::hex(crypto::sha256(fmt::format("{}|{}|{}", absPath, size, modTimeNs))).substr(0, 16);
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

Result<locks::Held> lockUploadState(const Context& ctx, const std::string& key, const std::function<void()>& onWait) {
    return locks::acquire(ctx, lockFilePath(), "upload " + key, onWait);
}
