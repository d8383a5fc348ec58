#include <gtest/gtest.h>

#include "config.hpp"
#include "store.hpp"
#include "support/capture.hpp"

namespace {

struct CleanEnv {
    ScopedEnv server{"REELBOX_SERVER", nullptr}, iss{"REELBOX_ISSUER", nullptr}, client{"REELBOX_CLIENT_ID", nullptr},
        home{"REELBOX_HOME", nullptr}, aspire{"USE_ASPIRE", nullptr}, userHome{"HOME", "/home/ann"};
};

TEST(Config, Defaults) {
    CleanEnv env;
    EXPECT_EQ(serverBase(), "https://video.tarnwell.com");
    EXPECT_EQ(issuer(), "https://id.tarnwell.com/realms/tarnwell");
    EXPECT_EQ(clientID(), "tarnwell-video-desktop");
    EXPECT_EQ(configDir(), "/home/ann/.reelbox");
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
        EXPECT_EQ(configDir(), "/home/ann/.reelbox-aspire");
    }
    for (std::string off : {"True", "TRUE", "0", "", " 1", "y"}) {
        ScopedEnv a("USE_ASPIRE", off.c_str());
        EXPECT_FALSE(useAspire()) << off;
        EXPECT_EQ(configDir(), "/home/ann/.reelbox");
    }
}

TEST(Config, ReelboxHomeWinsUnchanged) {
    CleanEnv env;
    ScopedEnv a("USE_ASPIRE", "1"), h("REELBOX_HOME", "/tmp/x/../rb/");
    EXPECT_EQ(configDir(), "/tmp/x/../rb/");
}

}  // namespace
