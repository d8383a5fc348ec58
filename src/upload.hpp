// The upload command: its flags, the privacy they settle, and the optional wait for
// the service to process the video. The engine it drives is upload_engine.hpp.
#pragma once

#include <string>
#include <vector>

#include "args.hpp"
#include "client.hpp"
#include "flags.hpp"

Status cmdUpload(const Context& ctx, const Args& args);

// "public", "unlisted", "password" or "private" from the flags, or an error.
Result<std::string> resolvePrivacy(const std::string& privacy, const std::string& password);

// Reads the video until it is neither "processing" nor "uploading", printing each
// new status on the error stream. A time-out's error carries the last Video as detail.
Result<Video> waitForProcessing(const Context& ctx, Client& client, const std::string& token, const std::string& id);

// The repeatable --tag flag: every occurrence appends its value unchanged.
class stringSlice : public flags::FlagValue {
public:
    Status set(const std::string& text) override;
    std::string string() const override;
    std::vector<std::string> values;
};
