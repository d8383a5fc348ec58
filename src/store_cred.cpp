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
    std::string text = json::indented(json::encode(cred));
    // Replaced in one step where the folder allows: a concurrent reader or a crash
    // never leaves a torn login.
    auto replaced = platform::writeFileAtomic(credPath(), text, 0600);
    if (replaced || !platform::isAccessRefused(replaced.error())) return replaced;
    // A folder that takes no new files (mode 0500) may still let the file itself be
    // rewritten. Callers hold the login lock, and readers that find half a file read
    // it again under that lock.
    auto rewritten = platform::rewriteFileInPlace(credPath(), text);
    if (!rewritten && platform::isNotExist(rewritten.error())) return replaced;
    return rewritten;
}
