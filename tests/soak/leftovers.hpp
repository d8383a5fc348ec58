#pragma once
// What a file found in the uploads folder after a schedule is.

#include <sys/types.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace soak {

enum class Leftover {
    state,        // a state file
    killedWrite,  // the temporary file of a state write whose process the soak killed
    stray,        // anything else: no run should leave it
};

// A process killed with SIGKILL between creating its temporary file and renaming it
// leaves that file; nothing removes it until a later write of the same key.
inline Leftover leftoverOf(const std::string& name, const std::set<pid_t>& killed) {
    static const std::regex stateName("[0-9a-f]{16}\\.json"), tempName("[0-9a-f]{16}\\.json\\.tmp-([0-9]{1,9})-[0-9]+");
    if (std::regex_match(name, stateName)) return Leftover::state;
    std::smatch m;
    if (std::regex_match(name, m, tempName) && killed.count(static_cast<pid_t>(std::atol(m[1].str().c_str()))))
        return Leftover::killedWrite;
    return Leftover::stray;
}

}  // namespace soak
