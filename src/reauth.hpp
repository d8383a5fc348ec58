// Access resolution: the server base URL and bearer token of every service request.
#pragma once

#include <string>

#include "context.hpp"
#include "error.hpp"
#include "store.hpp"

struct AccessPair {
    std::string server;  // as resolved; may end in "/"
    std::string token;
};

struct OwnerAccessResult {
    Cred cred;
    std::string token;
};

// REELBOX_TOKEN when set (trimmed), else a fresh access token from the saved login.
Result<AccessPair> resolveAuth(const Context& ctx);
// The saved login refreshed at the identity provider; never uses REELBOX_TOKEN.
Result<OwnerAccessResult> ownerAccess(const Context& ctx);
// The sign-in command that messages name.
std::string loginCommand();
