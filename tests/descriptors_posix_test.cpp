// POSIX only: no descriptor of the program reaches a program it starts. Every one
// is close-on-exec from the start, and the children we start get only their
// standard descriptors anyway.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http.hpp"
#include "httpserver.hpp"
#include "locks.hpp"
#include "platform.hpp"
#include "reauth.hpp"
#include "refservice.hpp"
#include "store.hpp"
#include "support/capture.hpp"
#include "support/exec_posix.hpp"
#include "support/fake_oidc.hpp"

namespace {

std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
    return fds;
}

std::string describe(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return std::to_string(fd) + " (" + target.string() + ")";
}

// The descriptors opened since before that a program started now would inherit.
std::vector<std::string> inheritable(const std::set<int>& before) {
    std::vector<std::string> found;
    for (int fd : openDescriptors()) {
        int flags = ::fcntl(fd, F_GETFD);
        if (!before.contains(fd) && flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(describe(fd));
    }
    return found;
}

// Looked at while a request is under way, when everything is open at once: the
// listener and the accepted connection, curl's connection, its resolver and its
// wake-up pair, a lock and a file being read.
TEST(Descriptors, EveryOneOpenDuringARequestIsCloseOnExec) {
    TempDir tmp;
    const std::set<int> before = openDescriptors();
    // First, since it marks what is open when it is made.
    http::Client client(std::chrono::seconds(30));
    auto held = locks::acquire(Context::background(), tmp.file("lock"), "what");
    ASSERT_TRUE(held) << held.error().message;
    auto file = platform::InputFile::open(tmp.file("lock"));
    ASSERT_TRUE(file) << file.error().message;

    std::vector<std::string> seen;
    auto server = httpserver::Server::start({}, [&](const httpserver::Request&, httpserver::Response& res) {
        seen = inheritable(before);
        res.body = "ok";
    });
    ASSERT_TRUE(server) << server.error().message;
    http::Request req;
    req.url = "http://localhost:" + std::to_string((*server)->port()) + "/";
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(seen, std::vector<std::string>{}) << "inheritable while the request was under way";
    EXPECT_EQ(inheritable(before), std::vector<std::string>{}) << "inheritable after the request";
}

// Whatever this process holds open without close-on-exec, a program it starts sees
// only its three standard descriptors: a browser opener that outlives the command
// keeps no port listening and no lock held.
TEST(Descriptors, ChildrenGetOnlyTheStandardThree) {
    TempDir tmp;
    int inheritable = ::open(tmp.file("held").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(inheritable, 3);
    const std::string listing = "ls /proc/$$/fd";

    auto captured = platform::runCaptured({"/bin/sh", "-c", listing});
    ASSERT_TRUE(captured) << captured.error().message;
    EXPECT_EQ(captured->out, "0\n1\n2\n") << "a captured program";

    // Written under another name first: the listing is whole once it has its own.
    std::string done = tmp.file("detached"), part = done + ".part";
    platform::spawnDetached({"/bin/sh", "-c", "exec >'" + part + "'; " + listing + "; mv '" + part + "' '" + done + "'"});
    for (int i = 0; i < 500 && !std::filesystem::exists(done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(platform::readFile(done).value_or("(never written)"), "0\n1\n2\n") << "a detached program";
    ::close(inheritable);
}

// The sign-in of an upload whose saved login has expired, at a terminal: the
// browser opener signs in and then stays, as a long-lived xdg-open does. Once the
// command has ended, nothing of it is held in there: the loopback port is closed,
// the locks are free.
TEST(Descriptors, BrowserOpenerThatOutlivesTheCommandHoldsNothingOfIt) {
    TempDir tmp, bin;
    std::string home = tmp.file("home");
    ScopedEnv envHome("REELBOX_HOME", home.c_str());
    FakeOIDC idp;
    refservice::Service svc{refservice::Options{.acceptAnyToken = true}};
    ASSERT_TRUE(svc.start());
    writeCredFor(idp, home, svc.baseURL());
    idp.push(FakeOIDC::invalidGrant());
    std::string clip = tmp.file("clip.mp4");
    std::ofstream(clip, std::ios::binary) << std::string(1000, 'v');
    std::string pidFile = tmp.file("opener.pid");
    std::ofstream(bin.file("xdg-open")) << "#!/bin/sh\necho $$ >'" << pidFile << "'\ncurl -s -o /dev/null -L \"$1\"\nexec sleep 60\n";
    std::filesystem::permissions(bin.file("xdg-open"), std::filesystem::perms::owner_all);

    int terminal = -1, device = -1;
    ASSERT_EQ(::openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    std::string shown;  // what the terminal showed
    std::jthread reader([&](std::stop_token stop) {
        char buf[4096];
        for (pollfd p{terminal, POLLIN, 0}; !stop.stop_requested();) {
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(terminal, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<size_t>(n));
        }
    });
    // The reader, the service and the provider run threads: the child only execs.
    ExecStrings argv({REELBOX_BIN, "upload", clip});
    ExecStrings envp = environWith({"PATH=" + bin.path() + ":/usr/bin:/bin", "REELBOX_TOKEN"});
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(device, 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execve(REELBOX_BIN, argv.get(), envp.get());
        _exit(127);
    }
    ::close(device);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the last of the output
    reader.request_stop();
    reader.join();
    ::close(terminal);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    ASSERT_EQ(svc.videos().size(), 1u) << shown;

    pid_t opener = std::stoi(platform::readFile(pidFile).value_or("0"));
    ASSERT_GT(opener, 0);
    std::unique_ptr<pid_t, void (*)(pid_t*)> ended(&opener, [](pid_t* p) { ::kill(*p, SIGKILL); });
    ASSERT_EQ(::kill(opener, 0), 0) << "the opener is gone already";
    std::set<std::string> held;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(opener) + "/fd")) {
        held.insert(e.path().filename());
    }
    EXPECT_EQ(held, (std::set<std::string>{"0", "1", "2"}));

    std::smatch port;
    ASSERT_TRUE(std::regex_search(shown, port, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)"))) << shown;
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in callback{};
    callback.sin_family = AF_INET;
    callback.sin_port = htons(static_cast<uint16_t>(std::stoi(port[1])));
    callback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(sock, reinterpret_cast<sockaddr*>(&callback), sizeof callback), 0) << "the sign-in port still listens";
    ::close(sock);

    Context noWait;
    noWait.cancel();
    EXPECT_TRUE(lockSavedLogin(noWait)) << "the login lock is still held";
    auto info = platform::statFile(clip).value();
    EXPECT_TRUE(lockUploadState(noWait, uploadKey(clip, info.size, info.modTimeNs), {})) << "the upload lock is still held";
}

}  // namespace
