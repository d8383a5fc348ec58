#include "config.hpp"
#include "platform.hpp"
#include "store.hpp"

std::string credPath() { return platform::joinPath(configDir(), "cred.json"); }

std::string lockFilePath() { return platform::joinPath(configDir(), "lock"); }

Result<Cred> loadCred() {
    std::string data = RB_TRY(platform::readFile(credPath()));
    return json::parseAs<Cred>(data);
}

Status saveCred(const Cred& cred) {
    RB_TRY(platform::makeDirs(configDir(), 0700));
    // Replaced in one step: a concurrent reader or a crash never leaves a torn login.
    return platform::writeFileAtomic(credPath(), json::indented(json::encode(cred)), 0600);
}
