// Platform helpers that are the same on every system.
#include "platform.hpp"

#include "textfmt.hpp"

#include <algorithm>
#include <utility>

#include <cctype>
#include <cstring>

namespace platform {

std::string errnoText(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = asciiLower(reason[0]);
    return reason;
}

std::string cleanPath(std::string_view p) {
    size_t volLen = volumeNameLength(p);
    std::string volume(p.substr(0, volLen));
    for (char& c : volume) {
        if (isPathSeparator(c)) c = pathSeparator;
    }
    std::string_view rest = p.substr(volLen);
    bool rooted = !rest.empty() && isPathSeparator(rest.front());
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && !isPathSeparator(rest[j])) ++j;
        std::string_view part = rest.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = volume;
    if (rooted) out += pathSeparator;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += pathSeparator;
        out += parts[k];
    }
    // A bare drive ("C:") means its working directory; a bare UNC volume stands as is.
    if (out.empty() || (out.size() == volume.size() && volume.size() == 2)) out += '.';
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    return cleanPath(std::string(a) + pathSeparator + std::string(b));
}

std::string baseName(std::string_view p) {
    p.remove_prefix(volumeNameLength(p));
    while (p.size() > 1 && isPathSeparator(p.back())) p.remove_suffix(1);
    size_t i = p.size();
    while (i > 0 && !isPathSeparator(p[i - 1])) --i;
    if (i > 0 && p.size() > 1) p = p.substr(i);
    if (p.size() == 1 && isPathSeparator(p[0])) return std::string(1, pathSeparator);
    return p.empty() ? "." : std::string(p);
}

std::string dirName(std::string_view p) {
    size_t volLen = volumeNameLength(p);
    size_t i = p.size();
    while (i > volLen && !isPathSeparator(p[i - 1])) --i;
    if (i == volLen) return volLen ? cleanPath(p.substr(0, volLen)) : ".";
    return cleanPath(p.substr(0, i));
}

std::string escapeForCmd(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("^&|<>()%!\"").find(c) != std::string_view::npos) out += '^';
        out += c;
    }
    return out;
}

namespace {

// The bytes that would end, split or quote a word on cmd's command line.
std::string percentEncodeBreaks(std::string_view url) {
    std::string out;
    for (char c : url) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '"') {
            out += fmt::format("%{:02X}", b);
        } else {
            out += c;
        }
    }
    return out;
}

bool isPlainWord(std::string_view a) {
    if (a.empty()) return false;
    for (char c : a) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._:/\\@+#$").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// One argument in double quotes, read back by the C runtime as it was: only
// backslashes before the closing quote need doubling, as no quote is inside.
std::string quotedForBatch(std::string_view a) {
    if (isPlainWord(a)) return std::string(a);
    size_t trailing = a.size() - std::min(a.size(), a.find_last_not_of('\\') + 1);
    return "\"" + std::string(a) + std::string(trailing, '\\') + "\"";
}

}  // namespace

std::string browserCommandLine(std::string_view cmdPath, std::string_view url) {
    // /v:off: with delayed expansion on in the registry, cmd would expand "!" again
    // after the carets are gone.
    return fmt::format("\"{}\" /d /v:off /c start \"\" {}", cmdPath, escapeForCmd(percentEncodeBreaks(url)));
}

Result<std::string> batchCommandLine(std::string_view cmdPath, std::string_view script,
                                     const std::vector<std::string>& args) {
    if (script.find_first_of("%\"") != std::string_view::npos) {
        return failf("batch file {} cannot be run safely: its path holds % or a quote", quote(script));
    }
    // /s: cmd takes the text between the first and the last quote as the command, as is.
    // /v:off: "!" stays literal whatever the registry says.
    std::string line = fmt::format("\"{}\" /d /v:off /s /c \"\"{}\"", cmdPath, script);
    for (const auto& a : args) {
        if (a.find_first_of(std::string_view("%\"\r\n\0", 5)) != std::string::npos) {
            return failf("argument {} cannot be passed safely to a batch file", quote(a));
        }
        line += ' ' + quotedForBatch(a);
    }
    return line + '"';
}

RangeLock::RangeLock(RangeLock&& o) noexcept : file_(std::exchange(o.file_, noHandle)), offset_(o.offset_) {}

RangeLock& RangeLock::operator=(RangeLock&& o) noexcept {
    if (this != &o) {
        release();
        file_ = std::exchange(o.file_, noHandle);
        offset_ = o.offset_;
    }
    return *this;
}

RangeLock::~RangeLock() { release(); }

}  // namespace platform
