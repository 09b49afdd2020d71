// The POSIX platform: descriptors as handles, errno values as the codes of
// std::system_category(), "/proc/self/fd" for the path of an open object and
// openat2 for names opened beneath a folder (Linux).
#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "text/utf8.hpp"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace orvane::platform {

namespace {

// Handles hold an intptr_t, descriptors an int, so a descriptor that went in through handle_of
// comes back unchanged. invalid_handle becomes -1, which system calls refuse with EBADF.
int fd_of(Handle handle) {
    return static_cast<int>(handle.native());
}
Handle handle_of(int fd) {
    return Handle{fd};
}

std::error_code system_error(int code) {
    return {code, std::system_category()};
}
using os::last_error;

// c_str() hands the system a text that ends at the first NUL, so "a\0b" would open "a". Functions
// here that take a path ask this before their system call and answer EINVAL.
bool holds_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// The entry of an open handle in /proc: a link that refers to the open
// object itself, whatever has become of its name since.
struct ProcLink {
    // The text fits: 14 characters of prefix, at most 11 for an int and the closing NUL make 26 of
    // the 32 bytes.
    explicit ProcLink(Handle object) {
        std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd_of(object));
    }
    char text[32];
};

// Opening the link yields a new descriptor with its own flags and file position, which is how an
// O_PATH handle becomes a readable one. The caller owns the result; on -1, errno says why, ENOENT
// among others when /proc is not mounted.
int reopen(Handle object, int flags) {
    return ::open(ProcLink(object).text, flags);
}

// Wrap the opening call directly in this one: when fd is -1 the error is taken from errno, which
// another call in between could overwrite.
Result<File> opened(int fd) {
    return os::opened(handle_of(fd));
}

}  // namespace

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread was just given.
void os::close(Handle handle) {
    ::close(fd_of(handle));
}

std::error_code os::last_error() {
    return system_error(errno);
}

Handle standard_output() {
    return handle_of(STDOUT_FILENO);
}
Handle standard_error() {
    return handle_of(STDERR_FILENO);
}

// ---- Errors. Codes of the generic category carry errno values too.

std::string_view error_kind(const std::error_code& error) {
    // Only the number is looked at, not the category. EMFILE and ENFILE get the same text as an
    // unknown code; means_exhausted_resources is what tells them apart.
    switch (error.value()) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EMFILE:
        case ENFILE: return "Uncategorized";
        case ENOMEM: return "OutOfMemory";
        case ENETUNREACH: return "NetworkUnreachable";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EAFNOSUPPORT: return "Unsupported";
        default: return "Uncategorized";
    }
}

std::string error_message(const std::error_code& error) {
    const int code = error.value();
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(code, buffer, sizeof buffer);
#else
    // This strerror_r returns a status and fills the buffer; for a number it does not know, the
    // text is built from the number instead.
    if (strerror_r(code, buffer, sizeof buffer) != 0)
        return "Unknown error " + std::to_string(code);
    return buffer;
#endif
}

bool names_nothing(const std::error_code& error) {
    // ENOTDIR belongs here because "a/b" names nothing when "a" is a regular file. A refused
    // permission or a loop of links does not count, as something may well exist there.
    return error.value() == ENOENT || error.value() == ENOTDIR;
}

bool means_exhausted_resources(const std::error_code& error) {
    const int code = error.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// ---- Process and console.

Arguments command_line_arguments(int argc, char** argv) {
    // The bytes are the texts; an argument that is not UTF-8 keeps its
    // place with its lossy form, so that positions stay those of argv.
    Arguments arguments;
    arguments.texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::string_view bytes = argv[i];
        if (is_valid_utf8(bytes)) {
            arguments.texts.emplace_back(bytes);
            continue;
        }
        std::string lossy;
        append_utf8_lossy(lossy, bytes);
        // Copied here and moved only on the next line; the other order would leave an empty text
        // in texts.
        arguments.texts.push_back(lossy);
        arguments.invalid.push_back({static_cast<std::size_t>(i), std::move(lossy)});
    }
    return arguments;
}

Result<std::size_t> write_all(Handle handle, std::string_view text) {
    std::size_t total = 0;
    // Empty text makes no system call and returns 0 without error. Of 10 bytes, a write that takes
    // 6 moves total to 6 and the next one starts there; if that fails, the result is 6 together
    // with the error.
    while (total < text.size()) {
        ssize_t written = ::write(fd_of(handle), text.data() + total, text.size() - total);
        if (written < 0) {
            if (errno == EINTR) continue;
            return {total, last_error()};
        }
        // A write that takes nothing and reports no error would repeat this loop forever, so it is
        // turned into a full disk.
        if (written == 0) return {total, system_error(ENOSPC)};
        total += static_cast<std::size_t>(written);
    }
    return {total, {}};
}

void exit_now(int status) {
    // Ends the process without running destructors of static objects or atexit handlers.
    std::_Exit(status);
}

void ignore_broken_pipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

unsigned usable_processor_count() {
#if defined(__linux__)
    cpu_set_t set;
    // The affinity mask can hold fewer processors than are online, for example under taskset. The
    // call fails where the system has more processors than cpu_set_t can hold; the online count
    // then serves.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::optional<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // limit changes only once the system has accepted the new value, so the result is the
        // limit in force: soft 1024 and hard 4096 give 4096, or 1024 if the call is refused.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void return_free_memory() {
#if defined(__GLIBC__)
    // Every arena, not only the calling thread's: whole free pages inside
    // the heaps are given back, not only the free space at their tops.
    ::malloc_trim(0);
#endif
}

// ---- Clocks.

WallTime wall_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::int64_t wall_clock_seconds() {
    // The coarse clock gives the time of the last timer tick, so just after a second begins this
    // can still return the one before, while wall_clock already shows the new one.
    timespec now{};
#if defined(CLOCK_REALTIME_COARSE)
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return static_cast<std::int64_t>(now.tv_sec);
}

// ---- Files and folders.

Result<std::string> canonicalize(const std::string& path) {
    if (holds_nul(path)) return {{}, system_error(EINVAL)};
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {{}, last_error()};
    return {resolved, {}};
}

Result<File> open_for_reading(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from stalling the thread; it has no effect on
    // reads of regular files.
    if (holds_nul(path)) return {File{}, system_error(EINVAL)};
    return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

Result<File> open_for_appending(const std::string& path) {
    if (holds_nul(path)) return {File{}, system_error(EINVAL)};
    // O_APPEND places each write at the file's end as it is at that moment, even when another
    // process has added to it. The process's umask reduces the mode 0666.
    return opened(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
}

Result<std::size_t> read_at(Handle file, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        // pread leaves the descriptor's file position alone, so several threads can read one
        // handle at different offsets. It may return less than size before the end of the file;
        // only 0 means the end.
        ssize_t got = ::pread(fd_of(file), buffer, size, static_cast<off_t>(offset));
        if (got >= 0) return {static_cast<std::size_t>(got), {}};
        if (errno != EINTR) return {0, last_error()};
    }
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    // Without this test a self-move would hand the mapping to gone, which unmaps it, and leave the
    // object empty.
    if (this != &other) {
        // Takes over the present mapping and unmaps it at the end of this block.
        FileMapping gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileMapping::~FileMapping() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), static_cast<std::size_t>(size_));
}

FileMapping map_for_sending(Handle file, std::uint64_t length) {
    // mmap refuses a length of 0, and on a 32-bit system a larger length would be cut by the cast
    // to size_t.
    if (length == 0 || length > SIZE_MAX) return {};
    void* at =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd_of(file), 0);
    // MAP_FAILED is not a null pointer; passed on, it would look like a mapping to the destructor.
    if (at == MAP_FAILED) return {};
    return {static_cast<const char*>(at), length};
}

Result<FileInfo> file_info(Handle file) {
    struct stat info {};
    // Works on an O_PATH handle too, so a caller can learn the kind before opening the contents.
    if (::fstat(fd_of(file), &info) != 0) return {{}, last_error()};
    FileKind kind = S_ISREG(info.st_mode)   ? FileKind::Regular
                    : S_ISDIR(info.st_mode) ? FileKind::Directory
                                            : FileKind::Other;
    FileInfo out{kind, static_cast<std::uint64_t>(info.st_size)};
    // The nanoseconds count forward from this second, also before 1970: half a second before it is
    // -1 and 500000000.
    out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    out.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    out.device = static_cast<std::uint64_t>(info.st_dev);
    out.identity = static_cast<std::uint64_t>(info.st_ino);
    return {out, {}};
}

Result<File> open_directory(const std::string& path) {
    if (holds_nul(path)) return {File{}, system_error(EINVAL)};
#if defined(O_PATH)
    // O_PATH needs no read permission on the folder itself. Such a handle serves to resolve names
    // but cannot list entries, so enumerate_directory reopens it.
    return opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#else
    return opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

Result<File> open_object(Handle folder, const std::string& name) {
    if (holds_nul(name)) return {File{}, system_error(EINVAL)};
#if defined(O_PATH)
    constexpr int flags = O_PATH | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
#endif
    // invalid_handle is -1, which openat would refuse for a relative name; AT_FDCWD stands for the
    // working directory.
    return opened(
        ::openat(folder == invalid_handle ? AT_FDCWD : fd_of(folder), name.c_str(), flags));
}

std::error_code canonical_path_of(Handle object, std::string& out) {
#if defined(__linux__)
    const ProcLink link(object);
    // Uses all the capacity out already has, so a string reused between calls seldom allocates.
    out.resize(out.capacity() < 256 ? 256 : out.capacity());
    for (;;) {
        ssize_t length = ::readlink(link.text, out.data(), out.size());
        if (length < 0) return last_error();
        // readlink does not tell when it cut the text, so a result that fills the buffer counts as
        // cut. A path of 300 bytes fills 256 first, then fits in 512.
        if (static_cast<std::size_t>(length) < out.size()) {
            out.resize(static_cast<std::size_t>(length));
            break;
        }
        out.resize(out.size() * 2);
    }
    // The system marks an object that no longer has a name; it has no
    // canonical path, as a name that names nothing has none.
    constexpr std::string_view deleted = " (deleted)";
    // The ending alone proves nothing, since a file can really be called "x (deleted)"; the link
    // count decides whether ENOENT is returned.
    if (out.ends_with(deleted)) {
        struct stat info {};
        if (::fstat(fd_of(object), &info) != 0) return last_error();
        if (info.st_nlink == 0) return system_error(ENOENT);
    }
    if (out.empty() || out.front() != '/')
        return system_error(ENOENT);  // not reachable from our root
    return {};
#else
    (void)object, (void)out;
    return system_error(ENOSYS);
#endif
}

Result<File> reopen_for_reading(Handle object) {
    // Read permission is checked here, so an object that open_object could open may still fail
    // with EACCES. The new descriptor is independent of object, and each is closed by its own
    // owner.
    return opened(reopen(object, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

Result<File> open_beneath(Handle folder, const std::string& relative) {
    if (holds_nul(relative)) return {File{}, system_error(EINVAL)};
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // A link on the way gives ELOOP and a way out of folder EXDEV; names_nothing holds for
    // neither, so the caller takes the slower way. A ".." that stays beneath folder is allowed.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, fd_of(folder), relative.c_str(), &how, sizeof how);
        if (fd >= 0) return {File{handle_of(static_cast<int>(fd))}, {}};
        if (errno != EINTR) return {File{}, last_error()};
    }
#else
    (void)folder, (void)relative;
    return {File{}, system_error(ENOSYS)};
#endif
}

bool enumerate_directory(Handle folder, const std::function<void(const DirectoryEntry&)>& visit) {
    // A fresh descriptor starts at the first entry, so listings of the same folder do not disturb
    // each other's position.
    int fd = reopen(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without /proc, "." beneath the folder is the folder itself.
    if (fd < 0 && errno == ENOENT)
        fd = ::openat(fd_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // From here on dir owns fd and closedir closes it; only when this fails must fd be closed
    // directly.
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
        // Flags of 0 follow links. A link whose target is gone fails here, and its entry is still
        // visited, with metadata_ok false and the other fields zero.
        if (::fstatat(dir_fd, entry->d_name, &info, 0) == 0) {
            out.metadata_ok = true;
            out.is_directory = S_ISDIR(info.st_mode);
            out.size = static_cast<std::uint64_t>(info.st_size);
            out.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        }
        // out.name points into the entry readdir returned, which the next readdir may overwrite; a
        // visitor that keeps the name must copy it.
        visit(out);
    }
    ::closedir(dir);
    return true;
}

}  // namespace orvane::platform
