/*
 * Wraps POSIX system calls for files, directories, clocks and sockets. Calls that can fail mostly
 * return a Result holding the value and an errno number, 0 meaning success, and those that may be
 * interrupted by a signal in mid-transfer retry on EINTR. File owns its descriptor and closes it,
 * while functions taking a Handle only borrow one. Linux-only facilities are chosen at compile
 * time, and their fallbacks report ENOSYS so that a caller can take another route.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform.hpp"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

namespace orvane::platform {

// Loops because write may accept only part of the text. Any error but EINTR drops the rest, and
// the caller is not told.
void write_all(Handle handle, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(handle, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Skips atexit handlers and the destructors of static objects, so anything that must be finished
// has to be done before the call.
void exit_now(int status) { std::_Exit(status); }

// Applies to the whole process: writing to a closed pipe or connection then fails with EPIPE
// instead of ending the program.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

unsigned usable_processor_count() {
#if defined(__linux__)
    cpu_set_t set;
    // The affinity mask can be smaller than the number of processors online, for example under
    // taskset. If the call fails, the online count below is used.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

WallTime wall_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

// The coarse clock is cheaper to read but advances only with the kernel tick, so just after a
// second begins this can still return the previous one, behind wall_clock.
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
    Result<std::string> result;
    result.error = canonicalize_into(path, result.value);
    return result;
}

int canonicalize_into(const std::string& path, std::string& out) {
    char resolved[PATH_MAX];
    // realpath needs every component of the path to exist. On failure out keeps its former
    // content.
    if (::realpath(path.c_str(), resolved) == nullptr) return errno;
    out.assign(resolved);
    return 0;
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (handle_ != invalid_handle) ::close(handle_);
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (handle_ != invalid_handle) ::close(handle_);
}

// The caller must close the returned descriptor; the destructor then finds invalid_handle and does
// nothing.
Handle File::release() {
    Handle handle = handle_;
    handle_ = invalid_handle;
    return handle;
}

Result<File> open_for_reading(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from stalling the thread; it has no effect on
    // reads of regular files.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<File> open_for_appending(const std::string& path) {
    // With O_APPEND each write goes to the current end of the file, even when another process is
    // appending too. The umask narrows mode 0666.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<std::uint64_t> file_length(Handle file) {
    struct stat info {};
    if (::fstat(file, &info) != 0) return {0, errno};
    return {static_cast<std::uint64_t>(info.st_size), 0};
}

// pread leaves the file position alone, so one descriptor can serve several readers. The count may
// be less than size, and 0 means the end of the file.
Result<std::size_t> read_at(Handle file, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(file, buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return {static_cast<std::size_t>(got), 0};
        if (errno != EINTR) return {0, errno};
    }
}

FileKind file_kind(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, and every failure counts as Missing, a denied search permission
    // or a dangling link included.
    if (::stat(path.c_str(), &info) != 0) return FileKind::Missing;
    if (S_ISREG(info.st_mode)) return FileKind::Regular;
    if (S_ISDIR(info.st_mode)) return FileKind::Directory;
    return FileKind::Other;
}

Result<FileInfo> file_info(Handle file) {
    struct stat info {};
    if (::fstat(file, &info) != 0) return {{}, errno};
    FileKind kind = S_ISREG(info.st_mode)   ? FileKind::Regular
                    : S_ISDIR(info.st_mode) ? FileKind::Directory
                                            : FileKind::Other;
    return {{kind, static_cast<std::uint64_t>(info.st_size)}, 0};
}

Result<File> open_directory(const std::string& path) {
#if defined(O_PATH)
    // An O_PATH descriptor needs no read permission on the directory and serves as a base for
    // lookups such as open_beneath; reading from it fails.
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (fd < 0) return {File{}, errno};
    return {File{fd}, 0};
}

Result<File> open_beneath(Handle folder, const std::string& relative) {
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The kernel checks each step of the lookup: an absolute path or a ".." that climbs out of
    // folder fails, and so does a symbolic link in any component, the last included.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return {File{static_cast<Handle>(fd)}, 0};
        // A kernel without openat2 gives ENOSYS here, the same answer as the build without it.
        if (errno != EINTR) return {File{}, errno};
    }
#else
    (void)folder, (void)relative;
    return {File{}, ENOSYS};
#endif
}

bool enumerate_directory(const std::string& folder,
                         const std::function<void(const DirectoryEntry&)>& visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        // The name points into storage that the next readdir may overwrite, so it holds only
        // during the visit.
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        DirectoryEntry out{name, false, false, 0, 0};
        // Follows symbolic links, so a link to a directory counts as one. An entry that cannot be
        // examined is still visited, with metadata_ok false.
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
        // Passing a position leaves the file's own offset unchanged. Fewer than count bytes may go
        // out, so the caller continues from offset plus the returned value; a full non-blocking
        // socket gives EAGAIN.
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
