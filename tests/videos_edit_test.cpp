#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "refservice.hpp"
#include "streams.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"
#include "support/pty.hpp"
#include "videos.hpp"

namespace {

constexpr const char* machineToken = "tok-edit-tests";

// Commands run in-process against the reference service with a machine token, so
// access resolution itself sends nothing: every recorded request is the command's.
class VideoCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        server.emplace("REELBOX_SERVER", (svc.baseURL() + "/").c_str());
        Video demo;
        demo.ID = "x7k2";
        demo.Title = "Demo";
        demo.Privacy = "unlisted";
        demo.Status = "ready";
        demo.Chapters = {{0, "Start"}};
        demo.CreatedAt = "2026-01-15T09:30:00Z";
        svc.addVideo(demo);
        demo.ID = "a/b c";
        demo.Title = "Slashed";
        svc.addVideo(demo);
    }

    std::string writeFile(const std::string& name, const std::string& content) {
        std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    void expectOneRequest(const std::string& method, const std::string& target, const std::string& body) {
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, method);
        EXPECT_EQ(reqs[0].target, target);
        EXPECT_EQ(reqs[0].body, body);
        EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + machineToken);
        EXPECT_EQ(reqs[0].header("content-type"), body.empty() ? "" : "application/json");
    }

    refservice::Service svc{{.tokens = {machineToken}}};
    TempDir dir;
    ScopedEnv home{"REELBOX_HOME", dir.path().c_str()};
    ScopedEnv token{"REELBOX_TOKEN", machineToken};
    std::optional<ScopedEnv> server;
};

struct LocalError {
    std::vector<std::string> args;
    std::string message;
};

// Usage and local checks fail before anything reaches the service.
void expectLocalErrors(refservice::Service& svc, const std::vector<LocalError>& cases) {
    for (const auto& c : cases) {
        svc.clearRequests();
        RunResult r = runCommand(c.args);
        std::string line = "error: " + c.message + "\n";
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_TRUE(r.err.ends_with(line)) << r.err;
        EXPECT_TRUE(svc.requests().empty()) << c.message;
    }
}

TEST_F(VideoCommands, EditLocalErrors) {
    expectLocalErrors(svc, {
        {{"edit"}, "usage: reelbox edit <ID> [--title ...] [--description ...] [--privacy ...] [--password ...]"},
        {{"edit", "--title", "x"}, "usage: reelbox edit <ID> [--title ...] [--description ...] [--privacy ...] [--password ...]"},
        {{"edit", "x7k2"}, "nothing to change — pass at least one of --title/--description/--privacy/--password"},
        {{"edit", "--json", "x7k2"}, "nothing to change — pass at least one of --title/--description/--privacy/--password"},
        {{"edit", "x7k2", "--title", "New"}, "nothing to change — pass at least one of --title/--description/--privacy/--password"},
        {{"edit", "--privacy", "password", "x7k2"}, "--privacy password requires --password"},
        {{"edit", "--title=T", "-privacy=password", "x7k2"}, "--privacy password requires --password"},
        {{"edit", "--colour", "red", "x7k2"}, "flag provided but not defined: -colour"},
        {{"edit", "-h"}, "flag: help requested"},
    });
}

TEST_F(VideoCommands, EditSendsExactlyTheGivenFields) {
    struct Case {
        std::vector<std::string> flags;
        std::string body;
    } cases[] = {
        {{"--title", ""}, R"({"title":""})"},
        {{"--title", "a", "--title", "b"}, R"({"title":"b"})"},
        {{"--privacy", "password", "--password", ""}, R"({"password":"","privacy":"password"})"},
        {{"--password", "s3cret", "--privacy", "password"}, R"({"password":"s3cret","privacy":"password"})"},
        {{"--title=<T&>", "--description", "d", "--privacy", "public"},
         R"({"description":"d","privacy":"public","title":"\u003cT\u0026\u003e"})"},
        {{"--password", "only"}, R"({"password":"only"})"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        std::vector<std::string> args = {"edit"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("a/b c");
        RunResult r = runCommand(args);
        EXPECT_EQ(r.status, 0) << c.body << r.err;
        expectOneRequest("PATCH", "/api/videos/a%2Fb%20c", c.body);
    }
}

TEST_F(VideoCommands, EditOutputs) {
    RunResult r = runCommand({"edit", "--title", "Say \"hi\"", "--privacy", "public", "x7k2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Updated x7k2 — \"Say \\\"hi\\\"\" (public)\n");
    EXPECT_EQ(r.err, "");

    r = runCommand({"edit", "--json", "--description", "Notes & more", "x7k2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"id\": \"x7k2\",\n"
              "  \"title\": \"Say \\\"hi\\\"\",\n"
              "  \"description\": \"Notes \\u0026 more\",\n"
              "  \"privacy\": \"public\",\n"
              "  \"status\": \"ready\",\n"
              "  \"chapters\": [\n"
              "    {\n"
              "      \"timestamp\": 0,\n"
              "      \"title\": \"Start\"\n"
              "    }\n"
              "  ],\n"
              "  \"createdAt\": \"2026-01-15T09:30:00Z\"\n"
              "}\n");
}

TEST_F(VideoCommands, EditPassesServiceRefusalsOn) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // The tier is the service's to judge; the local check is exact.
        {{"edit", "--privacy", "Password", "x7k2"}, "error: /api/videos/x7k2: 400 invalid privacy \"Password\"\n"},
        {{"edit", "--title", "T", "nope"}, "error: /api/videos/nope: 404 not found\n"},
    };
    for (const auto& c : cases) {
        RunResult r = runCommand(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(svc.video("x7k2")->Privacy, "unlisted");
}

TEST_F(VideoCommands, ChaptersLocalErrors) {
    std::string object = writeFile("object.json", R"({"chapters": []})");
    std::string bom = writeFile("bom.json", "\xEF\xBB\xBF[]");
    std::string binary = writeFile("binary.json", std::string("\x00\x9f\xff\x01", 4));
    std::string latin1 = writeFile("latin1.json", "[{\"timestamp\": 1, \"title\": \"caf\xE9\"}]");
    std::string nested = writeFile("nested.json", std::string(200000, '['));
    std::string huge = dir.file("huge.json");
    std::filesystem::resize_file(writeFile("huge.json", "["), 1LL << 32);
    std::string missing = dir.file("missing.json");
    const std::string exactlyOne = "pass exactly one of --set <file.json> or --add \"MM:SS=Title\"";
    expectLocalErrors(svc, {
        {{"chapters"}, "usage: reelbox chapters <ID> --set <file.json> | --add \"MM:SS=Title\""},
        {{"chapters", "x7k2"}, exactlyOne},
        {{"chapters", "--set", "", "--add", "", "x7k2"}, exactlyOne},
        {{"chapters", "--set", object, "--add", "1:30=Intro", "x7k2"}, exactlyOne},
        {{"chapters", "x7k2", "--add", "1:30=Intro"}, exactlyOne},
        {{"chapters", "--add", "1:30", "x7k2"}, "invalid chapter \"1:30\" — want \"MM:SS=Title\""},
        {{"chapters", "--add", "1: 30=X", "x7k2"}, "invalid timestamp \"1: 30\": parse integer \" 30\": invalid syntax"},
        {{"chapters", "--set", missing, "x7k2"}, "read " + missing + ": open " + missing + ": " + thisSystem.notFound},
        {{"chapters", "--set", object, "x7k2"}, "parse " + object + ": json: cannot unmarshal object into a value of type array"},
    });
    // The reader's wording is its own; the prefix and the silence towards the service are ours.
    for (const auto& path : {bom, binary, latin1, nested, huge}) {
        svc.clearRequests();
        RunResult r = runCommand({"chapters", "--set", path, "x7k2"});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_TRUE(r.err.starts_with("error: parse " + path + ": ")) << r.err;
        EXPECT_TRUE(svc.requests().empty()) << path;
    }
}

TEST_F(VideoCommands, ChaptersSetSendsTheFileInOrder) {
    struct Case {
        std::string file, body, out;
    } cases[] = {
        {R"([{"timestamp": 90, "title": "Intro"}, {"Timestamp": 5, "TITLE": " b ", "x": 1}])",
         R"({"chapters":[{"timestamp":90,"title":"Intro"},{"timestamp":5,"title":" b "}]})", "a/b c now has 2 chapter(s)\n"},
        {" [] \n", R"({"chapters":[]})", "a/b c now has 0 chapter(s)\n"},
        {"null", R"({"chapters":null})", "a/b c now has 0 chapter(s)\n"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        RunResult r = runCommand({"chapters", "--set", writeFile("ch.json", c.file), "a/b c"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        expectOneRequest("PUT", "/api/videos/a%2Fb%20c/chapters", c.body);
    }
}

TEST_F(VideoCommands, ChaptersAddAppends) {
    RunResult r = runCommand({"chapter", "--add", " 1:02:03 = Part two ", "x7k2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x7k2 now has 2 chapter(s)\n");
    expectOneRequest("POST", "/api/videos/x7k2/chapters", R"({"timestamp":3723,"title":"Part two"})");

    svc.clearRequests();
    r = runCommand({"chapters", "--json", "--add=90=A=B", "x7k2"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectOneRequest("POST", "/api/videos/x7k2/chapters", R"({"timestamp":90,"title":"A=B"})");
    auto printed = json::parseAs<Video>(r.out);
    ASSERT_TRUE(printed) << r.out;
    ASSERT_EQ(printed->Chapters.size(), 3u);
    EXPECT_EQ(printed->Chapters[2].Title, "A=B");
    EXPECT_TRUE(r.out.ends_with("}\n"));
}

TEST_F(VideoCommands, RmRefusesWithoutTerminal) {
    expectLocalErrors(svc, {
        {{"rm"}, "usage: reelbox rm <ID> [--force]"},
        {{"rm", "--yes", "x7k2"}, "flag provided but not defined: -yes"},
    });
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"rm", "x7k2"}, "error: refusing to delete x7k2 without --force (non-interactive)\n"},
        // A flag after the id is an argument, so this is not forced.
        {{"delete", "x7k2", "--force"}, "error: refusing to delete x7k2 without --force (non-interactive)\n"},
        {{"remove", "a\x1b[2Jb"}, "error: refusing to delete \"a\\x1b[2Jb\" without --force (non-interactive)\n"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        RunResult r = runCommand(c.args, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(svc.requests().empty());
    }
    EXPECT_TRUE(svc.video("x7k2"));
}

TEST_F(VideoCommands, RmForceDeletes) {
    Video odd;
    odd.ID = "a\x1b[2Jb";
    svc.addVideo(odd);
    struct Case {
        std::string id, target, out;
    } cases[] = {
        {"a/b c", "/api/videos/a%2Fb%20c", "Deleted a/b c\n"},
        {"a\x1b[2Jb", "/api/videos/a%1B%5B2Jb", "Deleted \"a\\x1b[2Jb\"\n"},
    };
    for (const auto& c : cases) {
        svc.clearRequests();
        RunResult r = runCommand({"rm", "--force", c.id});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        expectOneRequest("DELETE", c.target, "");
        EXPECT_FALSE(svc.video(c.id));
    }
    RunResult r = runCommand({"rm", "--force", "a/b c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: /api/videos/a/b c: 404 not found\n");
}

// Runs a command with standard input on a terminal where the answer is already typed.
RunResult runOnTerminal(const std::vector<std::string>& args, const std::string& typed) {
    PseudoTerminal term(false);
    term.type(typed);
    CapturedStreams streams;
    setInStream(&term.reader());
    RunResult r;
    r.status = run(Context::background(), args);
    r.out = streams.out.str();
    r.err = streams.err.str();
    return r;
}

TEST_F(VideoCommands, RmAsksOnTerminal) {
    SKIP_WITHOUT_PTY();
    const std::string eof = "\x04";  // the terminal's end-of-input character
    struct Case {
        std::string typed;
        bool deletes;
    } cases[] = {
        {"y\n", true}, {"Y\n", true}, {"yes\n", true}, {" YES \r\n", true},
        {"\n", false}, {"n\n", false}, {"yep\n", false}, {eof, false},
    };
    const Video demo = *svc.video("x7k2");
    for (const auto& c : cases) {
        if (!svc.video("x7k2")) svc.addVideo(demo);
        svc.clearRequests();
        RunResult r = runOnTerminal({"rm", "x7k2"}, c.typed);
        std::string prompt = "Delete \"Demo\" (x7k2)? [y/N] ";
        if (c.deletes) {
            EXPECT_EQ(r.status, 0) << c.typed << r.err;
            EXPECT_EQ(r.out, prompt + "Deleted x7k2\n") << c.typed;
            EXPECT_FALSE(svc.video("x7k2")) << c.typed;
        } else {
            EXPECT_EQ(r.status, 1) << c.typed;
            EXPECT_EQ(r.out, prompt) << c.typed;
            EXPECT_EQ(r.err, "error: aborted\n") << c.typed;
            EXPECT_TRUE(svc.video("x7k2")) << c.typed;
        }
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), c.deletes ? 2u : 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        if (c.deletes) {
            EXPECT_EQ(reqs[1].method, "DELETE");
        }
    }
}

TEST_F(VideoCommands, RmShowsTheIdWhenTheTitleIsUnavailable) {
    SKIP_WITHOUT_PTY();
    RunResult r = runOnTerminal({"rm", "abc"}, "y\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Delete \"abc\" (abc)? [y/N] ");
    EXPECT_EQ(r.err, "error: /api/videos/abc: 404 not found\n");

    svc.inject({.method = "GET", .pathPrefix = "/api/videos/x7k2", .reply = {.status = 500, .body = "boom"}});
    r = runOnTerminal({"rm", "x7k2"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Delete \"x7k2\" (x7k2)? [y/N] Deleted x7k2\n");
}

}  // namespace

namespace {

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
        ASSERT_FALSE(got) << c.text << " gave " << *got;
        EXPECT_EQ(got.error().message, c.want) << c.text;
    }
}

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
    ASSERT_TRUE(got.error().cause);
    EXPECT_EQ(got.error().cause->message, "expected SS, MM:SS, or H:MM:SS");
}

TEST(ChaptersFile, Decodes) {
    auto got = decodeChaptersFile(
        "\n [{\"timestamp\": 90, \"title\": \"Intro\"},"
        " {\"TIMESTAMP\": -3, \"Title\": \"  b  \", \"extra\": [1, {\"x\": null}]},"
        " {\"title\": \"untimed\"}, {\"timestamp\": 5}, {\"timestamp\": 5, \"title\": \"dup\"}] \n");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->has_value());
    const auto& list = **got;
    ASSERT_EQ(list.size(), 5u);
    // File order, no trimming, sorting or de-duplication.
    EXPECT_EQ(list[0].Timestamp, 90);
    EXPECT_EQ(list[0].Title, "Intro");
    EXPECT_EQ(list[1].Timestamp, -3);
    EXPECT_EQ(list[1].Title, "  b  ");
    EXPECT_EQ(list[2].Timestamp, 0);
    EXPECT_EQ(list[2].Title, "untimed");
    EXPECT_EQ(list[3].Title, "");
    EXPECT_EQ(list[4].Title, "dup");
}

TEST(ChaptersFile, NullIsNoListAndEmptyArrayIsEmpty) {
    auto null = decodeChaptersFile(" null\n");
    ASSERT_TRUE(null) << null.error().message;
    EXPECT_FALSE(null->has_value());

    auto empty = decodeChaptersFile("[]");
    ASSERT_TRUE(empty) << empty.error().message;
    ASSERT_TRUE(empty->has_value());
    EXPECT_TRUE((*empty)->empty());
}

TEST(ChaptersFile, Unreadable) {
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
