// The command line that CreateProcessW takes, built from an argument vector so
// that the C runtime's parser reads the same arguments back.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::wstring windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
