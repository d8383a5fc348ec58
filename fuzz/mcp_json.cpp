// The .mcp.json merge: whatever the file holds, install either refuses and leaves it
// byte for byte as it was, or writes a file that parses, carries the reelbox entry
// and keeps every other entry.
#include <unistd.h>

#include "fuzz_support.hpp"
#include "install.hpp"
#include "json.hpp"
#include "platform.hpp"

namespace {

// The document as it would be without our entry; an empty or unusable server map
// counts as none, since the merge turns it into a map holding our entry.
json::Value withoutReelbox(json::Value doc) {
    if (!doc.contains("mcpServers")) return doc;
    json::Value& servers = doc["mcpServers"];
    if (servers.is_object()) servers.erase("reelbox");
    if (!servers.is_object() || servers.empty()) doc.erase("mcpServers");
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool inDir = [] {
        std::string dir = fuzzTempDir() + "/project";
        std::filesystem::create_directories(dir);
        return chdir(dir.c_str()) == 0;
    }();
    fuzzCheck(inDir, "the project directory is the working directory");
    std::string_view text = fuzzText(data, size);
    fuzzWriteFile(".mcp.json", text);

    const EntryEnv env{{"REELBOX_SERVER", "http://127.0.0.1:8080"}};
    auto st = writeMcpEntry(env);
    auto after = platform::readFile(".mcp.json");
    fuzzCheck(after.has_value(), ".mcp.json is still there");
    if (!st) {
        fuzzCheck(*after == text, "a refused file is left unchanged");
        return 0;
    }
    auto before = json::parse(text, {.keepNumberText = true});
    fuzzCheck(before.has_value() && before->is_object(), "only a JSON object is merged");
    auto doc = json::parse(*after, {.keepNumberText = true});
    fuzzCheck(doc.has_value() && doc->is_object(), "the merged file parses as an object");
    const json::Value& entry = (*doc)["mcpServers"]["reelbox"];
    fuzzCheck(entry["command"] == "reelbox" && entry["args"] == json::Value::array({"mcp"}), "the entry runs reelbox mcp");
    fuzzCheck(entry["env"]["REELBOX_SERVER"] == "http://127.0.0.1:8080", "the entry carries its environment");
    // Compared in one key order, since the file is written with sorted keys.
    fuzzCheck(json::write(withoutReelbox(*doc), {.sortKeys = true}) == json::write(withoutReelbox(*before), {.sortKeys = true}),
              "every other entry is kept");
    return 0;
}
