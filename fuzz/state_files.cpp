// The files the program keeps between runs, as a damaged or hostile disk may hold
// them: cred.json and an upload state file load or fail cleanly, and what loads is
// saved and loaded again unchanged.
#include "fuzz_support.hpp"
#include "store.hpp"

namespace {

template <class T>
void checkResave(const Result<T>& loaded, Status (*save)(const T&), Result<T> (*load)()) {
    if (!loaded) return;
    fuzzCheck(save(*loaded).has_value(), "a loaded record saves");
    auto again = load();
    fuzzCheck(again.has_value(), "a saved record loads");
    fuzzCheck(json::compact(json::encode(*again)) == json::compact(json::encode(*loaded)), "a saved record loads unchanged");
}

constexpr const char* stateKey = "00112233aabbccdd";

Status saveState(const UploadState& s) { return saveUploadState(stateKey, s); }
Result<UploadState> loadState() { return loadUploadState(stateKey); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string home = [] {
        std::string h = fuzzTempDir() + "/home";
        std::filesystem::create_directories(h + "/uploads");
        setenv("REELBOX_HOME", h.c_str(), 1);
        return h;
    }();
    std::string_view text = fuzzText(data, size);

    fuzzWriteFile(credPath(), text);
    checkResave(loadCred(), &saveCred, &loadCred);

    fuzzWriteFile(uploadStatePath(stateKey), text);
    checkResave(loadState(), &saveState, &loadState);
    return 0;
}
