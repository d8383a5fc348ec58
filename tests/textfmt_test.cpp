#include <gtest/gtest.h>

#include "textfmt.hpp"

namespace {

TEST(Quote, EscapesLikePercentQ) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"Demo", "\"Demo\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Users\\ann", "\"C:\\\\Users\\\\ann\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xac\""},
        {"\xff" "a\xc3", "\"\\xffa\\xc3\""},
        {"\xc2\x85", "\"\\u0085\""},            // C1 control
        {"\xe2\x80\x8b", "\"\\u200b\""},        // zero-width space
        {"\xef\xbb\xbf", "\"\\ufeff\""},        // byte-order mark
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // tag character
        {"a\xc2\xa0" "b", "\"a\\u00a0b\""},     // no-break space
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(RuneCount, CountsCodePointsNotBytes) {
    EXPECT_EQ(runeCount("abc"), 3u);
    EXPECT_EQ(runeCount("\xe2\x80\x94"), 1u);
    EXPECT_EQ(runeCount("\xff\xfe"), 2u);
    EXPECT_EQ(padRight("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
    EXPECT_EQ(padRight("longer than", 4), "longer than");
}

TEST(TrimSpace, BothEnds) {
    EXPECT_EQ(trimSpace(" \t y \r\n"), "y");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("a b"), "a b");
}

// Protocol names fold A-Z only: the letters' neighbours and UTF-8 bytes stay as they are.
TEST(CaseFolding, AsciiLettersOnly) {
    EXPECT_EQ(toLower("@AZ[`az{ Content-Type \xc3\x89"), "@az[`az{ content-type \xc3\x89");
    EXPECT_TRUE(equalFold("Content-TYPE", "content-type"));
    EXPECT_TRUE(equalFold("", ""));
    EXPECT_FALSE(equalFold("content-type", "content-typ"));
    EXPECT_FALSE(equalFold("@", "`"));
    EXPECT_FALSE(equalFold("[", "{"));
    EXPECT_FALSE(equalFold("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
