// Hostile or odd argument vectors never crash a command or leave it half-printed:
// every failure is an "error: " line and a defined exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture.hpp"
#include "support/scoped.hpp"

namespace {

TEST(Robustness, OddArgumentVectorsFailCleanly) {
    TempDir home;
    ScopedCwd inHome(home.path());
    ScopedEnv h("REELBOX_HOME", home.file("cfg").c_str()), t("REELBOX_TOKEN", nullptr),
        s("REELBOX_SERVER", "http://127.0.0.1:1"), i("REELBOX_ISSUER", "http://127.0.0.1:1/realms/x"),
        a("USE_ASPIRE", nullptr), p("PATH", "/nonexistent");
    const std::vector<std::string> words = {"login", "upload", "list", "show", "edit", "chapters", "rm",
                                            "token", "mcp", "install", "version", "help"};
    const std::vector<std::vector<std::string>> tails = {
        {},
        {""},
        {"-"},
        {"--"},
        {"---"},
        {"-="},
        {"--=x"},
        {"-h"},
        {"--limit"},
        {"--limit=0x8000000000000000"},
        {"--json=yes"},
        {std::string("\xff\xfe\x00x", 4)},
        {std::string(100000, 'a')},
        {"--title", "", "--privacy", "", ""},
        {"mint", "--label"},
        {"revoke"},
        {"aspire", " "},
        {"\n\t\"\\"},
    };
    for (const auto& word : words) {
        for (const auto& tail : tails) {
            std::vector<std::string> args{word};
            args.insert(args.end(), tail.begin(), tail.end());
            RunResult r = runCommand(args);
            std::string label = word + " +" + std::to_string(tail.size()) + " args";
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << label;
            if (r.status == 1) {
                EXPECT_NE(r.err.find("error: "), std::string::npos) << label << ": " << r.err;
                EXPECT_EQ(r.err.back(), '\n') << label;
            }
        }
    }
}

}  // namespace
