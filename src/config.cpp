#include "config.hpp"

#include "cred.hpp"
#include "platform.hpp"

namespace {

std::string resolve(const char* variable, const Cred* saved, std::string Cred::*field, std::string_view fallback) {
    if (std::string v = platform::getEnv(variable); !v.empty()) return v;
    if (saved && !(saved->*field).empty()) return saved->*field;
    return std::string(fallback);
}

}  // namespace

std::string serverBase(const Cred* saved) { return resolve("REELBOX_SERVER", saved, &Cred::Host, productionBaseURL); }
std::string issuer(const Cred* saved) { return resolve("REELBOX_ISSUER", saved, &Cred::Issuer, productionIssuer); }
std::string clientID(const Cred* saved) { return resolve("REELBOX_CLIENT_ID", saved, &Cred::ClientID, defaultClientID); }

bool useAspire() {
    std::string v = platform::getEnv("USE_ASPIRE");
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string configDir() {
    if (std::string home = platform::getEnv("REELBOX_HOME"); !home.empty()) return home;
    std::string home = platform::homeDir().value_or("");
    return platform::joinPath(home, useAspire() ? ".reelbox-aspire" : ".reelbox");
}
