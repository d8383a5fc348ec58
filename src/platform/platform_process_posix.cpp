// POSIX: starting programs and capturing their output.
#include "platform.hpp"

#include "fd_posix.hpp"
#include "posix_support.hpp"
#include "textfmt.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
    return ptrs;
}

// Reads the output of child program (pid) from fd into out until every writer has
// closed it, or until capturedAfterExit after the child ended. Tells whether the
// child was waited for, its status then in status.
Result<bool> readUntilExited(int fd, pid_t pid, const std::string& program, std::string& out, int& status) {
    using Clock = std::chrono::steady_clock;
    constexpr auto slice = std::chrono::milliseconds(50);  // how often a running child is looked at
    std::optional<Clock::time_point> stopAt;
    char buf[65536];
    for (;;) {
        if (!stopAt) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done < 0 && errno != EINTR) return fail(sysError("wait", program, errno));
            if (done == pid) stopAt = Clock::now() + capturedAfterExit;
        }
        auto wait = slice;
        if (stopAt) {
            wait = std::chrono::ceil<std::chrono::milliseconds>(*stopAt - Clock::now());
            if (wait.count() <= 0) return true;
        }
        pollfd readable{fd, POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) return fail(sysError("read", program, errno));
        if (ready <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read", program, errno));
        if (n == 0) return stopAt.has_value();
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

void spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    auto ptrs = argvPointers(argv);
    // Double fork so the opener is never left as a zombie of ours.
    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // It may outlive us: nothing of ours (a listening socket, a lock) may stay
            // open in it, whatever was left without close-on-exec.
            ::closefrom(3);
            ::execvp(ptrs[0], ptrs.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

void openBrowser(const std::string& url) { spawnDetached({"xdg-open", url}); }

Result<Captured> runCaptured(const std::vector<std::string>& argv) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
    Fd fromChild(pipefd[0]), toParent(pipefd[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, toParent.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto ptrs = argvPointers(argv);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    toParent.reset();
    if (rc != 0) {
        if (rc == ENOENT) return failf("exec: {}: executable file not found in $PATH", quote(argv[0]));
        return fail(sysError("fork/exec", argv[0], rc));
    }
    Captured result;
    int status = 0;
    auto reaped = readUntilExited(fromChild.get(), pid, argv[0], result.out, status);
    fromChild.reset();
    while (!(reaped && *reaped) && ::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(sysError("wait", argv[0], errno));
    }
    if (!reaped) return fail(reaped.error());
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return failf("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return failf("signal: {}", toLower(strsignal(WTERMSIG(status))));
    return result;
}

}  // namespace platform
