#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

namespace orvane::platform {

namespace {

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The entry of an open handle in /proc: a link that refers to the open
// object itself, whatever has become of its name since.
struct ProcLink {
    explicit ProcLink(Handle object) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", object); }
    char text[32];
};

int reopen(Handle object, int flags) { return ::open(ProcLink(object).text, flags); }

}  // namespace

std::size_t write_all(Handle handle, std::string_view text) {
    std::size_t total = 0;
    while (total < text.size()) {
        ssize_t written = ::write(handle, text.data() + total, text.size() - total);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (written == 0) break;
        total += static_cast<std::size_t>(written);
    }
    return total;
}

void exit_now(int status) { std::_Exit(status); }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

unsigned usable_processor_count() {
#if defined(__linux__)
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool means_exhausted_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

WallTime wall_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::int64_t wall_clock_seconds() {
    timespec now{};
#if defined(CLOCK_REALTIME_COARSE)
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return static_cast<std::int64_t>(now.tv_sec);
}

Result<std::string> canonicalize(const std::string& path) {
    if (holds_nul(path)) return {{}, EINVAL};
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {{}, errno};
    return {resolved, 0};
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != invalid_handle) ::close(handle_);
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (handle_ != invalid_handle) ::close(handle_);
}

Handle File::release() {
    Handle handle = handle_;
    handle_ = invalid_handle;
    return handle;
}

Result<File> open_for_reading(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from stalling the thread; it has no effect on
    // reads of regular files.
    if (holds_nul(path)) return {File{}, EINVAL};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<File> open_for_appending(const std::string& path) {
    if (holds_nul(path)) return {File{}, EINVAL};
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<std::size_t> read_at(Handle file, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(file, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return {static_cast<std::size_t>(got), 0};
        if (errno != EINTR) return {0, errno};
    }
}

Result<FileInfo> file_info(Handle file) {
    struct stat info {};
    if (::fstat(file, &info) != 0) return {{}, errno};
    FileKind kind = S_ISREG(info.st_mode)   ? FileKind::Regular
                    : S_ISDIR(info.st_mode) ? FileKind::Directory
                                            : FileKind::Other;
    FileInfo out{kind, static_cast<std::uint64_t>(info.st_size)};
    out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    out.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.identity = static_cast<std::uint64_t>(info.st_ino);
    return {out, 0};
}

Result<File> open_directory(const std::string& path) {
    if (holds_nul(path)) return {File{}, EINVAL};
#if defined(O_PATH)
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<File> open_object(Handle folder, const std::string& name) {
    if (holds_nul(name)) return {File{}, EINVAL};
#if defined(O_PATH)
    constexpr int flags = O_PATH | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
#endif
    int fd = ::openat(folder == invalid_handle ? AT_FDCWD : folder, name.c_str(), flags);
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

int canonical_path_of(Handle object, std::string& out) {
#if defined(__linux__)
    const ProcLink link(object);
    out.resize(out.capacity() < 256 ? 256 : out.capacity());
    for (;;) {
        ssize_t length = ::readlink(link.text, out.data(), out.size());
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) < out.size()) {
            out.resize(static_cast<std::size_t>(length));
            break;
        }
        out.resize(out.size() * 2);
    }
    // The system marks an object that no longer has a name; it has no
    // canonical path, as a name that names nothing has none.
    constexpr std::string_view deleted = " (deleted)";
    if (out.ends_with(deleted)) {
        struct stat info {};
        if (::fstat(object, &info) != 0) return errno;
        if (info.st_nlink == 0) return ENOENT;
    }
    if (out.empty() || out.front() != '/') return ENOENT;  // not reachable from our root
    return 0;
#else
    (void)object, (void)out;
    return ENOSYS;
#endif
}

Result<File> reopen_for_reading(Handle object) {
    int fd = reopen(object, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<File> open_beneath(Handle folder, const std::string& relative) {
    if (holds_nul(relative)) return {File{}, EINVAL};
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return {File{static_cast<Handle>(fd)}, 0};
        if (errno != EINTR) return {File{}, errno};
    }
#else
    (void)folder, (void)relative;
    return {File{}, ENOSYS};
#endif
}

bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

bool enumerate_directory(Handle folder, const std::function<void(const DirectoryEntry&)>& visit) {
    int fd = reopen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without /proc, "." beneath the folder is the folder itself.
    if (fd < 0 && errno == ENOENT) fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        DirectoryEntry out{name, false, false, 0, 0};
        if (::fstatat(dir_fd, entry->d_name, &info, 0) == 0) {
            out.metadata_ok = true;
            out.is_directory = S_ISDIR(info.st_mode);
            out.size = static_cast<std::uint64_t>(info.st_size);
            out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        }
        visit(out);
    }
    ::closedir(dir);
    return true;
}

Result<std::size_t> send_file(Handle socket, Handle file, std::uint64_t offset, std::size_t count) {
#if defined(__linux__)
    off_t position = static_cast<off_t>(offset);
    for (;;) {
        ssize_t sent = ::sendfile(socket, file, &position, count);
        if (sent >= 0) return {static_cast<std::size_t>(sent), 0};
        if (errno != EINTR) return {0, errno};
    }
#else
    (void)socket, (void)file, (void)offset, (void)count;
    return {0, ENOSYS};
#endif
}

int more_data_flag() {
#if defined(MSG_MORE)
    return MSG_MORE;
#else
    return 0;
#endif
}

}  // namespace orvane::platform
