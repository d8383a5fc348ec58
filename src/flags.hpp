// Command-line flags, parsed the same way by every command: one or two dashes,
// "=value" or the next argument, parsing stops at the first positional or "--".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace flags {

// A flag value with its own parsing, such as a repeatable list.
class FlagValue {
public:
    virtual ~FlagValue() = default;
    virtual Status set(const std::string& text) = 0;
    virtual std::string string() const = 0;
};

// The error text of a help request (-h, -help, --help).
inline constexpr std::string_view helpRequested = "flag: help requested";

// Reads an integer literal: sign, decimal digits or a 0x/0o/0b/0 base prefix, single
// underscores between digits. Errors are "parse error" or "value out of range".
Result<int64_t> parseInt(std::string_view text);
// Reads 1, t, T, TRUE, true, True and their false counterparts.
Result<bool> parseBool(std::string_view text);

class FlagSet {
public:
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    void stringFlag(const std::string& name, std::string* target, std::string help);
    void intFlag(const std::string& name, int64_t* target, std::string help);
    void boolFlag(const std::string& name, bool* target, std::string help);
    void valueFlag(const std::string& name, FlagValue* target, std::string help);

    // Parses args. On an error, writes the message and the flag summary to the
    // error stream and returns the message as the error.
    Status parse(const std::vector<std::string>& args);

    // The arguments left after the flags.
    const std::vector<std::string>& args() const { return rest_; }
    // Whether the flag appeared on the command line.
    bool wasSet(const std::string& name) const { return set_.count(name) > 0; }
    // "Usage of NAME:" and one entry per flag, in name order.
    std::string summary() const;
    // The names of this set's flags written among args, each once, read as parse
    // would read them (a value flag's next argument is its value). For noticing
    // flags that came after the positional arguments, where they do nothing.
    std::vector<std::string> namedIn(const std::vector<std::string>& args) const;

private:
    enum class Kind { String, Int, Bool, Value };
    struct Flag {
        Kind kind;
        void* target;
        std::string help;
    };
    void define(const std::string& name, Kind kind, void* target, std::string help);
    Status failWith(std::string message) const;
    Status apply(const std::string& name, Flag& flag, const std::string& value);

    std::string name_;
    std::map<std::string, Flag> flags_;
    std::map<std::string, bool> set_;
    std::vector<std::string> rest_;
};

}  // namespace flags
