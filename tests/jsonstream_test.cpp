#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client.hpp"
#include "json.hpp"
#include "jsonstream.hpp"
#include "jsonwrite.hpp"

namespace {

// Feeds text in pieces of the given size (0: all at once).
template <class T>
Result<T> streamed(std::string_view text, size_t piece) {
    json::StreamDecoder<T> d;
    if (piece == 0) piece = text.size();
    for (size_t at = 0; at < text.size(); at += piece) d.feed(text.substr(at, piece));
    return d.finish();
}

// The streaming decoder gives what the whole-text decoder gives: the same record,
// or an error of the same kind (a wrong type word for word).
template <class T>
void expectSameAsWholeText(std::string_view text) {
    auto want = json::parseAs<T>(text, {.ignoreTrailing = true});
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
        SCOPED_TRACE(fmt::format("{} in pieces of {}", text.substr(0, 200), piece));
        auto got = streamed<T>(text, piece);
        ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message : got.error().message);
        if (want) {
            EXPECT_EQ(json::compact(json::encode(*got)), json::compact(json::encode(*want)));
        } else if (want.error().message.starts_with("json: ")) {
            EXPECT_EQ(got.error().message, want.error().message);
        } else {
            EXPECT_TRUE(got.error().message.starts_with("parse error")) << got.error().message;
        }
    }
}

// Handing the elements on one by one gives the same videos, the same null and the
// same errors as decoding the whole list.
void expectEachSameAsWholeList(std::string_view text, size_t piece) {
    SCOPED_TRACE(fmt::format("{} in pieces of {}", text.substr(0, 200), piece));
    auto want = json::parseAs<VideoList>(text, {.ignoreTrailing = true});
    std::vector<Video> visited;
    json::StreamDecoder<json::EachOf<Video>> d({.visit = [&](const Video& v) { visited.push_back(v); }});
    if (piece == 0) piece = std::max<size_t>(text.size(), 1);
    for (size_t at = 0; at < text.size(); at += piece) d.feed(text.substr(at, piece));
    auto got = d.finish();
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message : got.error().message);
    if (!want) {
        if (want.error().message.starts_with("json: ")) {
            EXPECT_EQ(got.error().message, want.error().message);
        }
        return;
    }
    EXPECT_EQ(got->listed, want->has_value());
    EXPECT_EQ(json::compact(json::encode(visited)), json::compact(json::encode(want->value_or(std::vector<Video>{}))));
}

TEST(JsonStream, DecodesAsTheWholeTextDecoderDoes) {
    const char* videos[] = {
        R"({"ID":"x","TITLE":"T","title":"exact","unknown":{"deep":[1,{"a":[]}]},"viewcount":3,"Duration":1.5})",
        R"({"Title":"first","TITLE":"second","Title":"third"})",  // the first spelling, its last value
        R"({"title":"a","title":null})",
        R"({"tags":["a","b"],"tags":null,"chapters":[{"timestamp":1,"title":"c","TimeStamp":2}]})",
        R"({"viewCount":"many","viewCount":4})",  // a later value replaces a wrong one
        R"({"chapters":[{"timestamp":"x"}],"title":5})",  // errors come in field order
        R"({"tags":[1,"x",true]})",
        R"({"viewCount":1.5})",
        R"({"viewCount":18446744073709551615})",
        R"({"viewCount":-9223372036854775808,"duration":-0})",
        R"({"viewCount":9223372036854775807,"duration":9223372036854775807})",
        R"({"duration":1e400})",
        R"({"duration":123456789012345678901234567890})",
        R"({"duration":184467440737095516156})",  // past 64 bits by one digit
        R"({"duration":18446744073709551616,"viewCount":18446744073709551616})",
        R"({"viewCount":-9223372036854775809})",
        R"({"duration":1e-400,"viewCount":-0})",
        R"({"duration":0.1e1,"viewCount":1E2})",
        R"({"title":"\ud83d\ude00 \u00e9 \u0000"})",
        R"({"title":"\udc00"})",
        R"({"title":"\ud800"})",
        "{\"title\":\"\xed\xa0\x80\"}",
        "{\"title\":\"\xff\"}",
        R"({"title":"x"} trailing [garbage)",
        R"({"title":5 , "x": })",  // broken text after a wrong type is still broken text
        R"({"title":"x")",
        R"(null)",
        R"([])",
        R"("text")",
        "\xef\xbb\xbf{}",
        "",
        "   ",
        R"({"a":tru})",
        R"({"a":01})",
        R"({"a":-})",
        R"({"a":1.})",
        R"({"chapters":{"timestamp":1}})",
        R"({"chapters":[[1]]})",
        // Numbers whose digits or exponent alone pass a double's range, where the
        // whole number does not, in fields and under unknown keys.
        R"({"duration":0e400,"viewCount":0})",
        R"({"unknown":[0e400,1e-400,-0E+999]})",
        R"({"duration":1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e-300})",
        R"({"x":1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000})",
        R"({"duration":0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001e300})",
        R"({"duration":1e309})",
        R"({"duration":-1e400})",
        R"({"a":1e})",
        R"({"a":1e+})",
        R"({"a":-01})",
        R"({"a":.5})",
    };
    for (const char* text : videos) expectSameAsWholeText<Video>(text);

    const char* lists[] = {
        R"(null)", R"([])", R"({})", R"([null,{"id":"a"},{"id":"b","tags":[]}])", R"([{"id":1},{"title":2}])",
        R"([{"id":"a"},{"id")", R"([1,2)", R"([{"id":"a"}]])",
        // Elements are decoded into the same record: nothing of one may reach the next.
        R"([{"id":"a","title":"a title longer than a short string","description":"d","tags":["x","y"],)"
        R"("chapters":[{"timestamp":1,"title":"c"}],"duration":2.5,"viewCount":3,"url":"u"},null,)"
        R"({"id":"b","tags":[]},{"id":"c","chapters":null}])",
    };
    for (const char* text : lists) {
        expectSameAsWholeText<VideoList>(text);
        for (size_t piece : {size_t(0), size_t(1), size_t(7)}) expectEachSameAsWholeList(text, piece);
    }
    expectSameAsWholeText<UploadStatus>(R"({"receivedChunks":2,"complete":true,"COMPLETE":false,"videoId":"v"})");
    expectSameAsWholeText<UploadStatus>(R"({"complete":"yes"})");
    expectSameAsWholeText<TokenList>(R"([{"id":"t","label":"ci","lastUsedAt":"2026-01-01T00:00:00Z"}])");
}

TEST(JsonStream, NestingIsBoundedAsInTheWholeTextReader) {
    size_t limit = json::ParseOptions{}.maxDepth;
    // After a long first member the nesting is read on the parser's own stack.
    for (size_t before : {size_t(0), size_t(100 * 1024)}) {
        auto nested = [&](size_t depth) {
            return "{\"description\":\"" + std::string(before, 'd') + "\",\"x\":" + std::string(depth - 1, '[') +
                   std::string(depth - 1, ']') + "}";
        };
        EXPECT_TRUE(streamed<Video>(nested(limit), 4096)) << "at the limit, after " << before;
        auto deep = streamed<Video>(nested(limit + 1), 4096);
        ASSERT_FALSE(deep);
        EXPECT_NE(deep.error().message.find(fmt::format("exceeded max depth of {}", limit)), std::string::npos)
            << deep.error().message;
    }
}

// Once one value has been read, feeding says no more is wanted, at whatever size
// the coroutine takes over: a sink then stops the transfer there.
TEST(JsonStream, NoMoreIsWantedOnceTheValueHasEnded) {
    const std::string longTitle(100 * 1024, 't');
    struct Case {
        const char* name;
        std::string text;
        size_t wantedUpTo;  // the value ends in the piece holding this byte
    } cases[] = {
        {"an object", R"({"id":"a","title":"b "}" {"} )", 30},
        {"escapes and brackets in strings", R"({"title":"\"[{"}   trailing)", 18},
        {"a long object", R"({"title":")" + longTitle + R"("}   )", longTitle.size() + 12},
        {"null", "null  ", 4},
        {"not JSON at all", "<html>" + std::string(200, ' '), 0},
        {"broken early in a long body", R"({"id":x)" + std::string(200 * 1024, ' '), 200 * 1024},
    };
    for (const auto& c : cases) {
        for (size_t block : {size_t(16), json::StreamParser::defaultBlockSize}) {
            SCOPED_TRACE(fmt::format("{}, coroutine from {} bytes", c.name, block));
            json::StreamDecoder<VideoList> listDecoder({}, block);
            json::StreamDecoder<Video> d({}, block);
            size_t fed = 0;
            bool wanted = true;
            for (; fed < c.text.size() && wanted; ++fed) wanted = d.feed(std::string_view(c.text).substr(fed, 1));
            EXPECT_FALSE(wanted) << "still wanted after all " << c.text.size() << " bytes";
            EXPECT_LE(fed, c.wantedUpTo + 1);
            auto got = d.finish();
            auto whole = json::parseAs<Video>(c.text, {.ignoreTrailing = true});
            EXPECT_EQ(got.has_value(), whole.has_value()) << (got ? "" : got.error().message);
        }
    }
}

// What the receivers of the values throw (out of memory, as a visitor that holds
// every video may run into) ends the parse as its error, never as an exception
// out of feeding, whether the coroutine has started or not.
TEST(JsonStream, AnExceptionFromAReceiverIsTheDecodersError) {
    std::string list = "[";
    for (int i = 0; i < 5000; ++i) list += R"({"id":"v"},)";
    list += R"({"id":"last"}])";
    for (size_t block : {size_t(1) << 30, size_t(64), json::StreamParser::defaultBlockSize}) {
        for (size_t piece : {size_t(1), size_t(4096), list.size()}) {
            SCOPED_TRACE(fmt::format("coroutine from {} bytes, pieces of {}", block, piece));
            int seen = 0;
            json::StreamDecoder<json::EachOf<Video>> d({.visit = [&](const Video&) {
                                                           if (++seen == 3000) throw std::bad_alloc();
                                                       }},
                                                       block);
            bool wanted = true;
            for (size_t at = 0; at < list.size() && wanted; at += piece) {
                EXPECT_NO_THROW(wanted = d.feed(std::string_view(list).substr(at, piece)));
            }
            EXPECT_FALSE(wanted);
            auto got = d.finish();
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "std::bad_alloc");
            EXPECT_EQ(seen, 3000);
        }
    }
}

// The coroutine's turns, in blocks as small as one byte, give what one pass gives.
TEST(JsonStream, AnyBlockSizeDecodesTheSame) {
    const std::string texts[] = {
        R"([{"id":"a","title":"xé"y","tags":["p","q"],"chapters":[{"timestamp":5,"title":"c"}],"duration":1.25}, null, {"ID":"b"}])",
        R"([{"id":"a"},{"id":)",
        R"([{"id":"a","viewCount":"many"}])",
    };
    for (const auto& text : texts) {
        auto want = json::parseAs<VideoList>(text, {.ignoreTrailing = true});
        for (size_t block : {size_t(1), size_t(2), size_t(7), size_t(100)}) {
            for (size_t piece : {size_t(1), size_t(3), text.size()}) {
                SCOPED_TRACE(fmt::format("{}: blocks of {}, pieces of {}", text, block, piece));
                json::StreamDecoder<VideoList> d({}, block);
                for (size_t at = 0; at < text.size(); at += piece) d.feed(std::string_view(text).substr(at, piece));
                auto got = d.finish();
                ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message : got.error().message);
                if (want) {
                    EXPECT_EQ(json::compact(json::encode(*got)), json::compact(json::encode(*want)));
                }
            }
        }
    }
}

// A big answer goes through the parsing thread; its end arrives in many pieces.
TEST(JsonStream, BigListsAndTheirBrokenEnds) {
    std::vector<Video> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back({.ID = fmt::format("v{}", i), .Title = fmt::format("Video {} & \u00e9", i), .Privacy = "public",
                        .Status = "ready", .Duration = i * 0.25, .Tags = {"a", "b"}, .Chapters = {{i, "c"}}, .ViewCount = i});
    std::string text = json::compact(json::encode(many));
    ASSERT_GT(text.size(), 256u * 1024);
    for (size_t piece : {size_t(0), size_t(1000), size_t(16 * 1024)}) {
        auto got = streamed<VideoList>(text, piece);
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_TRUE(*got);
        EXPECT_EQ(json::compact(json::encode(**got)), text);

        auto cut = streamed<VideoList>(std::string_view(text).substr(0, text.size() - 5), piece);
        ASSERT_FALSE(cut);
        EXPECT_NE(cut.error().message.find("end of input"), std::string::npos) << cut.error().message;
    }
    std::string wrong = text;
    wrong.replace(wrong.rfind("\"viewCount\":") + 12, 4, "\"xy\"");
    expectSameAsWholeText<VideoList>(wrong);
    for (size_t piece : {size_t(0), size_t(1000)}) {
        expectEachSameAsWholeList(text, piece);
        expectEachSameAsWholeList(wrong, piece);
    }
}

// A list written element by element, with its line breaks marked and unfolded in
// whatever pieces they come, reads as the indented tree writer writes it; and so
// does the same list written with the spaces in place.
TEST(JsonStream, MarkedListUnfoldsAsTheIndentedWriter) {
    Video full{.ID = "a<b", .Title = "T & \u2028 \"q\"\n", .Description = "d", .Privacy = "public",
               .Status = "ready", .Duration = 83.7, .Tags = {"x", ""}, .Chapters = {{0, "c"}, {75, ""}},
               .ViewCount = -3, .URL = "u", .CreatedAt = "c"};
    Video bare{};
    // Beyond one 64 KiB piece of output: a long string, a long list.
    Video longTitle = full;
    longTitle.Title = std::string(100 * 1024, 'x') + "\\\"\n" + std::string(70 * 1024, 'y');
    // Two-byte characters across every 64 KiB cut; a list inside a video past 64 KiB.
    Video wideTitle = full;
    for (int i = 0; i < 100 * 1024; ++i) wideTitle.Title += i % 3 ? "\u00e9" : "&";
    Video manyChapters = full;
    manyChapters.Chapters.assign(5000, {75, "chapter & more"});
    std::vector<Video> lists[] = {{}, {bare}, {full, bare}, {longTitle}, {wideTitle, manyChapters}, std::vector<Video>(5000, full)};
    for (const auto& list : lists) {
        std::string expected = json::write(json::encode(list), {.indent = 2});
        for (auto breaks : {json::RecordWriter::Breaks::Spaces, json::RecordWriter::Breaks::Marked}) {
            std::string written;
            json::RecordWriter w({.indent = 2}, [&](std::string_view s) { written += s; }, breaks);
            for (const auto& v : list) w.element(v);
            w.endList();
            if (breaks == json::RecordWriter::Breaks::Spaces) {
                EXPECT_EQ(written, expected) << list.size() << " videos, spaces in place";
                continue;
            }
            for (size_t piece : {size_t(1), size_t(2), size_t(5), written.size()}) {
                std::string out;
                json::IndentUnfolder layout(2, [&](std::string_view s) { out += s; });
                for (size_t at = 0; at < written.size(); at += piece)
                    layout.feed(std::string_view(written).substr(at, piece));
                layout.finish();
                EXPECT_EQ(out, expected) << list.size() << " videos in pieces of " << piece;
            }
        }
    }
}

// Records written straight from their fields read as the tree writer writes them.
TEST(JsonStream, RecordWriterMatchesTheTreeWriter) {
    Video full{.ID = "a<b", .Title = "T & \u2028", .Description = "d", .Privacy = "public", .Status = "ready",
               .Duration = 83.7, .Tags = {"x", ""}, .Chapters = {{0, "c"}, {75, ""}}, .ViewCount = -3,
               .URL = "u", .CreatedAt = "c"};
    Video bare{};
    VideoList lists[] = {std::nullopt, std::vector<Video>{}, std::vector<Video>{full, bare}};
    // A wide indent puts a field's line past what the writer puts together at once.
    for (json::WriteOptions opts : {json::WriteOptions{}, json::WriteOptions{.indent = 2},
                                    json::WriteOptions{.indent = 70}, json::WriteOptions{.sortKeys = true}}) {
        for (const auto& list : lists) {
            json::RecordWriter w(opts);
            w.write(list);
            EXPECT_EQ(w.text(), json::write(json::encode(list), opts));
        }
        json::RecordWriter w(opts);
        w.write(UploadStatus{.ReceivedChunks = 1, .Complete = true});
        EXPECT_EQ(w.text(), json::write(json::encode(UploadStatus{.ReceivedChunks = 1, .Complete = true}), opts));
    }
}

}  // namespace
