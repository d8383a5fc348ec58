/*
 * Feeds tables of text and JSON to three chapter readers and checks what comes back.
 * parseTimestamp turns colon-separated numbers into seconds, parseChapter splits "time=title" and
 * follows the same timestamp rules, and decodeChaptersFile reads a JSON array of chapters. The
 * error texts of the first two are compared in full, so a change of wording there breaks these
 * tests. For unreadable JSON only the failure itself is checked.
 */
#include <gtest/gtest.h>

#include "videos.hpp"

namespace {

// Parts are weighted by 60 and added with their own signs, and none is held to 59: 1:75 is 60 + 75
// = 135, and -1:30 is -60 + 30 = -30. The last case lands exactly on INT64_MAX, as its hours make
// 9223372036854774000 seconds and 30:7 adds 1807.
TEST(ParseTimestamp, Values) {
    struct Case {
        std::string text;
        int64_t want;
    } cases[] = {
        {"90", 90},
        {"1:30", 90},
        {" 1:02:03 ", 3723},
        {"1:75", 135},
        {"0:0:90", 90},
        {"-5", -5},
        {"+5", 5},
        {"-1:30", -30},
        {"1:-30", 30},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"2562047788015215:30:7", INT64_MAX},
    };
    for (const auto& c : cases) {
        auto got = parseTimestamp(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// The number of parts is judged before their content, so "::::" gets the shape message although
// its parts are empty. White space inside the text is not trimmed, hence the quoted " 30".
// 153722867280912931 minutes fit in 64 bits, but times 60 they make 9223372036854775860, which is
// 53 too many.
TEST(ParseTimestamp, Errors) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"1:2:3:4", "expected SS, MM:SS, or H:MM:SS"},
        {"::::", "expected SS, MM:SS, or H:MM:SS"},
        {"", "parse integer \"\": invalid syntax"},
        {"1: 30", "parse integer \" 30\": invalid syntax"},
        {"1:", "parse integer \"\": invalid syntax"},
        {"+", "parse integer \"+\": invalid syntax"},
        {"--5", "parse integer \"--5\": invalid syntax"},
        {"0x10", "parse integer \"0x10\": invalid syntax"},
        {"1_000", "parse integer \"1_000\": invalid syntax"},
        {"1.5", "parse integer \"1.5\": invalid syntax"},
        {"٣", "parse integer \"٣\": invalid syntax"},
        {"9223372036854775808", "parse integer \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", "parse integer \"-9223372036854775809\": value out of range"},
        {"99999999999999999999999", "parse integer \"99999999999999999999999\": value out of range"},
        // Each part fits, but the total in seconds does not.
        {"153722867280912931:0", "timestamp \"153722867280912931:0\" is out of range"},
        {"2562047788015215:30:8", "timestamp \"2562047788015215:30:8\" is out of range"},
        {"-2562047788015215:-30:-9", "timestamp \"-2562047788015215:-30:-9\" is out of range"},
    };
    for (const auto& c : cases) {
        auto got = parseTimestamp(c.text);
        // The value is streamed only when the assertion fails, which is just when there is one to
        // print.
        ASSERT_FALSE(got) << c.text << " gave " << *got;
        EXPECT_EQ(got.error().message, c.want) << c.text;
    }
}

// The first "=" divides time from title, so "90=A=B" keeps "A=B". Both sides lose their outer
// white space, while quotes stay part of the title.
TEST(ParseChapter, Accepted) {
    struct Case {
        std::string text;
        int64_t seconds;
        std::string title;
    } cases[] = {
        {"1:30=Intro", 90, "Intro"},
        {" 1:02:03 = Part two ", 3723, "Part two"},
        {"90=A=B", 90, "A=B"},
        {"-5=X", -5, "X"},
        {"0=\"quoted\" title", 0, "\"quoted\" title"},
    };
    for (const auto& c : cases) {
        auto got = parseChapter(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(got->Timestamp, c.seconds) << c.text;
        EXPECT_EQ(got->Title, c.title) << c.text;
    }
}

// A missing "=" or a blank title is reported as a bad chapter, and the text is quoted with
// escapes, so a tab shows as \t. In " x =X" the outer message quotes the time as given and the
// inner one quotes it trimmed.
TEST(ParseChapter, Rejected) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"1:30=", "invalid chapter \"1:30=\" — want \"MM:SS=Title\""},
        {"1:30", "invalid chapter \"1:30\" — want \"MM:SS=Title\""},
        {"1:30= \t ", "invalid chapter \"1:30= \\t \" — want \"MM:SS=Title\""},
        {"", "invalid chapter \"\" — want \"MM:SS=Title\""},
        {"=Intro", "invalid timestamp \"\": parse integer \"\": invalid syntax"},
        {"1:2:3:4=X", "invalid timestamp \"1:2:3:4\": expected SS, MM:SS, or H:MM:SS"},
        {"1: 30=X", "invalid timestamp \"1: 30\": parse integer \" 30\": invalid syntax"},
        {" x =X", "invalid timestamp \" x \": parse integer \"x\": invalid syntax"},
        {"99999999999999999999=X",
         "invalid timestamp \"99999999999999999999\": parse integer \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        auto got = parseChapter(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.want) << c.text;
    }
}

TEST(ParseChapter, TimestampErrorStaysInspectable) {
    auto got = parseChapter("1:2:3:4=X");
    ASSERT_FALSE(got);
    // The cause is the timestamp reader's own error, without the "invalid timestamp" prefix. It is
    // asserted first because the next line dereferences it.
    ASSERT_TRUE(got.error().cause);
    EXPECT_EQ(got.error().cause->message, "expected SS, MM:SS, or H:MM:SS");
}

// Keys match in any case, unknown keys are skipped even when their values are nested, and white
// space around the array is allowed.
TEST(ChaptersFile, Decodes) {
    auto got = decodeChaptersFile(
        "\n [{\"timestamp\": 90, \"title\": \"Intro\"},"
        " {\"TIMESTAMP\": -3, \"Title\": \"  b  \", \"extra\": [1, {\"x\": null}]},"
        " {\"title\": \"untimed\"}, {\"timestamp\": 5}, {\"timestamp\": 5, \"title\": \"dup\"}] \n");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->has_value());
    // Two layers are unwrapped here: the result, then the optional that tells a list from null.
    const auto& list = **got;
    ASSERT_EQ(list.size(), 5u);
    // File order, no trimming, sorting or de-duplication.
    EXPECT_EQ(list[0].Timestamp, 90);
    EXPECT_EQ(list[0].Title, "Intro");
    EXPECT_EQ(list[1].Timestamp, -3);
    EXPECT_EQ(list[1].Title, "  b  ");
    // An absent timestamp reads as 0 and an absent title as the empty string; neither is an error.
    EXPECT_EQ(list[2].Timestamp, 0);
    EXPECT_EQ(list[2].Title, "untimed");
    EXPECT_EQ(list[3].Title, "");
    EXPECT_EQ(list[4].Title, "dup");
}

// null decodes successfully to no list at all, which callers can tell apart from a list with
// nothing in it.
TEST(ChaptersFile, NullIsNoListAndEmptyArrayIsEmpty) {
    auto null = decodeChaptersFile(" null\n");
    ASSERT_TRUE(null) << null.error().message;
    EXPECT_FALSE(null->has_value());

    auto empty = decodeChaptersFile("[]");
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_TRUE(empty->has_value());
    EXPECT_TRUE((*empty)->empty());
}

// Timestamps must be written as integers, so 90.0 and 1e2 are refused although their values are
// whole. The binary case passes its length because its first byte is zero and would otherwise end
// the string.
TEST(ChaptersFile, Unreadable) {
    // A reader that recursed for each bracket would go 100,000 levels deep here; it has to return
    // an error, not run out of stack.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string name, content;
    } cases[] = {
        {"object", "{\"chapters\": []}"},
        {"byte-order mark", "\xEF\xBB\xBF[]"},
        {"fraction", "[{\"timestamp\": 1.5, \"title\": \"a\"}]"},
        {"whole float", "[{\"timestamp\": 90.0, \"title\": \"a\"}]"},
        {"exponent", "[{\"timestamp\": 1e2, \"title\": \"a\"}]"},
        {"text timestamp", "[{\"timestamp\": \"1:30\", \"title\": \"a\"}]"},
        {"beyond 64 bits", "[{\"timestamp\": 9223372036854775808, \"title\": \"a\"}]"},
        {"number title", "[{\"timestamp\": 1, \"title\": 5}]"},
        {"array element", "[[1, \"a\"]]"},
        {"two values", "[] []"},
        {"empty", ""},
        {"white space only", " \n"},
        {"not UTF-8", "[{\"timestamp\": 1, \"title\": \"caf\xE9\"}]"},
        {"binary", std::string("\x00\x01\x02\xFF\xFE", 5)},
        {"deeply nested", deep},
        {"truncated", "[{\"timestamp\": 1, \"title\": \"a\""},
    };
    for (const auto& c : cases) {
        auto got = decodeChaptersFile(c.content);
        EXPECT_FALSE(got) << c.name;
    }
}

}  // namespace
