#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "client.hpp"
#include "json.hpp"
#include "jsonstream.hpp"

namespace {

TEST(JsonRecords, VideoOmitsEmptyFieldsInFieldOrder) {
    Video v{.ID = "abc", .Title = "Demo", .Privacy = "unlisted", .Status = "ready", .CreatedAt = "2026-01-01T00:00:00Z"};
    EXPECT_EQ(json::compact(json::encode(v)),
              R"({"id":"abc","title":"Demo","privacy":"unlisted","status":"ready","createdAt":"2026-01-01T00:00:00Z"})");
    v.Description = "d";
    v.Duration = 83.7;
    v.Tags = {"t"};
    v.Chapters = {{75, "Intro"}};
    v.ViewCount = 7;
    v.URL = "https://x/abc";
    EXPECT_EQ(json::compact(json::encode(v)),
              R"({"id":"abc","title":"Demo","description":"d","privacy":"unlisted","status":"ready","duration":83.7,)"
              R"("tags":["t"],"chapters":[{"timestamp":75,"title":"Intro"}],"viewCount":7,"url":"https://x/abc",)"
              R"("createdAt":"2026-01-01T00:00:00Z"})");
}

TEST(JsonRecords, DecodeMatchesKeysRegardlessOfCase) {
    auto v = json::parseAs<Video>(R"({"ID":"x","TITLE":"T","title":"exact","unknown":{"deep":[1]},"viewcount":3,"Duration":1.5})");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->ID, "x");
    EXPECT_EQ(v->Title, "exact") << "an exact match wins over a case-folded one";
    EXPECT_EQ(v->ViewCount, 3);
    EXPECT_EQ(v->Duration, 1.5);
    EXPECT_EQ(v->Privacy, "") << "missing keys stay empty";
}

TEST(JsonRecords, WrongTypesAreErrors) {
    for (std::string bad : {R"({"id":5})", R"({"viewCount":"5"})", R"({"viewCount":1.5})", R"({"viewCount":1e2})",
                            R"({"viewCount":9223372036854775808})", R"({"tags":"a"})", R"({"chapters":[{"timestamp":"1:30"}]})",
                            R"([])", R"("video")"}) {
        EXPECT_FALSE(json::parseAs<Video>(bad)) << bad;
    }
    EXPECT_TRUE(json::parseAs<Video>(R"({"id":null,"tags":null,"viewCount":-9223372036854775808})"));
}

// Both readers take their key and type rules from one place, so comparing them
// cannot catch a fault in a rule: these are the rules themselves, asked of each.
TEST(JsonRecords, BothReadersPickKeysAndReportTypesByTheSameRules) {
    struct Case {
        const char* text;
        const char* title;  // what Title holds, or nullptr when decoding fails
        const char* error;
    } cases[] = {
        {R"({"TITLE":"folded","title":"exact"})", "exact", ""},
        {R"({"title":"exact","TITLE":"folded"})", "exact", ""},
        {R"({"Title":"first spelling","TITLE":"second"})", "first spelling", ""},
        {R"({"Title":5,"title":"exact"})", "exact", ""},  // a value never picked is never checked
        {R"({"title":"x","title":"last"})", "last", ""},
        {R"({"tItLe":null})", "", ""},
        {R"({"titl":"x","titles":"y"})", "", ""},
        {R"({"title":5})", nullptr, R"(json: cannot unmarshal number 5 into field "title" of type string)"},
        {R"({"viewCount":"5","title":true})", nullptr, R"(json: cannot unmarshal bool into field "title" of type string)"},
        {R"({"viewCount":18446744073709551615})", nullptr,
         R"(json: cannot unmarshal number 18446744073709551615 into field "viewCount" of type int64)"},
        {R"({"duration":"long"})", nullptr, R"(json: cannot unmarshal string into field "duration" of type float64)"},
        {R"({"tags":{}})", nullptr, R"(json: cannot unmarshal object into field "tags" of type array)"},
        {R"({"chapters":[[]]})", nullptr, R"(json: cannot unmarshal array into field "chapters" of type object)"},
        {R"([])", nullptr, "json: cannot unmarshal array into a value of type object"},
    };
    for (const auto& c : cases) {
        auto whole = json::parseAs<Video>(c.text);
        auto streamed = json::decodeStreamed<Video>(c.text);
        for (const auto* got : {&whole, &streamed}) {
            const char* reader = got == &whole ? "whole text" : "streamed";
            if (c.title) {
                ASSERT_TRUE(*got) << c.text << " " << reader << ": " << got->error().message;
                EXPECT_EQ((*got)->Title, c.title) << c.text << " " << reader;
            } else {
                ASSERT_FALSE(*got) << c.text << " " << reader;
                EXPECT_EQ(got->error().message, c.error) << c.text << " " << reader;
            }
        }
    }
}

// A value built in the program can hold what no JSON text can.
TEST(JsonRecords, AnInfiniteNumberIsNotAFloat) {
    Video v;
    EXPECT_FALSE(json::decode(json::Value{{"duration", std::numeric_limits<double>::infinity()}}, v));
    EXPECT_TRUE(json::decode(json::Value{{"duration", 2}}, v));
    EXPECT_EQ(v.Duration, 2);
}

TEST(JsonRecords, NullListStaysDistinguishable) {
    auto null = json::parseAs<VideoList>("null");
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->has_value());
    EXPECT_EQ(json::compact(json::encode(*null)), "null");
    auto empty = json::parseAs<VideoList>("[]");
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ(json::compact(json::encode(*empty)), "[]");
}

TEST(JsonParse, TrailingDataAndDepth) {
    EXPECT_FALSE(json::parse("{} x"));
    EXPECT_TRUE(json::parse("{} x", {.ignoreTrailing = true}));
    EXPECT_TRUE(json::parse("  [1] \n"));
    EXPECT_FALSE(json::parse(""));
    EXPECT_FALSE(json::parse("\xef\xbb\xbf[]"));
    EXPECT_FALSE(json::parse("\"\xff\""));
    std::string deep(20000, '[');
    auto r = json::parse(deep + std::string(20000, ']'));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("depth"), std::string::npos);
}

// "k0":v0,"k1":v1,... for keys from..to-1, each value made by value(i).
std::string members(int from, int to, const std::function<std::string(int)>& value) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "" : ",") + fmt::format(R"("k{}":{})", i, value(i));
    return out;
}

TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
    auto num = [](int i) { return std::to_string(i); };
    auto neg = [](int i) { return std::to_string(-i); };
    struct Case {
        std::string name, in, want;
    } cases[] = {
        {"narrow", R"({"a":1,"b":2,"a":{"x":[3]}})", R"({"a":{"x":[3]},"b":2})"},
        {"wide", "{" + members(0, 40, num) + R"(,"k3":"again","k39":{"x":[1]},"k40":40})",
         "{" + members(0, 3, num) + R"(,"k3":"again",)" + members(4, 39, num) + R"(,"k39":{"x":[1]},"k40":40})"},
        {"every key twice, past several table sizes", "{" + members(0, 700, num) + "," + members(0, 700, neg) + "}",
         "{" + members(0, 700, neg) + "}"},
        {"wide inside an array", "[{" + members(0, 30, num) + R"(,"k0":"x"},{"k0":1}])",
         R"([{"k0":"x",)" + members(1, 30, num) + R"(},{"k0":1}])"},
        {"three times, containers as values", R"({"a":[1],"b":2,"a":{"x":1},"a":[3,{"a":4,"a":5}]})",
         R"({"a":[3,{"a":5}],"b":2})"},
        {"wide, three times, containers as values", "{" + members(0, 20, num) + R"(,"k5":[1],"k0":{"y":2},"k5":{"z":[]}})",
         R"({"k0":{"y":2},)" + members(1, 5, num) + R"(,"k5":{"z":[]},)" + members(6, 20, num) + "}"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.in);
        ASSERT_TRUE(v) << c.name << ": " << v.error().message;
        EXPECT_EQ(json::compact(*v), c.want) << c.name;
    }
}

// Wide objects of random keys, many repeated, come out as the library's own
// reader makes them (it keeps a repeated key's first place and last value too).
TEST(JsonParse, WideObjectsWithRepeatsMatchTheLibraryReader) {
    std::mt19937 random(7);
    for (int width : {17, 300, 20000}) {
        std::uniform_int_distribution<int> name(0, width / 2), kind(0, 3);
        std::string text = "[{";
        for (int i = 0; i < width; ++i) {
            std::string values[] = {std::to_string(i), fmt::format(R"({{"n":{},"n":[{}]}})", i, i), "[]", R"("s")"};
            text += fmt::format(R"({}"key{}":{})", i ? "," : "", name(random), values[kind(random)]);
        }
        text += "}]";
        auto v = json::parse(text);
        ASSERT_TRUE(v) << width << ": " << v.error().message;
        EXPECT_EQ(json::compact(*v), json::compact(json::Value::parse(text))) << width;
    }
}

// Every container is sized from a scan of the text before it is built; a scan that
// miscounted (a bracket, comma or escaped quote inside a string) shows as spare or
// missing room.
TEST(JsonParse, ContainersAreReservedToTheirSize) {
    std::function<void(const json::Value&, const std::string&)> expectExact = [&](const json::Value& v, const std::string& in) {
        if (v.is_array()) {
            EXPECT_EQ(v.get_ref<const json::Value::array_t&>().capacity(), v.size()) << in << " at " << v.dump();
        } else if (v.is_object()) {
            EXPECT_EQ(v.get_ref<const json::Value::object_t&>().capacity(), v.size()) << in << " at " << v.dump();
        } else {
            return;
        }
        for (const auto& child : v) expectExact(child, in);
    };
    for (std::string in : {
             R"({"a":[1,2,3],"b":{"c":"]},[{\"","d":[]},"e":{}})",
             " [ [ ] ,\t[ 1 ,\n[ 2 ] ] , { \"k\" : { } } ]\r\n",
             R"(["\\", "x\"],", [1, "\\\"{"], {"\\":[true,false,null]}])",
             R"([[[[[1]]]],"[[[",[-1.5e3,0]])",
         }) {
        auto v = json::parse(in);
        ASSERT_TRUE(v) << in << ": " << v.error().message;
        expectExact(*v, in);
    }
}

// The scan runs before the parser has checked anything: text that is no JSON, as
// a hostile peer sends it, must not make it reserve room for values that never come.
TEST(JsonParse, ScanOfInvalidTextReservesLittle) {
    std::string commas = "{0";
    while (commas.size() < (1 << 20)) commas += ",0";
    struct Case {
        std::string text;
        std::vector<size_t> sizes;
    } cases[] = {
        {commas, {0}},
        {R"({"a" "b" "c" "d"})", {0}},
        {R"({"a":"b":"c":"d"})", {1}},
        {R"({:0,:0,:0})", {0}},
        {R"([{0,0,0},{"k":1,},[1,2,]])", {3, 0, 1, 2}},
        {R"({"a":1,"b":[1,2],"c":{}})", {3, 2, 0}},  // valid: exact
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::detail::containerSizes(c.text, json::maxNesting), c.sizes) << c.text.substr(0, 40);
    }
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedWhateverTheCallerAsks) {
    std::string deep = std::string(json::maxNesting + 1, '[') + std::string(json::maxNesting + 1, ']');
    for (size_t asked : {json::maxNesting, size_t(10000)}) {
        auto v = json::parse(deep, {.maxDepth = asked});
        ASSERT_FALSE(v) << asked;
        EXPECT_EQ(v.error().message, fmt::format("exceeded max depth of {}", json::maxNesting));
    }
    EXPECT_TRUE(json::parse(deep.substr(1, deep.size() - 2)));
}

TEST(JsonParse, KeepNumberTextRoundTrips) {
    std::string in = R"({"a":12345678901234567890123,"b":0.1000000000000000055511151231257827,"c":1.0,"d":1e2,"e":-3})";
    auto v = json::parse(in, {.keepNumberText = true});
    ASSERT_TRUE(v);
    EXPECT_EQ(json::compact(*v), in);
}

}  // namespace
