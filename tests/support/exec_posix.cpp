#include "support/exec_posix.hpp"

#include <algorithm>

#include <unistd.h>

ExecStrings::ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    for (auto& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ExecStrings environWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const std::string& o) { return nameOf(o) == nameOf(*e); });
        if (!overridden) env.emplace_back(*e);
    }
    for (const auto& o : overrides) {
        if (o.find('=') != std::string::npos) env.push_back(o);
    }
    return ExecStrings(std::move(env));
}
