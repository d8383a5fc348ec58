#include "flags.hpp"

#include <algorithm>
#include <limits>

#include "streams.hpp"
#include "textfmt.hpp"

namespace flags {

namespace {

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    char base = s.size() >= 2 && s[0] == '0' ? asciiLower(s[1]) : 0;
    if (base == 'b' || base == 'o' || base == 'x') {
        i = 2;
        saw = '0';
        hex = base == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = asciiLower(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

const Error parseError("parse error");
const Error rangeError("value out of range");

// The magnitude of an unsigned literal with an optional base prefix.
Result<uint64_t> parseMagnitude(std::string_view s) {
    if (s.empty()) return fail(parseError);
    std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && asciiLower(s[1]) == 'b') { base = 2; s.remove_prefix(2); }
        else if (s.size() >= 3 && asciiLower(s[1]) == 'o') { base = 8; s.remove_prefix(2); }
        else if (s.size() >= 3 && asciiLower(s[1]) == 'x') { base = 16; s.remove_prefix(2); }
        else { base = 8; s.remove_prefix(1); }
    }
    uint64_t n = 0;
    bool underscores = false;
    for (char raw : s) {
        if (raw == '_') {
            underscores = true;
            continue;
        }
        char c = asciiLower(raw);
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
        else return fail(parseError);
        if (d >= base) return fail(parseError);
        if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return fail(rangeError);
        n = n * base + d;
    }
    if (underscores && !underscoreOK(whole)) return fail(parseError);
    return n;
}

}  // namespace

Result<int64_t> parseInt(std::string_view text) {
    if (text.empty()) return fail(parseError);
    bool negative = false;
    std::string_view s = text;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto mag = parseMagnitude(s);
    if (!mag) return fail(mag.error());
    constexpr uint64_t limit = uint64_t(1) << 63;
    if (!negative && *mag >= limit) return fail(rangeError);
    if (negative && *mag > limit) return fail(rangeError);
    return negative ? static_cast<int64_t>(0 - *mag) : static_cast<int64_t>(*mag);
}

Result<bool> parseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return fail(parseError);
}

void FlagSet::define(const std::string& name, Kind kind, void* target, std::string help) {
    flags_[name] = Flag{kind, target, std::move(help)};
}

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string help) {
    define(name, Kind::String, target, std::move(help));
}
void FlagSet::intFlag(const std::string& name, int64_t* target, std::string help) {
    define(name, Kind::Int, target, std::move(help));
}
void FlagSet::boolFlag(const std::string& name, bool* target, std::string help) {
    define(name, Kind::Bool, target, std::move(help));
}
void FlagSet::valueFlag(const std::string& name, FlagValue* target, std::string help) {
    define(name, Kind::Value, target, std::move(help));
}

std::string FlagSet::summary() const {
    std::string out = fmt::format("Usage of {}:\n", name_);
    for (const auto& [name, flag] : flags_) {
        out += "  -" + name;
        switch (flag.kind) {
            case Kind::String: out += " string"; break;
            case Kind::Int: out += " int"; break;
            case Kind::Value: out += " value"; break;
            case Kind::Bool: break;
        }
        out += "\n    \t" + flag.help + "\n";
    }
    return out;
}

std::vector<std::string> FlagSet::namedIn(const std::vector<std::string>& args) const {
    std::vector<std::string> found;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        size_t eq = name.find('=');
        bool joined = eq != std::string::npos;
        if (joined) name.resize(eq);
        auto it = flags_.find(name);
        if (it == flags_.end()) continue;
        if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
        if (it->second.kind != Kind::Bool && !joined) ++i;
    }
    return found;
}

Status FlagSet::failWith(std::string message) const {
    errStream().write(message + "\n");
    errStream().write(summary());
    return fail(Error(std::move(message)));
}

Status FlagSet::apply(const std::string& name, Flag& flag, const std::string& value) {
    switch (flag.kind) {
        case Kind::String:
            *static_cast<std::string*>(flag.target) = value;
            break;
        case Kind::Int: {
            auto n = parseInt(value);
            if (!n) return failWith(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, n.error().message));
            *static_cast<int64_t*>(flag.target) = *n;
            break;
        }
        case Kind::Bool: {
            auto b = parseBool(value);
            if (!b) return failWith(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, b.error().message));
            *static_cast<bool*>(flag.target) = *b;
            break;
        }
        case Kind::Value: {
            auto st = static_cast<FlagValue*>(flag.target)->set(value);
            if (!st) return failWith(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, st.error().message));
            break;
        }
    }
    set_[name] = true;
    return {};
}

Status FlagSet::parse(const std::vector<std::string>& args) {
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);

        bool hasValue = false;
        std::string value;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            if (name == "help" || name == "h") {
                errStream().write(summary());
                return fail(Error(std::string(helpRequested)));
            }
            return failWith("flag provided but not defined: -" + name);
        }
        Flag& flag = it->second;
        if (flag.kind == Kind::Bool && !hasValue) {
            value = "true";
        } else if (!hasValue) {
            if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
            value = args[++i];
        }
        RB_TRY(apply(name, flag, value));
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return {};
}

}  // namespace flags
