// The program's side of OpenID Connect: discovery, the two token grants, the
// access token's claims, and the browser sign-in with PKCE and a loopback redirect.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "context.hpp"
#include "error.hpp"
#include "http.hpp"

namespace oidc {

// A successful token request. Never written to disk as such.
struct Tokens {
    std::string Access;
    std::string Refresh;  // after a refresh answer without one: the token that was sent
    std::string Sub;
    std::string Email;
    std::string Name;  // "name", else "preferred_username"
};

// The token endpoint's refusal, or an answer without an access token. Carried as
// the detail of an Error so that callers find it anywhere in a chain.
struct TokenError {
    int Status = 0;
    std::string Code;  // "invalid_grant" means the saved login has expired
    std::string Desc;
    std::string text() const;  // "token endpoint STATUS: CODE DESC"
};

struct Endpoints {
    std::string authorization;
    std::string token;
};

struct Claims {
    std::string sub;
    std::string email;
    std::string name;
};

// The time limits of identity-provider requests, read from the context; tests hand in
// shorter ones. The answer to a token request may hold the only valid refresh token
// (the provider rotates it as it answers), so a slow one is waited for: it ends on a
// stall, or at a bound that keeps a provider trickling bytes from holding a command
// (and the login lock) for ever.
struct ProviderLimits {
    http::Limits discovery{.overall = std::chrono::seconds(30)};
    http::Limits token{.overall = std::chrono::minutes(5), .stall = std::chrono::seconds(30)};
};

Result<Endpoints> discover(const Context& ctx, const std::string& issuerURL);
// Posts one token request with the form fields (encoded with sorted keys).
Result<Tokens> exchange(const Context& ctx, const std::string& tokenURL, const std::map<std::string, std::string>& form);
// The two answers of the provider, read: a discovery document, and a token
// endpoint's answer with its HTTP status (a refusal becomes a TokenError).
Result<Endpoints> readDiscovery(std::string_view body);
Result<Tokens> readTokenAnswer(long status, std::string_view body);
// Discovery, then the refresh-token grant. A cancellation after the grant was sent
// does not abort it: its answer may hold the only valid refresh token.
Result<Tokens> refresh(const Context& ctx, const std::string& issuerURL, const std::string& clientID,
                       const std::string& refreshToken);
// The identity read from an access token's payload; the signature is not checked,
// the claims only name the user. Never fails: anything unreadable is empty.
Claims claims(const std::string& accessToken);

// The loopback callback's query (after "?"): the authorization code, empty when
// none came, or "state mismatch" when the first state parameter isn't ours.
Result<std::string> readCallback(std::string_view query, std::string_view expectedState);

// One browser sign-in: authorization code with PKCE (S256) through a loopback redirect.
Result<Tokens> login(const Context& ctx, const std::string& issuerURL, const std::string& clientID);
// n random bytes, base64url-encoded without padding.
std::string randURL(size_t n);
// Starts the default browser on url; a failure is ignored (the URL is printed anyway).
void tryOpen(const std::string& url);

// What a sign-in waits for and how it opens the browser, read from the context;
// tests hand in their own.
struct SignInSettings {
    std::chrono::milliseconds timeout = std::chrono::minutes(5);
    std::function<void(const std::string&)> open = tryOpen;
};

}  // namespace oidc
