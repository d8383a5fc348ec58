#include "platform.hpp"

#include "textfmt.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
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

std::string errnoText(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

// Without SO_REUSEPORT, which nothing here sets, Linux refuses a second bind.
void claimPortExclusively(int64_t) {}

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool isCharDevice(int fd) {
    struct stat st{};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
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

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    return cleanPath(std::string(a) + "/" + std::string(b));
}

Result<std::string> absPath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return cleanPath(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return fail(sysError("getwd", "", errno));
    return joinPath(buf, p);
}

std::string baseName(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
    return p.empty() ? "." : std::string(p);
}

std::string dirName(std::string_view p) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(p.substr(0, slash + 1));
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

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool keepMode) {
    std::string target = followLinks(path);
    struct stat existing{};
    if (keepMode && ::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

    std::string tmp = target + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return fail(sysError("open", path, errno));
    auto abandon = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(sysError(op, path, err));
    };
    if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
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

InputFile::InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::readAt(char* buf, size_t n, int64_t offset) const {
    for (;;) {
        ssize_t got = ::pread(fd_, buf, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(sysError("read", path_, errno));
        return static_cast<size_t>(got);
    }
}

Result<FileLock> FileLock::acquire(const std::string& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(sysError("open", path, errno));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(sysError("lock", path, err));
        }
        // The previous holder may have removed the file before letting go; then
        // this lock guards nothing and the file now at path must be locked instead.
        struct stat held{}, current{};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
            held.st_ino == current.st_ino) {
            return FileLock(fd);
        }
        ::close(fd);
    }
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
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
