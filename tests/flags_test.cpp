#include <gtest/gtest.h>

#include "flags.hpp"
#include "support/capture.hpp"

namespace {

TEST(ParseInt, Literals) {
    struct Case {
        std::string text;
        std::optional<int64_t> want;
        std::string err;
    } cases[] = {
        {"0", 0, ""},           {"42", 42, ""},        {"-7", -7, ""},          {"+7", 7, ""},
        {"0x1F", 31, ""},       {"0X1f", 31, ""},      {"0o17", 15, ""},        {"017", 15, ""},
        {"0b101", 5, ""},       {"1_000", 1000, ""},   {"0x_1F", 31, ""},       {"0_7", 7, ""},
        {"-0x10", -16, ""},     {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", std::nullopt, "value out of range"},
        {"-9223372036854775809", std::nullopt, "value out of range"},
        {"99999999999999999999999", std::nullopt, "value out of range"},
        {"", std::nullopt, "parse error"},      {"x", std::nullopt, "parse error"},
        {"1__0", std::nullopt, "parse error"},  {"_1", std::nullopt, "parse error"},
        {"1_", std::nullopt, "parse error"},    {"08", std::nullopt, "parse error"},
        {"0x", std::nullopt, "parse error"},    {"1.5", std::nullopt, "parse error"},
        {" 1", std::nullopt, "parse error"},    {"--1", std::nullopt, "parse error"},
    };
    for (const auto& c : cases) {
        auto got = flags::parseInt(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, c.err) << c.text;
        }
    }
}

TEST(ParseBool, Words) {
    for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(flags::parseBool(t), true) << t;
    for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(flags::parseBool(f), false) << f;
    for (std::string bad : {"yes", "tRUE", "", "2", "on"}) EXPECT_FALSE(flags::parseBool(bad)) << bad;
}

struct Parsed {
    Status status;
    std::string err;
    std::string title;
    int64_t limit = 0;
    bool json = false;
    std::vector<std::string> rest;
};

Parsed parseSample(std::vector<std::string> args) {
    CapturedStreams streams;
    Parsed p;
    flags::FlagSet fs("sample");
    fs.stringFlag("title", &p.title, "video title");
    fs.intFlag("limit", &p.limit, "cap the number");
    fs.boolFlag("json", &p.json, "print JSON");
    p.status = fs.parse(args);
    p.err = streams.err.str();
    p.rest = fs.args();
    return p;
}

const std::string sampleSummary =
    "Usage of sample:\n"
    "  -json\n    \tprint JSON\n"
    "  -limit int\n    \tcap the number\n"
    "  -title string\n    \tvideo title\n";

TEST(FlagSet, ValueForms) {
    Parsed p = parseSample({"--title=a=b", "-limit", "5", "--json", "file", "--limit=9"});
    ASSERT_TRUE(p.status);
    EXPECT_EQ(p.title, "a=b");
    EXPECT_EQ(p.limit, 5);
    EXPECT_TRUE(p.json);
    EXPECT_EQ(p.rest, (std::vector<std::string>{"file", "--limit=9"}));
    EXPECT_EQ(p.err, "");
}

TEST(FlagSet, BooleansNeverTakeTheNextArgument) {
    Parsed p = parseSample({"--json", "false"});
    ASSERT_TRUE(p.status);
    EXPECT_TRUE(p.json);
    EXPECT_EQ(p.rest, std::vector<std::string>{"false"});
    Parsed q = parseSample({"--json=false"});
    ASSERT_TRUE(q.status);
    EXPECT_FALSE(q.json);
}

TEST(FlagSet, ValueFlagTakesNextArgumentEvenWithDash) {
    Parsed p = parseSample({"--title", "-x"});
    ASSERT_TRUE(p.status);
    EXPECT_EQ(p.title, "-x");
}

TEST(FlagSet, StopsAtPositionalDoubleDashAndLoneDash) {
    EXPECT_EQ(parseSample({"--", "--json"}).rest, std::vector<std::string>{"--json"});
    EXPECT_FALSE(parseSample({"--", "--json"}).json);
    EXPECT_EQ(parseSample({"-", "--json"}).rest, (std::vector<std::string>{"-", "--json"}));
    Parsed p = parseSample({"ID", "--json"});
    EXPECT_FALSE(p.json);
    EXPECT_EQ(p.rest, (std::vector<std::string>{"ID", "--json"}));
}

TEST(FlagSet, LastValueWins) {
    Parsed p = parseSample({"--title", "a", "-title", "b"});
    EXPECT_EQ(p.title, "b");
}

TEST(FlagSet, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, "flag provided but not defined: -bogus"},
        {{"--title"}, "flag needs an argument: -title"},
        {{"--limit", "x"}, "invalid value \"x\" for flag -limit: parse error"},
        {{"--limit=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
        {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
        {{"---json"}, "bad flag syntax: ---json"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        Parsed p = parseSample(c.args);
        ASSERT_FALSE(p.status) << c.message;
        EXPECT_EQ(p.status.error().message, c.message);
        EXPECT_EQ(p.err, c.message + "\n" + sampleSummary);
    }
}

TEST(FlagSet, HelpPrintsOnlyTheSummary) {
    for (std::string h : {"-h", "-help", "--help", "--h"}) {
        Parsed p = parseSample({h});
        ASSERT_FALSE(p.status);
        EXPECT_EQ(p.status.error().message, "flag: help requested");
        EXPECT_EQ(p.err, sampleSummary);
    }
}

TEST(FlagSet, RepeatableValueFlag) {
    struct Collect : flags::FlagValue {
        std::vector<std::string> items;
        Status set(const std::string& t) override {
            items.push_back(t);
            return {};
        }
        std::string string() const override { return ""; }
    } tags;
    CapturedStreams streams;
    flags::FlagSet fs("upload");
    fs.valueFlag("tag", &tags, "attach a tag (repeatable)");
    ASSERT_TRUE(fs.parse({"--tag", "a", "-tag=b,c", "file"}));
    EXPECT_EQ(tags.items, (std::vector<std::string>{"a", "b,c"}));
    EXPECT_EQ(fs.summary(), "Usage of upload:\n  -tag value\n    \tattach a tag (repeatable)\n");
    EXPECT_TRUE(fs.wasSet("tag"));
}

TEST(FlagSet, NamedInReadsArgumentsAsParseWould) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"file", "--json", "-limit", "3"}, {"json", "limit"}},
        {{"--title=x", "-title", "y", "--json=false"}, {"title", "json"}},
        {{"--title", "--json"}, {"title"}},       // the title's value, not a flag
        {{"--json", "--limit"}, {"json", "limit"}},  // a value flag at the end still counts
        {{"--bogus", "--json", "-", "---json"}, {"json"}},
        {{"--", "--json"}, {}},
        {{"file", "other"}, {}},
    };
    for (const auto& c : cases) {
        CapturedStreams streams;
        std::string title;
        int64_t limit = 0;
        bool json = false;
        flags::FlagSet fs("sample");
        fs.stringFlag("title", &title, "");
        fs.intFlag("limit", &limit, "");
        fs.boolFlag("json", &json, "");
        EXPECT_EQ(fs.namedIn(c.args), c.want) << ::testing::PrintToString(c.args);
        EXPECT_EQ(streams.err.str(), "");
    }
}

TEST(FlagSet, WasSetOnlyForGivenFlags) {
    CapturedStreams streams;
    std::string title, desc;
    flags::FlagSet fs("edit");
    fs.stringFlag("title", &title, "");
    fs.stringFlag("description", &desc, "");
    ASSERT_TRUE(fs.parse({"--title="}));
    EXPECT_TRUE(fs.wasSet("title"));
    EXPECT_FALSE(fs.wasSet("description"));
}

}  // namespace
