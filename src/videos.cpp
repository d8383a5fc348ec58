#include "videos.hpp"

#include <limits>

#include "flags.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "reauth.hpp"
#include "streams.hpp"
#include "textfmt.hpp"

std::string formatTimestamp(int64_t s) {
    int64_t h = s / 3600, m = s % 3600 / 60, r = s % 60;
    if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, r);
    return fmt::format("{}:{:02}", m, r);
}

namespace {

// The service's seconds as nanoseconds; beyond some 292 years they no longer fit
// and are held at the largest count.
int64_t durationNs(double seconds) {
    double ns = seconds * 1e9;
    return ns < 9.2e18 ? static_cast<int64_t>(ns) : std::numeric_limits<int64_t>::max();
}

}  // namespace

namespace {

// "%s  %-9s %-10s %s\n" of id, status, privacy and title, widths in characters.
void appendListLine(std::string& row, const Video& v) {
    auto padded = [&row](std::string_view s, size_t width) {
        row += s;
        if (size_t n = runeCount(s); n < width) row.append(width - n, ' ');
    };
    row.assign(v.ID);
    row += "  ";
    padded(v.Status, 9);
    row += ' ';
    padded(v.Privacy, 10);
    row += ' ';
    row += v.Title;
    row += '\n';
}

}  // namespace

namespace {

// Text gathered into writes of some 64 KiB, where a long value goes out as it is
// held rather than copied: a video's title can be as long as its answer, and its
// chapters as many as it holds.
class Gathered {
public:
    explicit Gathered(Writer& out) : out_(out) {}
    Gathered& operator<<(std::string_view s) {
        if (text_.size() + s.size() > writeAt) flush();
        if (s.size() < writeAt) text_ += s;
        else out_.write(s);
        return *this;
    }
    void flush() {
        if (!text_.empty()) out_.write(text_);
        text_.clear();
    }

private:
    static constexpr size_t writeAt = 64 * 1024;
    Writer& out_;
    std::string text_;
};

}  // namespace

void printVideo(const Video& v) {
    Gathered out(outStream());
    out << v.ID << "\n";
    out << "  title:       " << v.Title << "\n";
    if (!v.Description.empty()) out << "  description: " << v.Description << "\n";
    out << "  privacy:     " << v.Privacy << "\n";
    out << "  status:      " << v.Status << "\n";
    if (v.Duration > 0) out << "  duration:    " << humanDuration(durationNs(v.Duration)) << "\n";
    if (!v.Tags.empty()) out << "  tags:        " << join(v.Tags, ", ") << "\n";
    if (!v.Chapters.empty()) {
        out << "  chapters:\n";
        for (const auto& c : v.Chapters) out << "    " << padRight(formatTimestamp(c.Timestamp), 8) << " " << c.Title << "\n";
    }
    if (v.ViewCount > 0) out << "  views:       " << std::to_string(v.ViewCount) << "\n";
    if (!v.URL.empty()) out << "  url:         " << v.URL << "\n";
    out << "  created:     " << v.CreatedAt << "\n";
    out.flush();
}

Status cmdList(const Context& ctx, const Args& args) {
    bool asJSON = false;
    int64_t limit = 0;
    flags::FlagSet fs("list");
    fs.boolFlag("json", &asJSON, "print videos as JSON");
    fs.intFlag("limit", &limit, "cap the number of videos returned");
    RB_TRY(fs.parse(args));

    Session s = RB_TRY(openSession(ctx));
    // Each video is written down as it arrives and dropped, so a long list is never
    // held as records; the JSON is held with its indents narrowed to a byte.
    HeldOutput held;
    json::RecordWriter writer = heldJSONWriter(held);
    size_t count = 0;
    std::string row;  // reused: a list can run to many thousands of lines
    bool listed = RB_TRY(s.client->ListVideos(ctx, s.token, limit, [&](const Video& v) {
        if (asJSON) {
            writer.element(v);
        } else {
            appendListLine(row, v);
            held.append(row);
        }
        ++count;
    }));
    if (asJSON && count == 0) {
        outStream().write(listed ? "[]\n" : "null\n");
    } else if (asJSON) {
        writer.endList();
        printHeldJSON(held);
    } else if (count == 0) {
        printOut("No videos. Upload one with: reelbox upload <file>\n");
    } else {
        for (const auto& block : held.blocks()) outStream().write(block);
    }
    return {};
}

Status cmdShow(const Context& ctx, const Args& args) {
    bool asJSON = false;
    flags::FlagSet fs("show");
    fs.boolFlag("json", &asJSON, "print the video as JSON");
    RB_TRY(fs.parse(args));
    if (fs.args().empty()) return failf("usage: reelbox show <ID> [--json]");

    Session s = RB_TRY(openSession(ctx));
    Video v = RB_TRY(s.client->GetVideo(ctx, s.token, fs.args()[0]));
    if (asJSON) printRecordJSON(v);
    else printVideo(v);
    return {};
}
