#include "support/capture.hpp"
#include "support/exec_posix.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "reelbox-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

namespace {

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

ExecStrings binaryArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{REELBOX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return ExecStrings(std::move(argv));
}

}  // namespace

RunResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int outPipe[2], errPipe[2];
    // Close-on-exec: children started meanwhile by other threads must not hold the
    // write ends, or this run's output would not end with its program.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ExecStrings argv = binaryArgv(args), envp = environWith(env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(outPipe[0]);
        close(errPipe[0]);
        execve(REELBOX_BIN, argv.get(), envp.get());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult r;
    // Small outputs: reading one pipe after the other cannot fill the second.
    r.out = drain(outPipe[0]);
    r.err = drain(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const bool childCapsWork = !sanitizerBuild;

RunResult runCapped(const std::vector<std::string>& args, const std::string& input, ChildCaps caps,
                    const std::string& holdInputUntil) {
    // Input goes through a socket, whose sends cannot raise SIGPIPE should the child die early.
    int in[2], outPipe[2], errPipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    ExecStrings argv = binaryArgv(args);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[1], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        auto cap = [](int resource, uint64_t bytes) {
            rlimit r{bytes, bytes};
            if (bytes != 0) setrlimit(resource, &r);
        };
        cap(RLIMIT_STACK, caps.stackBytes);
        cap(RLIMIT_DATA, caps.dataBytes);
        cap(RLIMIT_AS, caps.addressBytes);
        execve(REELBOX_BIN, argv.get(), environ);
        _exit(127);
    }
    close(in[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult r;
    std::mutex outMu;
    std::condition_variable outGrew;
    bool outEnded = false;
    std::thread feeder([&, fd = in[0]] {
        for (size_t sent = 0; sent < input.size();) {
            ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::unique_lock lock(outMu);
        outGrew.wait_for(lock, std::chrono::seconds(60),
                         [&] { return outEnded || r.out.find(holdInputUntil) != std::string::npos; });
        lock.unlock();
        close(fd);
    });
    std::thread errReader([&] { r.err = drain(errPipe[0]); });
    char buf[4096];
    for (ssize_t n; (n = read(outPipe[0], buf, sizeof buf)) > 0;) {
        std::lock_guard lock(outMu);
        r.out.append(buf, static_cast<size_t>(n));
        outGrew.notify_all();
    }
    close(outPipe[0]);
    {
        std::lock_guard lock(outMu);
        outEnded = true;
        outGrew.notify_all();
    }
    errReader.join();
    feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
