// install's write protection as POSIX defines it: file modes, the umask, and root
// writing through any mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install.hpp"
#include "support/capture.hpp"
#include "support/scoped.hpp"
#include "support/sys.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Runs in a directory of its own.
class InstallPosix : public ::testing::Test {
protected:
    std::string mcpFile() const { return work.file(".mcp.json"); }
    TempDir work;
    ScopedCwd inWork{work.path()};
};

// The message writeMcpEntry fails with, or "" on success. Root writes through any
// mode, so as root it runs in a child as the unprivileged owner of the directory.
std::string writeEntryAsOwner(const std::string& dir) {
    if (geteuid() != 0) {
        auto st = writeMcpEntry({});
        return st ? "" : st.error().message;
    }
    const uid_t nobody = 65534;
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(lchown(e.path().c_str(), nobody, nobody), 0);
    EXPECT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    // The child runs library code without exec: safe only because these tests start
    // no threads, so no lock can be held across the fork.
    pid_t child = fork();
    if (child == 0) {
        std::string msg = "could not drop privileges";
        if (setgid(nobody) == 0 && setuid(nobody) == 0) {
            auto st = writeMcpEntry({});
            msg = st ? "" : st.error().message;
        }
        (void)!write(out[1], msg.data(), msg.size());
        _exit(0);
    }
    close(out[1]);
    std::string msg;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    return msg;
}

TEST_F(InstallPosix, ReadOnlyFileIsRefusedAndLeftAsItIs) {
    const std::string content = "{\"mcpServers\": {}}\n";
    spit(mcpFile(), content);
    fs::permissions(mcpFile(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The directory stays writable, so a rename over the file would go through.
    EXPECT_EQ(writeEntryAsOwner(work.path()), "open .mcp.json: permission denied");
    EXPECT_EQ(slurp(mcpFile()), content);
    EXPECT_EQ(permissionBits(mcpFile()), 0444u);
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1) << "a temporary file was left";
}

TEST_F(InstallPosix, NewFileHonoursTheUmask) {
    RunResult r = [] {
        ScopedUmask mask(027);
        return runCommand({"install"});
    }();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(permissionBits(mcpFile()), 0640u);
}

}  // namespace
