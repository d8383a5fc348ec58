// POSIX: files and whole-file replacement.
#include "platform.hpp"

#include "fd_posix.hpp"
#include "posix_support.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads, creates and replaces files through descriptors, turning a failed system call into an
// error that names the operation and the caller's path. A whole-file replacement resolves
// symlinks, optionally tests that the target is writable, fills a temporary file beside it, syncs,
// and only then renames. The in-place rewrite skips the temporary file and so can leave a partial
// result when it fails.
FileInfo infoOf(const struct stat& st) {
    FileInfo info;
    info.size = st.st_size;
    // Widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005.
    info.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.isDir = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    return info;
}

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    return infoOf(st);
}

Result<std::string> identityPath(const std::string& absPath) { return absPath; }

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(sysError("open", path, errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("read", path, errno));
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

Status makeDirs(const std::string& path, unsigned mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string parent = dirName(path);
    // Missing parents come first: for "/a/b" under an empty root, the nested call makes "/a",
    // where the recursion stops because its parent is "/".
    if (parent != path && parent != "." && parent != "/") RB_TRY(makeDirs(parent, mode));
    // Another process may create the folder after the stat above, so EEXIST is no failure.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
    return {};
}

namespace {

// The file a chain of symlinks ends at, even when that file does not exist yet.
std::string followLinks(const std::string& path) {
    std::string target = path;
    char link[PATH_MAX];
    // The limit ends a cycle of links, which would otherwise loop forever.
    for (int hops = 0; hops < 40; ++hops) {
        ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        // Fails both for a path that is no link and for a missing one; either is the end of the
        // chain.
        if (n < 0) break;
        std::string_view to(link, static_cast<size_t>(n));
        // A relative link counts from its own folder: "/a/b" pointing to "c/d" leads to "/a/c/d".
        target = to.starts_with('/') ? cleanPath(to) : joinPath(dirName(target), to);
    }
    return target;
}

// An existing file that keeps its mode must also be writable by us: renaming over
// it would otherwise replace a file its owner protected.
Status checkWritable(const std::string& target, const std::string& path) {
    // Opened without O_TRUNC, so the test leaves the contents alone; O_NONBLOCK keeps a FIFO
    // without a reader from blocking it.
    Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return errno == ENOENT ? Status{} : fail(sysError("open", path, errno));
    return {};
}

// A fresh file beside target, created with mode so that the umask applies.
Result<std::pair<Fd, std::string>> createTemp(const std::string& target, const std::string& path, unsigned mode) {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0;; ++tries) {
        // The process id separates processes and the atomic counter separates threads; each retry
        // takes a new number.
        std::string tmp = fmt::format("{}.tmp-{}-{}", target, ::getpid(), counter++);
        // O_EXCL refuses a name already in use, so a leftover temporary file is never overwritten.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) return std::pair{std::move(fd), tmp};
        if (errno != EEXIST || tries > 100) return fail(sysError("open", path, errno));
    }
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool keepMode) {
    // Renaming over the link itself would replace the link and leave the file behind it unchanged.
    std::string target = followLinks(path);
    std::optional<unsigned> keep;
    if (keepMode) {
        RB_TRY(checkWritable(target, path));
        if (struct stat existing{}; ::stat(target.c_str(), &existing) == 0) keep = existing.st_mode & 07777;
    }

    auto [fd, tmp] = RB_TRY(createTemp(target, path, mode));
    // The error number comes in as an argument, read before the close and unlink here can
    // overwrite errno.
    auto abandon = [&](std::string_view op, int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(sysError(op, path, err));
    };
    // Unlike the mode given to open, fchmod ignores the umask: 0664 stays 0664 even under umask
    // 022.
    if (keep && ::fchmod(fd.get(), *keep) != 0) return abandon("chmod", errno);
    for (std::string_view rest = data; !rest.empty();) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon("write", errno);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Synced before the rename, so that a crash does not leave the target's name on unwritten
    // data.
    if (::fsync(fd.get()) != 0) return abandon("sync", errno);
    if (!fd.close()) return abandon("close", errno);
    // The switch is a single step within one folder; if it fails, the old file is still in place.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(sysError("rename", path, err));
    }
    return {};
}

Status rewriteFileInPlace(const std::string& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(sysError("open", path, errno));
    for (size_t done = 0; done < data.size();) {
        // Each write states its own offset: after 4 of 10 bytes, the next puts 6 at offset 4.
        ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(sysError("write", path, errno));
        done += static_cast<size_t>(n);
    }
    // Cut only after the new text is in: a shorter one would otherwise leave a moment
    // with no text at all.
    if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return fail(sysError("truncate", path, errno));
    if (::fsync(fd.get()) != 0) return fail(sysError("sync", path, errno));
    if (!fd.close()) return fail(sysError("close", path, errno));
    return {};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    return {};
}

Result<InputFile> InputFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(sysError("open", path, errno));
    return InputFile(fd, path);
}

// The source is left with noHandle, so its destructor does not close the descriptor now owned
// here.
InputFile::InputFile(InputFile&& o) noexcept : h_(std::exchange(o.h_, noHandle)), path_(std::move(o.path_)) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
    if (this != &o) {
        // The file held so far must be closed first, or its descriptor would leak.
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
        // pread leaves the file position alone, so reads at different offsets do not disturb each
        // other.
        ssize_t got = ::pread(h_, buf, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(sysError("read", path_, errno));
        return static_cast<size_t>(got);
    }
}

Result<FileInfo> InputFile::info() const {
    struct stat st{};
    if (::fstat(static_cast<int>(h_), &st) != 0) return fail(sysError("stat", path_, errno));
    return infoOf(st);
}

}  // namespace platform
