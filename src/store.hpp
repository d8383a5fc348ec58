// What the program keeps between runs: the saved login (cred.json) and one state
// file per unfinished upload, both in the configuration directory, owner-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cred.hpp"
#include "error.hpp"
#include "json.hpp"
#include "locks.hpp"
#include "platform.hpp"

std::string credPath();
// The file whose byte ranges lock the saved login and each upload (locks.hpp).
std::string lockFilePath();
Result<Cred> loadCred();
// Replaces cred.json whole; where its folder takes no new files, rewrites it in
// place instead, so callers hold the login lock (lockSavedLogin).
Status saveCred(const Cred& cred);

// A video another service's or account's upload made of the same file version,
// kept in the file version's slot beside this one's state for their runs that wait.
struct OtherUpload {
    std::string UploadID;
    std::string VideoID;
    std::string CompletedAt;
    std::string Server;
    std::string Account;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("uploadId", &OtherUpload::UploadID),
            json::field("videoId", &OtherUpload::VideoID),
            json::field("completedAt", &OtherUpload::CompletedAt),
            json::field("server", &OtherUpload::Server),
            json::field("account", &OtherUpload::Account),
        };
    }
};

// One unfinished upload: ties a version of a local file to the service's session.
struct UploadState {
    std::string UploadID;
    std::string Path;
    int64_t Size = 0;
    int64_t ModTime = 0;  // nanoseconds since the epoch
    int64_t ChunkSize = 0;
    int64_t TotalChunks = 0;
    std::string Title;
    std::string Description;
    std::string Privacy;
    std::string Password;
    std::vector<std::string> Tags;
    std::string CreatedAt;
    // Set once the session made its video, for the runs that waited for this one.
    std::string VideoID;
    std::string CompletedAt;
    // Whose upload this is: the service's base URL without trailing slashes, and the
    // account there (see uploadAccount). A state without them is another service's.
    std::string Server;
    std::string Account;
    // The file version has one slot: other owners' videos that runs may still wait for.
    std::vector<OtherUpload> Others;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("uploadId", &UploadState::UploadID),
            json::field("path", &UploadState::Path),
            json::field("size", &UploadState::Size),
            json::field("modTime", &UploadState::ModTime),
            json::field("chunkSize", &UploadState::ChunkSize),
            json::field("totalChunks", &UploadState::TotalChunks),
            json::field("title", &UploadState::Title),
            json::field("description", &UploadState::Description, json::omitEmpty),
            json::field("privacy", &UploadState::Privacy, json::omitEmpty),
            json::field("password", &UploadState::Password, json::omitEmpty),
            json::field("tags", &UploadState::Tags, json::omitEmpty),
            json::field("createdAt", &UploadState::CreatedAt),
            json::field("videoId", &UploadState::VideoID, json::omitEmpty),
            json::field("completedAt", &UploadState::CompletedAt, json::omitEmpty),
            json::field("server", &UploadState::Server, json::omitEmpty),
            json::field("account", &UploadState::Account, json::omitEmpty),
            json::field("others", &UploadState::Others, json::omitEmpty),
        };
    }
};

std::string uploadKey(const std::string& absPath, int64_t size, int64_t modTimeNs);
std::string uploadStatePath(const std::string& key);
Result<UploadState> loadUploadState(const std::string& key);
// Both take along what a write of this state killed midway left beside it; call them
// holding the upload's lock.
Status saveUploadState(const std::string& key, const UploadState& state);
void deleteUploadState(const std::string& key);
// Held for a whole upload of one file version, so that two runs never both open a
// session; onWait is called once if another run holds it. Leaves no file in "uploads".
Result<locks::Held> lockUploadState(const Context& ctx, const std::string& key, const std::function<void()>& onWait);
