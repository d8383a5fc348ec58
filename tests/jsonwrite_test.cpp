#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "json.hpp"
#include "jsonwrite.hpp"

namespace {

TEST(JsonWrite, NumbersInShortestForm) {
    struct Case {
        double f;
        std::string want;
    } cases[] = {
        {120, "120"},     {83.7, "83.7"},         {12.5, "12.5"},          {0, "0"},
        {-0.5, "-0.5"},   {1e20, "100000000000000000000"},                  {1e21, "1e+21"},
        {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"},    {0.1, "0.1"},
        {123456789.125, "123456789.125"},
        // Whole numbers past 2^53: the shortest digits that read back, then zeros.
        {18446744073709551615.0, "18446744073709552000"}, {1152921504606846976.0, "1152921504606847000"},
        {-9.223372036854775808e18, "-9223372036854776000"}, {9007199254740992.0, "9007199254740992"},
        {0.000123, "0.000123"}, {-0.0, "-0"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::formatNumber(c.f), c.want) << c.f;
}

// Any double in the plain range is written without an exponent, reads back as
// itself, and no shorter text would.
TEST(JsonWrite, PlainNumbersReadBackAndAreShortest) {
    std::mt19937_64 rng(28);
    for (int i = 0; i < 20000; ++i) {
        double f = std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng), int(rng() % 90) - 20);
        if (rng() % 2) f = -f;
        if (std::fabs(f) < 1e-6 || std::fabs(f) >= 1e21) continue;
        std::string s = json::formatNumber(f);
        ASSERT_EQ(s.find('e'), std::string::npos) << s;
        ASSERT_EQ(std::strtod(s.c_str(), nullptr), f) << s;
        // The same significant digits as the shortest scientific form.
        char shortest[32];
        auto end = std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific).ptr;
        auto significant = [](std::string_view t) {
            std::string d;
            for (char c : t.substr(0, t.find('e')))
                if (c >= '0' && c <= '9') d += c;
            d.erase(0, d.find_first_not_of('0'));
            d.erase(d.find_last_not_of('0') + 1);
            return d;
        };
        ASSERT_EQ(significant(s), significant({shortest, end})) << s;
    }
}

TEST(JsonWrite, EscapesAndLayout) {
    json::Value v = json::Value::object();
    v["s"] = "<a href=\"x\">&amp;</a>\n\t\x01\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\x7f";
    v["bad"] = "\xff";
    v["empty"] = json::Value::array();
    v["obj"] = json::Value::object();
    EXPECT_EQ(json::compact(v),
              R"({"s":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\t\u0001\u2028\u2029)"
              "\xc3\xa9\x7f"
              R"(","bad":"\ufffd","empty":[],"obj":{}})");
    json::Value nested = {{"b", {1, 2}}, {"a", json::Value::object()}};
    EXPECT_EQ(json::indented(nested), "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {}\n}");
    EXPECT_EQ(json::write(nested, {.sortKeys = true}), R"({"a":{},"b":[1,2]})");
}

// Plain text is passed over a word at a time: a byte that needs an escape is caught
// wherever it falls in a word.
TEST(JsonWrite, EscapesAtEveryPlaceInALongString) {
    struct Case {
        std::string raw, written;
    } cases[] = {
        {"<", R"(\u003c)"}, {">", R"(\u003e)"}, {"&", R"(\u0026)"}, {"\"", R"(\")"}, {"\\", R"(\\)"},
        {"\n", R"(\n)"}, {"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"}, {"\xe2\x80\xa8", R"(\u2028)"},
        {"\xff", R"(\ufffd)"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"}, {" ", " "},
    };
    for (const auto& c : cases) {
        for (size_t at = 0; at <= 17; ++at) {
            std::string plain(17, 'a');
            json::Value v = plain.substr(0, at) + c.raw + plain.substr(at);
            EXPECT_EQ(json::compact(v), "\"" + plain.substr(0, at) + c.written + plain.substr(at) + "\"")
                << c.written << " at " << at;
        }
    }
}

}  // namespace
