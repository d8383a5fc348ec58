/*
 * Runs the list and show commands through runCommand or runCapped and compares exit status,
 * standard output and standard error with exact text. The ListShow fixture starts a service,
 * points the command at it through environment variables, and gives each test two ways to shape
 * answers: store videos with addVideo, or override everything with a responder. After a run, the
 * service's recorded requests show what was asked, so tests clear them first where the number or
 * the target matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "refservice.hpp"
#include "support/capture.hpp"

namespace {

using refservice::RecordedRequest;
using refservice::Reply;

// list and show run in-process against the reference service with a machine token.
class ListShow : public ::testing::Test {
protected:
    // The server variable can only be set here, because the address is known once the service has
    // started. That is why the member is an optional, filled late. ASSERT_TRUE ends the setup
    // early when the start fails, so no test body runs against a dead address.
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        server.emplace("REELBOX_SERVER", svc.baseURL().c_str());
    }
    // The body is captured by value because the responder outlives this call. A responder's answer
    // comes before the service's token check and routing, so the same 200 goes out whatever the
    // path.
    void answerAll(std::string body) {
        svc.setResponder([body](const RecordedRequest&) { return Reply{.status = 200, .body = body}; });
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : svc.requests()) out.push_back(r.target);
        return out;
    }

    // Members are destroyed in reverse order, so both environment overrides end before the service
    // does.
    refservice::Service svc{{.tokens = {"tok"}}};
    // The blanks around the token are deliberate: the service knows only "tok", so requests it
    // authenticates pass only if the command trims the value.
    ScopedEnv token{"REELBOX_TOKEN", " tok\n"};
    std::optional<ScopedEnv> server;
};

// The parameters run status, privacy, title, while the initialisers must follow the order of the
// struct's fields. Swapping two string arguments would still compile.
Video minimal(std::string id, std::string status, std::string privacy, std::string title) {
    return {.ID = std::move(id), .Title = std::move(title), .Privacy = std::move(privacy), .Status = std::move(status),
            .CreatedAt = "2026-01-15T09:30:00Z"};
}

// An answer too big for the memory cap fails the command with its error line,
// whether memory runs out as a long list is decoded or in the parser's own stack
// (one long title): no abort, no fault.
TEST_F(ListShow, AnAnswerTooBigForAMemoryCapFailsWithTheErrorLine) {
    if (!childCapsWork) GTEST_SKIP() << "no memory cap for a child process here (Wine enforces none)";
    // Each ",{}" adds three bytes, so the loop stops at 16,777,218 bytes, which is 5,592,406 empty
    // objects. The text is small next to the decoded list it asks for.
    std::string empties = "[{}";
    while (empties.size() < (16 << 20)) empties += ",{}";
    empties += "]";
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> args;
        uint64_t addressKiB;
    } cases[] = {
        {"16 MiB of empty videos as JSON", empties, {"list", "--json"}, 250000},
        {"16 MiB of empty videos", empties, {"list"}, 100000},
        {"a 60 MB title", R"({"id":"a","title":")" + std::string(60'000'000, 't') + R"("})", {"show", "a"}, 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerAll(c.body);
        // The shift turns KiB into bytes: 70000 becomes 71,680,000, which holds the
        // 60,000,000-byte title once but not twice.
        RunResult r = runCapped(c.args, "", {.addressBytes = c.addressKiB << 10});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: std::bad_alloc\n");
        EXPECT_EQ(r.out, "");
    }
}

// The service lists the newest video first, so "abc", added second, is printed first. "privé" is
// five characters but six bytes in UTF-8; it gets six spaces to fill the same eleven columns as
// "unlisted" with three. Padding by bytes would leave it one space short. Ids are not padded, so
// the two lines start their status at different columns.
TEST_F(ListShow, ListLinesPadByCharacters) {
    svc.addVideo(minimal("x1", "ready", "privé", "Ünïcode"));
    svc.addVideo(minimal("abc", "processing", "unlisted", "Demo & more"));
    for (std::string word : {"list", "ls", "videos", "video"}) {
        svc.clearRequests();
        RunResult r = runCommand({word, "ignored-positional"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  "abc  processing unlisted   Demo & more\n"
                  "x1  ready     privé      Ünïcode\n")
            << word;
        EXPECT_EQ(r.err, "");
        auto reqs = svc.requests();
        // ASSERT rather than EXPECT, because the next line indexes the first element.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");  // the environment's token, trimmed
    }
}

TEST_F(ListShow, ListWithoutVideos) {
    for (std::string body : {"[]", "null"}) {
        answerAll(body);
        RunResult r = runCommand({"list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "No videos. Upload one with: reelbox upload <file>\n") << body;
    }
}

TEST_F(ListShow, ListJSON) {
    struct Case {
        std::string served, printed;
    } cases[] = {
        {"[]", "[]\n"},
        {"null", "null\n"},
        {R"([{"id":"a","title":"A & B <c>","privacy":"public","status":"ready","duration":83.7,"tags":[],"chapters":[{"timestamp":0,"title":"x"}],"createdAt":"t","extra":1}])",
         "[\n"
         "  {\n"
         "    \"id\": \"a\",\n"
         "    \"title\": \"A \\u0026 B \\u003cc\\u003e\",\n"
         "    \"privacy\": \"public\",\n"
         "    \"status\": \"ready\",\n"
         "    \"duration\": 83.7,\n"
         "    \"chapters\": [\n"
         "      {\n"
         "        \"timestamp\": 0,\n"
         "        \"title\": \"x\"\n"
         "      }\n"
         "    ],\n"
         "    \"createdAt\": \"t\"\n"
         "  }\n"
         "]\n"},
        // Brackets, commas, colons, quotes and backslashes inside strings are text.
        {R"([{"id":"[a]","title":"{b}, c: \"d\" \\","status":"s","privacy":"p","tags":["",",:"]},{"id":"e","createdAt":"\\"}])",
         "[\n"
         "  {\n"
         "    \"id\": \"[a]\",\n"
         "    \"title\": \"{b}, c: \\\"d\\\" \\\\\",\n"
         "    \"privacy\": \"p\",\n"
         "    \"status\": \"s\",\n"
         "    \"tags\": [\n"
         "      \"\",\n"
         "      \",:\"\n"
         "    ],\n"
         "    \"createdAt\": \"\"\n"
         "  },\n"
         "  {\n"
         "    \"id\": \"e\",\n"
         "    \"title\": \"\",\n"
         "    \"privacy\": \"\",\n"
         "    \"status\": \"\",\n"
         "    \"createdAt\": \"\\\\\"\n"
         "  }\n"
         "]\n"},
    };
    for (const auto& tc : cases) {
        answerAll(tc.served);
        RunResult r = runCommand({"list", "--json"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, tc.printed);
        EXPECT_EQ(r.err, "");
    }
}

// Videos are written down as they arrive, but an answer that goes wrong after
// many of them still prints nothing.
TEST_F(ListShow, ListPrintsNothingWhenTheAnswerFailsPartWay) {
    std::string many = "[";
    for (int i = 0; i < 2000; ++i)
        many += fmt::format(R"({{"id":"v{}","title":"Video {}","privacy":"public","status":"ready"}},)", i, i);
    // The list is well formed up to its last element, where viewCount is a string instead of a
    // number.
    std::string wrongType = many + R"({"id":"late","viewCount":"many"}])";
    // Dropping 20 bytes removes the end of the last video from the closing quote of "public" on,
    // so the text stops inside a string.
    std::string cut = many.substr(0, many.size() - 20);
    // Keeps the failure late: the 2000 videos make about 141,000 bytes, and shrinking the loop
    // much would fail here rather than quietly weaken the test.
    ASSERT_GT(cut.size(), 128u * 1024);
    for (const std::string& body : {wrongType, cut}) {
        // The first element spells out its type because the list's element type is deduced from
        // it; a nested brace list alone gives the compiler nothing to deduce.
        for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"list", "--json"}}) {
            answerAll(body);
            RunResult r = runCommand(args);
            EXPECT_EQ(r.status, 1) << args.size();
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        }
    }
}

// Zero and negative limits send no query at all, and the flag works with one or two dashes and
// with "=" or a separate value. Comparing the whole target list also proves that exactly one
// request was made.
TEST_F(ListShow, ListLimit) {
    struct Case {
        std::vector<std::string> args;
        std::string target;
    } cases[] = {
        {{"list", "--limit", "3"}, "/api/videos?limit=3"},
        {{"list", "-limit=3"}, "/api/videos?limit=3"},
        {{"list", "--limit", "-1"}, "/api/videos"},
        {{"list", "--limit", "0"}, "/api/videos"},
    };
    for (const auto& tc : cases) {
        svc.clearRequests();
        RunResult r = runCommand(tc.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(targets(), std::vector<std::string>{tc.target});
    }

    // Cleared again so that the empty list at the end shows the bad value was refused before
    // anything was sent.
    svc.clearRequests();
    RunResult bad = runCommand({"list", "--limit", "x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("invalid value \"x\" for flag -limit"), std::string::npos) << bad.err;
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ListShow, ShowMinimalVideoHasFiveLines) {
    svc.addVideo(minimal("abc", "ready", "private", "Tiny"));
    RunResult r = runCommand({"show", "abc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "abc\n"
              "  title:       Tiny\n"
              "  privacy:     private\n"
              "  status:      ready\n"
              "  created:     2026-01-15T09:30:00Z\n");
}

// Covers the formatting rules together: 83.7 seconds round to 84 and print as 1m24s, and chapter
// times gain an hour part only when needed, so 75 is 1:15 and 3725 is 1:02:05. The creation time
// is printed as served, with its fraction and offset.
TEST_F(ListShow, ShowEveryField) {
    Video v = minimal("a/b c", "ready", "public", "Tom & Jerry");
    v.Description = "Chase";
    v.Duration = 83.7;
    v.Tags = {"cat", "mouse"};
    v.Chapters = {{0, "Start"}, {75, "Middle"}, {3725, "Late"}};
    v.ViewCount = 12;
    v.URL = "https://example.test/v/1";
    v.CreatedAt = "2026-01-15T09:30:00.123+01:00";
    svc.addVideo(v);
    RunResult r = runCommand({"show", "a/b c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "a/b c\n"
              "  title:       Tom & Jerry\n"
              "  description: Chase\n"
              "  privacy:     public\n"
              "  status:      ready\n"
              "  duration:    1m24s\n"
              "  tags:        cat, mouse\n"
              "  chapters:\n"
              "    0:00     Start\n"
              "    1:15     Middle\n"
              "    1:02:05  Late\n"
              "  views:       12\n"
              "  url:         https://example.test/v/1\n"
              "  created:     2026-01-15T09:30:00.123+01:00\n");
    // The slash in the id must travel as %2F, or the service would see two path segments and find
    // no video.
    EXPECT_EQ(targets(), std::vector<std::string>{"/api/videos/a%2Fb%20c"});
}

// A duration too long for nanoseconds in 64 bits is shown at the largest one.
TEST_F(ListShow, ShowAnAbsurdDuration) {
    // The largest signed 64-bit count, 9,223,372,036,854,775,807 ns, is 2562047 hours, 47 minutes
    // and some seconds, which the output leaves off.
    Video v = minimal("abc", "ready", "public", "Forever");
    v.Duration = 1e300;
    svc.addVideo(v);
    RunResult r = runCommand({"show", "abc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  duration:    2562047h47m\n"), std::string::npos) << r.out;
}

TEST_F(ListShow, ShowJSONAndFlagsAfterTheID) {
    svc.addVideo(minimal("abc", "ready", "public", "R&D"));
    RunResult asJSON = runCommand({"show", "--json", "abc"});
    EXPECT_EQ(asJSON.status, 0);
    EXPECT_EQ(asJSON.out,
              "{\n"
              "  \"id\": \"abc\",\n"
              "  \"title\": \"R\\u0026D\",\n"
              "  \"privacy\": \"public\",\n"
              "  \"status\": \"ready\",\n"
              "  \"createdAt\": \"2026-01-15T09:30:00Z\"\n"
              "}\n");

    // "--json" after the id is a positional argument, so the block is printed.
    RunResult block = runCommand({"show", "abc", "--json"});
    EXPECT_EQ(block.status, 0);
    EXPECT_TRUE(block.out.starts_with("abc\n  title:       R&D\n")) << block.out;
}

TEST_F(ListShow, ShowWithoutIDIsAUsageErrorBeforeAnyRequest) {
    for (std::vector<std::string> args : {std::vector<std::string>{"show"}, {"show", "--json"}}) {
        RunResult r = runCommand(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: usage: reelbox show <ID> [--json]\n");
    }
    EXPECT_TRUE(svc.requests().empty());
}

// An empty err means that only the shape is checked: failure status, the "error: " prefix and a
// single line. Where the text is given, it shows that the query is left out of the path and that
// the body's trailing newline is not doubled.
TEST_F(ListShow, ServiceFailuresBecomeOneErrorLine) {
    struct Case {
        std::vector<std::string> args;
        Reply reply;
        std::string err;
    } cases[] = {
        {{"show", "nope"}, {.status = 404, .body = "not found\n"}, "error: /api/videos/nope: 404 not found\n"},
        {{"list", "--limit", "2"}, {.status = 401, .body = "token expired"}, "error: /api/videos: 401 token expired\n"},
        {{"list", "--json"}, {.status = 200, .body = R"({"id":"a"})"}, ""},
        {{"show", "x"}, {.status = 200, .body = "<html>"}, ""},
        {{"show", "x"}, {.status = 204}, ""},
        {{"list"}, {.dropConnection = true}, ""},
    };
    for (const auto& tc : cases) {
        // Capturing by reference is enough because tc outlives the one command run in the same
        // pass, and the next pass installs a new responder.
        svc.setResponder([&](const RecordedRequest&) { return tc.reply; });
        RunResult r = runCommand(tc.args);
        EXPECT_EQ(r.status, 1) << tc.args[0];
        EXPECT_EQ(r.out, "");
        if (!tc.err.empty()) {
            EXPECT_EQ(r.err, tc.err);
        }
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
