// The saved login (cred.json): the store reads and writes it, and the settings fall
// back on its fields, so it sits below both.
#pragma once

#include <string>
#include <tuple>

#include "json.hpp"

// The saved login. Holds a refresh token, never an access token.
struct Cred {
    std::string Host;
    std::string Issuer;
    std::string ClientID;
    std::string Sub;
    std::string DisplayName;
    std::string RefreshToken;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("host", &Cred::Host),
            json::field("issuer", &Cred::Issuer),
            json::field("clientId", &Cred::ClientID),
            json::field("sub", &Cred::Sub, json::omitEmpty),
            json::field("displayName", &Cred::DisplayName, json::omitEmpty),
            json::field("refreshToken", &Cred::RefreshToken),
        };
    }
};
