#include "platform.hpp"

#include "textfmt.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
    Error e = errorf("{} {}: {}", op, path, errnoText(err));
    if (err == ENOENT) e.detail = NotExist{};
    return e;
}

std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
    return ptrs;
}

}  // namespace

Handle standardHandle(int n) { return n; }

bool isTerminal(Handle h) { return h >= 0 && ::isatty(static_cast<int>(h)) == 1; }

// Without SO_REUSEPORT, which nothing here sets, Linux refuses a second bind.
void claimPortExclusively(int64_t) {}

Status writeAll(Handle h, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(static_cast<int>(h), s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error(errnoText(errno)));
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<size_t> readSome(Handle h, char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(h), buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return fail(Error(errnoText(errno)));
    }
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void initProcess() {
    // A closed output pipe must surface as a write error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
}

std::string getEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::optional<std::string> homeDir() {
    std::string h = getEnv("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

const char pathSeparator = '/';
bool isPathSeparator(char c) { return c == '/'; }
size_t volumeNameLength(std::string_view) { return 0; }

Result<std::string> absPath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return cleanPath(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(sysError("getwd", "", errno));
    return joinPath(buf, p);
}

Result<FileInfo> statFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    FileInfo info;
    info.size = st.st_size;
    info.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.isDir = S_ISDIR(st.st_mode);
    return info;
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(sysError("read", path, err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Status makeDirs(const std::string& path, unsigned mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    if (parent != path && parent != "." && parent != "/") RB_TRY(makeDirs(parent, mode));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
    return {};
}

namespace {

// The file a chain of symlinks ends at, even when that file does not exist yet.
std::string followLinks(const std::string& path) {
    std::string target = path;
    char link[PATH_MAX];
    for (int hops = 0; hops < 40; ++hops) {
        ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0) break;
        std::string_view to(link, static_cast<size_t>(n));
        target = to.starts_with('/') ? cleanPath(to) : joinPath(dirName(target), to);
    }
    return target;
}

}  // namespace

namespace {

// An existing file that keeps its mode must also be writable by us: renaming over
// it would otherwise replace a file its owner protected.
Status checkWritable(const std::string& target, const std::string& path) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Status{} : fail(sysError("open", path, errno));
    ::close(fd);
    return {};
}

// A fresh file beside target, created with mode so that the umask applies.
Result<std::pair<int, std::string>> createTemp(const std::string& target, const std::string& path, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0;; ++tries) {
        std::string tmp = fmt::format("{}.tmp-{}-{}", target, ::getpid(), counter++);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair{fd, tmp};
        if (errno != EEXIST || tries > 100) return fail(sysError("open", path, errno));
    }
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool keepMode) {
    std::string target = followLinks(path);
    std::optional<unsigned> keep;
    if (keepMode) {
        RB_TRY(checkWritable(target, path));
        if (struct stat existing{}; ::stat(target.c_str(), &existing) == 0) keep = existing.st_mode & 07777;
    }

    auto [fd, tmp] = RB_TRY(createTemp(target, path, mode));
    auto abandon = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(sysError(op, path, err));
    };
    if (keep && ::fchmod(fd, *keep) != 0) return abandon("chmod", errno);
    for (std::string_view rest = data; !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon("write", errno);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return abandon("sync", errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("close", path, err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("rename", path, err));
    }
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    return {};
}

Result<InputFile> InputFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    return InputFile(fd, path);
}

InputFile::InputFile(InputFile&& o) noexcept : h_(std::exchange(o.h_, noHandle)), path_(std::move(o.path_)) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        if (h_ >= 0) ::close(h_);
        h_ = std::exchange(o.h_, noHandle);
        path_ = std::move(o.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (h_ >= 0) ::close(h_);
}

Result<size_t> InputFile::readAt(char* buf, size_t n, int64_t offset) const {
    for (;;) {
        ssize_t got = ::pread(h_, buf, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(sysError("read", path_, errno));
        return static_cast<size_t>(got);
    }
}

// A socket bound in Linux's abstract namespace: nothing on disk, and the kernel
// unbinds it when the last descriptor closes, also when the holder is killed.
Result<std::optional<NamedLock>> NamedLock::tryAcquire(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket", name, errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The user id keeps users apart; the namespace is shared by the whole machine.
    std::string id = fmt::format("reelbox-lock/{}/{}", ::getuid(), name);
    size_t len = std::min(id.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, id.data(), len);
    auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) return NamedLock(fd);
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::optional<NamedLock>();
    return fail(sysError("lock", name, err));
}

void NamedLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = noHandle;
}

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
            ::execvp(ptrs[0], ptrs.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

std::vector<std::string> browserOpener(const std::string& url) { return {"xdg-open", url}; }

Result<Captured> runCaptured(const std::vector<std::string>& argv) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto ptrs = argvPointers(argv);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        if (rc == ENOENT) return failf("exec: {}: executable file not found in $PATH", quote(argv[0]));
        return fail(sysError("fork/exec", argv[0], rc));
    }
    Captured result;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(sysError("wait", argv[0], errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return failf("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return failf("signal: {}", toLower(strsignal(WTERMSIG(status))));
    return result;
}

}  // namespace platform
