#include <filesystem>

#include "config.hpp"
#include "crypto.hpp"
#include "platform.hpp"
#include "store.hpp"

namespace {

std::string uploadsDir() { return platform::joinPath(configDir(), "uploads"); }

// A state file is written only under its upload's lock, so a temporary file of its
// write found beside it was left by a run killed while writing. It goes with the state.
void removeLeftoverWrites(const std::string& key) {
    const std::string dir = uploadsDir();
    const std::string prefix = key + ".json.tmp-";
    std::error_code ec;
    std::filesystem::directory_iterator entries(std::filesystem::path(reinterpret_cast<const char8_t*>(dir.c_str())), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        std::u8string name = entries->path().filename().u8string();
        std::string text(name.begin(), name.end());
        if (text.starts_with(prefix)) (void)platform::removeFile(platform::joinPath(dir, text));
    }
}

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
    removeLeftoverWrites(key);
    return platform::writeFileAtomic(uploadStatePath(key), json::indented(json::encode(state)), 0600);
}

void deleteUploadState(const std::string& key) {
    (void)platform::removeFile(uploadStatePath(key));
    removeLeftoverWrites(key);
}

Result<locks::Held> lockUploadState(const Context& ctx, const std::string& key, const std::function<void()>& onWait) {
    return locks::acquire(ctx, lockFilePath(), "upload " + key, onWait);
}
