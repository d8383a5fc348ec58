// Settings come from the environment, then the saved login, then built-in defaults.
// Nothing is cached: every call reads the environment again.
#pragma once

#include <string>
#include <string_view>

struct Cred;

// The operator's video service and identity provider.
inline constexpr std::string_view productionBaseURL = "https://video.tarnwell.com";
inline constexpr std::string_view productionIssuer = "https://id.tarnwell.com/realms/tarnwell";
inline constexpr std::string_view defaultClientID = "tarnwell-video-desktop";

std::string serverBase(const Cred* saved = nullptr);
std::string issuer(const Cred* saved = nullptr);
std::string clientID(const Cred* saved = nullptr);
// REELBOX_HOME, else the home directory joined with ".reelbox" (".reelbox-aspire" in aspire mode).
std::string configDir();
// USE_ASPIRE is exactly "1", "on", "yes" or "true".
bool useAspire();
