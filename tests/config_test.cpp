#include <gtest/gtest.h>

#include "config.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

struct CleanEnv {
    // The user's home folder as each system's lookup finds it, and the folders under it.
    std::string home = thisSystem.windows ? "C:\\Users\\ann" : "/home/ann";
    std::string normalDir = thisSystem.windows ? "C:\\Users\\ann\\.reelbox" : "/home/ann/.reelbox";
    std::string aspireDir = thisSystem.windows ? "C:\\Users\\ann\\.reelbox-aspire" : "/home/ann/.reelbox-aspire";
    ScopedEnv server{"REELBOX_SERVER", nullptr}, iss{"REELBOX_ISSUER", nullptr}, client{"REELBOX_CLIENT_ID", nullptr},
        reelboxHome{"REELBOX_HOME", nullptr}, aspire{"USE_ASPIRE", nullptr}, userHome{thisSystem.homeVariable, home.c_str()};
};

TEST(Config, Defaults) {
    CleanEnv env;
    EXPECT_EQ(serverBase(), "https://video.tarnwell.com");
    EXPECT_EQ(issuer(), "https://id.tarnwell.com/realms/tarnwell");
    EXPECT_EQ(clientID(), "tarnwell-video-desktop");
    EXPECT_EQ(configDir(), env.normalDir);
}

TEST(Config, EnvironmentThenSavedLoginThenDefault) {
    CleanEnv env;
    Cred saved{.Host = "https://saved.example", .Issuer = "https://saved-id", .ClientID = "saved-client"};
    EXPECT_EQ(serverBase(&saved), "https://saved.example");
    EXPECT_EQ(issuer(&saved), "https://saved-id");
    EXPECT_EQ(clientID(&saved), "saved-client");

    ScopedEnv s("REELBOX_SERVER", "http://env.example/"), i("REELBOX_ISSUER", " spaced "), c("REELBOX_CLIENT_ID", "env");
    EXPECT_EQ(serverBase(&saved), "http://env.example/") << "kept exactly, trailing slash included";
    EXPECT_EQ(issuer(&saved), " spaced ") << "no trimming";
    EXPECT_EQ(clientID(&saved), "env");
}

TEST(Config, EmptyValuesFallThrough) {
    CleanEnv env;
    ScopedEnv s("REELBOX_SERVER", "");
    Cred emptyHost{.Issuer = "x"};
    EXPECT_EQ(serverBase(&emptyHost), "https://video.tarnwell.com");
}

TEST(Config, AspireMode) {
    CleanEnv env;
    for (std::string on : {"1", "on", "yes", "true"}) {
        ScopedEnv a("USE_ASPIRE", on.c_str());
        EXPECT_TRUE(useAspire()) << on;
        EXPECT_EQ(configDir(), env.aspireDir);
    }
    for (std::string off : {"True", "TRUE", "0", "", " 1", "y"}) {
        ScopedEnv a("USE_ASPIRE", off.c_str());
        EXPECT_FALSE(useAspire()) << off;
        EXPECT_EQ(configDir(), env.normalDir);
    }
}

TEST(Config, ReelboxHomeWinsUnchanged) {
    CleanEnv env;
    ScopedEnv a("USE_ASPIRE", "1"), h("REELBOX_HOME", "/tmp/x/../rb/");
    EXPECT_EQ(configDir(), "/tmp/x/../rb/");
}

}  // namespace
