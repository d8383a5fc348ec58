// POSIX only: the umask.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "platform.hpp"
#include "support/capture.hpp"
#include "support/sys.hpp"

namespace {

TEST(Files, NewFileHonoursTheUmask) {
    TempDir tmp;
    {
        ScopedUmask mask(027);
        ASSERT_TRUE(platform::writeFileAtomic(tmp.file("new.json"), "{}", 0644, true));
        ASSERT_TRUE(platform::writeFileAtomic(tmp.file("cred.json"), "{}", 0600));
    }
    EXPECT_EQ(permissionBits(tmp.file("new.json")), 0640u);
    EXPECT_EQ(permissionBits(tmp.file("cred.json")), 0600u);
}

}  // namespace

