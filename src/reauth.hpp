// Access resolution: the server base URL and bearer token of every service request.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "context.hpp"
#include "error.hpp"
#include "locks.hpp"
#include "oidc.hpp"
#include "store.hpp"

struct AccessPair {
    std::string server;  // as resolved; may end in "/"
    std::string token;
    std::string account;  // whom the token stands for: see machineAccount, loginAccount
};

struct OwnerAccessResult {
    Cred cred;
    std::string token;
};

// Whether a run says on the error stream that it waits for another run's hold on
// the saved login: a command does; an MCP tool call keeps the error stream quiet.
enum class LoginWait { told, quiet };

// REELBOX_TOKEN when set (trimmed), else a fresh access token from the saved login.
Result<AccessPair> resolveAuth(const Context& ctx, LoginWait wait = LoginWait::told);
// The saved login refreshed at the identity provider; never uses REELBOX_TOKEN.
Result<OwnerAccessResult> ownerAccess(const Context& ctx, LoginWait wait = LoginWait::told);
// Refreshes the saved login, saving a rotated refresh token; an expired login leads
// to a new browser sign-in when a person is at the terminal. Updates cred in place.
Result<oidc::Tokens> freshTokens(const Context& ctx, Cred& cred, LoginWait wait = LoginWait::told);
// Whether the error stream is a console or terminal. The null device is neither.
bool interactive();
// Serialises reading, refreshing and saving cred.json between tool calls and processes,
// so that none sends a refresh token another has rotated away or overwrites a newer login.
Result<locks::Held> lockSavedLogin(const Context& ctx, LoginWait wait = LoginWait::told);
// The saved login, or nothing when none can be read and decoded. A file that does
// not decode may be a rewrite in place under way (saveCred), so it is read once
// more under the login lock before it counts as no login.
Result<std::optional<Cred>> loadSavedLogin(const Context& ctx, LoginWait wait = LoginWait::told);
// Whether err says the saved login has expired (the token endpoint's invalid_grant).
bool loginExpired(const Error& err);
// The sign-in command that messages name.
std::string loginCommand();
// The account an upload belongs to: the lower-case hex SHA-256 of a machine token
// (never the token), or the saved login's issuer and subject as "ISSUER|SUB" (the
// issuer alone without a subject).
std::string machineAccount(const std::string& token);
std::string loginAccount(const std::string& issuer, const std::string& sub);
// The first non-empty value, or empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// A client on the resolved server and the bearer token to send with it: how every
// video command and MCP tool call starts.
struct Session {
    std::unique_ptr<Client> client;
    std::string token;
    std::string account;
};
Result<Session> openSession(const Context& ctx, LoginWait wait = LoginWait::told);
