#include <gtest/gtest.h>

#include <fstream>


#include "platform.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"
#include "textfmt.hpp"

namespace {

std::string slurp(const std::string& path) { return platform::readFile(path).value_or(""); }

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class CredStore : public ::testing::Test {
protected:
    TempDir tmp;
    std::string home = tmp.path() + "/a/b/.reelbox";
    ScopedEnv env{"REELBOX_HOME", home.c_str()};
};

TEST_F(CredStore, PathIsInTheConfigurationDirectory) {
    EXPECT_EQ(credPath(), platform::cleanPath(home + "/cred.json"));  // in the system's separators
}

TEST_F(CredStore, WritesTheExactLayout) {
    struct Case {
        Cred cred;
        std::string file;
    } cases[] = {
        {{"https://v.example", "https://id.example/realms/t", "cli", "u-1", "Ada", "rt"},
         "{\n  \"host\": \"https://v.example\",\n  \"issuer\": \"https://id.example/realms/t\",\n  \"clientId\": \"cli\",\n"
         "  \"sub\": \"u-1\",\n  \"displayName\": \"Ada\",\n  \"refreshToken\": \"rt\"\n}"},
        // Empty sub and displayName are left out; empty host, issuer, clientId and refreshToken are not.
        {{"", "", "", "", "", ""},
         "{\n  \"host\": \"\",\n  \"issuer\": \"\",\n  \"clientId\": \"\",\n  \"refreshToken\": \"\"\n}"},
        {{"h", "i", "c", "", "<Ada & Bob>", "r"},
         "{\n  \"host\": \"h\",\n  \"issuer\": \"i\",\n  \"clientId\": \"c\",\n"
         "  \"displayName\": \"\\u003cAda \\u0026 Bob\\u003e\",\n  \"refreshToken\": \"r\"\n}"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(saveCred(c.cred));
        EXPECT_EQ(slurp(credPath()), c.file);
        auto back = loadCred();
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(json::compact(json::encode(*back)), json::compact(json::encode(c.cred)));
    }
}

TEST_F(CredStore, CreatesDirectoriesAndFileOwnerOnly) {
    ScopedUmask permissive(0);  // modes must come from the program, not from the umask
    auto st = saveCred(Cred{"h", "i", "c", "", "", "secret"});
    ASSERT_TRUE(st) << st.error().message;
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(home), 0700u);
    EXPECT_EQ(permissionBits(tmp.path() + "/a"), 0700u);
    EXPECT_EQ(permissionBits(credPath()), 0600u);
}

TEST_F(CredStore, RewriteReplacesTheWholeFile) {
    ASSERT_TRUE(saveCred(Cred{"https://a-long-host.example", "i", "c", "sub", "A Long Display Name", "a-long-refresh-token"}));
    spit(credPath(), slurp(credPath()).substr(0, slurp(credPath()).size() - 1) + ",\n  \"unknown\": 1\n}");
    ASSERT_TRUE(saveCred(Cred{"h", "i", "c", "", "", "r"}));
    EXPECT_EQ(slurp(credPath()), "{\n  \"host\": \"h\",\n  \"issuer\": \"i\",\n  \"clientId\": \"c\",\n  \"refreshToken\": \"r\"\n}");
    SKIP_IF_WINE_ACLS();
    EXPECT_EQ(permissionBits(credPath()), 0600u);
}

TEST_F(CredStore, SaveFailsWhenTheDirectoryCannotBeMade) {
    spit(tmp.path() + "/a", "a file where a directory belongs");
    auto st = saveCred(Cred{});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find(platform::cleanPath(tmp.path() + "/a")), std::string::npos) << st.error().message;
}

TEST_F(CredStore, LoadsWhatDecodesAndRefusesTheRest) {
    struct Case {
        std::string content;
        bool ok;
        std::string host;
    } cases[] = {
        {"{}", true, ""},
        {"null", true, ""},
        {R"({"HOST":"h","other":[1,2]})", true, "h"},
        {"", false, ""},
        {"[]", false, ""},
        {"[{\"host\":\"h\"}]", false, ""},
        {std::string("\x00\xff\xfe{", 4), false, ""},
        {R"({"host":5})", false, ""},
        {R"({"host":"h")", false, ""},
    };
    ASSERT_TRUE(saveCred(Cred{}));
    for (const auto& c : cases) {
        spit(credPath(), c.content);
        auto got = loadCred();
        EXPECT_EQ(got.has_value(), c.ok) << quote(c.content);
        if (got) {
            EXPECT_EQ(got->Host, c.host);
        }
    }
}

TEST_F(CredStore, MissingFileIsAnError) {
    auto got = loadCred();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(thisSystem.pathNotFound), std::string::npos) << got.error().message;
}

}  // namespace
