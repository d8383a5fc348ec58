// Resumable chunked upload: the engine and the upload command.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client.hpp"
#include "commands.hpp"
#include "flags.hpp"
#include "progress.hpp"

inline constexpr int64_t chunkSize = 8 * 1024 * 1024;

Status cmdUpload(const Context& ctx, const Args& args);

// Uploads the file at path (relative paths resolve against the working directory),
// resuming an earlier interrupted upload of the same file version.
Result<Video> runUpload(const Context& ctx, Client& client, const std::string& token, progressReporter& progress,
                        const std::string& path, const std::string& title, const std::string& description,
                        const std::string& privacy, const std::string& password, const std::vector<std::string>& tags);

// "public", "unlisted", "password" or "private" from the flags, or an error.
Result<std::string> resolvePrivacy(const std::string& privacy, const std::string& password);
