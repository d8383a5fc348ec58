// Changing videos: edit, chapters, rm, and the chapter parsers.
#include <map>

#include "flags.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "prompt.hpp"
#include "reauth.hpp"
#include "streams.hpp"
#include "textfmt.hpp"
#include "videos.hpp"

namespace {

// Chapters files hold a few kilobytes; anything this big is the wrong file (a video,
// say), and is refused before it is read into memory.
constexpr int64_t maxChaptersFileSize = 16 << 20;
// Chapters files nest two levels; deeper files are refused early.
constexpr size_t maxChaptersFileDepth = 64;

// Both error helpers get the whole text rather than the digits left after the sign, so the message
// quotes the part as it was typed, "-" or "+" included.
Error intSyntaxError(std::string_view text) { return errorf("parse integer {}: invalid syntax", quote(text)); }
Error intRangeError(std::string_view text) { return errorf("parse integer {}: value out of range", quote(text)); }

// A decimal integer: an optional sign and digits, nothing else.
Result<int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Catches an empty text as well as a lone sign. parseTimestamp relies on this to refuse inputs
    // such as "5:" or ":30", whose split leaves an empty part.
    if (digits.empty()) return fail(intSyntaxError(text));
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(intSyntaxError(text));
        // Accumulate negatively so that the most negative value still fits.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) return fail(intRangeError(text));
    }
    // For a positive number the negative sum is turned round at the end. "9223372036854775808"
    // gets through the loop as the most negative value, has no positive counterpart and fails
    // here, while the same digits after "-" are accepted.
    if (!negative && __builtin_mul_overflow(n, -1, &n)) return fail(intRangeError(text));
    return n;
}

// The caller builds textLine in either mode, and it must bring its own newline.
void printUpdated(const Video& v, bool asJSON, std::string_view textLine) {
    if (asJSON) printJSON(json::encode(v));
    else outStream().write(textLine);
}

// The two layers of the result differ: an error means the file could not be read or parsed, while
// an empty optional is a valid outcome, the file holding JSON null.
Result<std::optional<std::vector<Chapter>>> readChaptersFile(const std::string& path) {
    // Only a successful stat of a non-directory can refuse the file here. A failed stat is not
    // reported; the read below then gives the error.
    if (auto info = platform::statFile(path); info && !info->isDir && info->size > maxChaptersFileSize) {
        return failf("parse {}: file is {} bytes, more than a chapters file may hold ({} bytes)", path, info->size,
                     maxChaptersFileSize);
    }
    auto content = platform::readFile(path);
    if (!content) return fail(wrapPrefix(fmt::format("read {}", path), content.error()));
    auto chapters = decodeChaptersFile(*content);
    if (!chapters) return fail(wrapPrefix(fmt::format("parse {}", path), chapters.error()));
    return *chapters;
}

}  // namespace

// Folds the parts from left to right, multiplying by 60 before each addition: "1:02:03" goes 1,
// 62, 3723. With fewer parts the last is still seconds, so "90" is 90 and "2:05" is 125.
Result<int64_t> parseTimestamp(std::string_view text) {
    std::string_view rest = trimSpace(text);
    std::vector<std::string_view> parts;
    // The prefix is removed after the body has stored the part, so rest is left holding what
    // follows the last colon. At least one part is therefore pushed, even for empty text.
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
        parts.push_back(rest.substr(0, colon));
    }
    parts.push_back(rest);
    if (parts.size() > 3) return failf("expected SS, MM:SS, or H:MM:SS");

    int64_t total = 0;
    for (std::string_view part : parts) {
        int64_t value = RB_TRY(parseDecimal(part));
        // A sign belongs to its own part only: "-1:30" is -60 + 30 = -30. Both steps are checked,
        // since parts have no upper limit of their own.
        if (__builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, value, &total)) {
            return failf("timestamp {} is out of range", quote(trimSpace(text)));
        }
    }
    return total;
}

// "1:30=Intro = part 2" gives 90 seconds and the title "Intro = part 2".
Result<Chapter> parseChapter(std::string_view text) {
    size_t eq = text.find('=');
    // A missing "=" is turned into an empty title, so both cases share one error, and past that
    // check eq is a real position.
    std::string_view title = eq == std::string_view::npos ? std::string_view{} : trimSpace(text.substr(eq + 1));
    if (title.empty()) return failf("invalid chapter {} — want \"MM:SS=Title\"", quote(text));
    std::string_view stamp = text.substr(0, eq);
    auto seconds = parseTimestamp(stamp);
    if (!seconds) return fail(wrapPrefix(fmt::format("invalid timestamp {}", quote(stamp)), seconds.error()));
    return Chapter{*seconds, std::string(title)};
}

Result<std::optional<std::vector<Chapter>>> decodeChaptersFile(std::string_view content) {
    json::Value doc = RB_TRY(json::parse(content, {.maxDepth = maxChaptersFileDepth}));
    return json::decodeAs<std::optional<std::vector<Chapter>>>(doc);
}

// All flag checks come before the session is opened, so a wrong command line fails without a
// request.
Status cmdEdit(const Context& ctx, const Args& args) {
    std::string title, description, privacy, password;
    bool asJSON = false;
    flags::FlagSet fs("edit");
    fs.stringFlag("title", &title, "new title");
    fs.stringFlag("description", &description, "new description");
    fs.stringFlag("privacy", &privacy, "public | unlisted | password | private");
    fs.stringFlag("password", &password, "password (required when --privacy password)");
    fs.boolFlag("json", &asJSON, "print the resulting video as JSON");
    RB_TRY(fs.parse(args));
    if (fs.args().empty()) {
        return failf("usage: reelbox edit <ID> [--title ...] [--description ...] [--privacy ...] [--password ...]");
    }
    const std::string& id = fs.args()[0];

    // Only the flags on the command line are sent; an empty value is a change too.
    std::map<std::string, std::string> fields;
    // The first entry spells out std::pair so that the list's element type can be deduced for the
    // bare braces after it. Each name serves both as the flag to look up and as the key sent, so
    // it must match the flag registered above.
    for (auto [name, value] : {std::pair{"title", &title}, {"description", &description}, {"privacy", &privacy},
                               {"password", &password}}) {
        if (fs.wasSet(name)) fields[name] = *value;
    }
    if (fields.empty()) return failf("nothing to change — pass at least one of --title/--description/--privacy/--password");
    // The contains test comes first because operator[] would otherwise insert an empty privacy,
    // which would then be sent as a change.
    if (fields.contains("privacy") && fields["privacy"] == "password" && !fields.contains("password")) {
        return failf("--privacy password requires --password");
    }

    Session s = RB_TRY(openSession(ctx));
    Video v = RB_TRY(s.client->UpdateVideo(ctx, s.token, id, fields));
    printUpdated(v, asJSON, fmt::format("Updated {} — {} ({})\n", quoteIfUnprintable(v.ID), quote(v.Title), v.Privacy));
    return {};
}

Status cmdChapters(const Context& ctx, const Args& args) {
    std::string setFile, addText;
    bool asJSON = false;
    flags::FlagSet fs("chapters");
    fs.stringFlag("set", &setFile, "replace all chapters from a JSON file");
    fs.stringFlag("add", &addText, "append a single chapter \"MM:SS=Title\"");
    fs.boolFlag("json", &asJSON, "print the resulting video as JSON");
    RB_TRY(fs.parse(args));
    if (fs.args().empty()) return failf("usage: reelbox chapters <ID> --set <file.json> | --add \"MM:SS=Title\"");
    const std::string& id = fs.args()[0];
    // The two sides are equal when both flags are given or neither is. Unlike in cmdEdit, an empty
    // value counts as not given.
    if (setFile.empty() == addText.empty()) {
        return failf("pass exactly one of --set <file.json> or --add \"MM:SS=Title\"");
    }

    Session s = RB_TRY(openSession(ctx));
    Video v;
    if (!setFile.empty()) {
        // Reading and decoding finish before the request, so a bad file leaves the video's
        // chapters as they were.
        auto chapters = RB_TRY(readChaptersFile(setFile));
        v = RB_TRY(s.client->SetChapters(ctx, s.token, id, chapters));
    } else {
        Chapter chapter = RB_TRY(parseChapter(addText));
        v = RB_TRY(s.client->AddChapter(ctx, s.token, id, chapter));
    }
    printUpdated(v, asJSON, fmt::format("{} now has {} chapter(s)\n", quoteIfUnprintable(v.ID), v.Chapters.size()));
    return {};
}

Status cmdRm(const Context& ctx, const Args& args) {
    bool force = false;
    flags::FlagSet fs("rm");
    fs.boolFlag("force", &force, "skip the confirmation prompt");
    RB_TRY(fs.parse(args));
    if (fs.args().empty()) return failf("usage: reelbox rm <ID> [--force]");
    const std::string& id = fs.args()[0];
    // For messages only; the requests take the id as typed.
    std::string shownID = quoteIfUnprintable(id);

    Session s = RB_TRY(openSession(ctx));
    if (!force) {
        // Without a terminal nobody can answer the question, so this fails before the title is
        // fetched.
        if (!stdinIsTTY()) return failf("refusing to delete {} without --force (non-interactive)", shownID);
        // The title only makes the question friendlier; the id stands in for it.
        auto video = s.client->GetVideo(ctx, s.token, id);
        std::string title = video ? video->Title : id;
        LineReader in(inStream());
        // A declined prompt is returned as an error, so the caller can tell it from a finished
        // deletion.
        if (!promptYesNo(in, fmt::format("Delete {} ({})?", quote(title), shownID), false)) return failf("aborted");
    }
    RB_TRY(s.client->DeleteVideo(ctx, s.token, id));
    printOut("Deleted {}\n", shownID);
    return {};
}
