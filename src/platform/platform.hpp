// Every operating-system call of the program lives behind this layer. This
// header holds what every platform offers: opaque handles, files and folders,
// clocks, process services and the texts of system errors. paths.hpp holds
// the path rules, socket_io.hpp what the connection needs of a socket. One
// implementation per platform (platform/posix, platform/windows), chosen by
// the build. Nothing above this layer names errno, a descriptor number, a
// Win32 handle or a path separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::platform {

// An open operating-system object: a file, a folder, a console or a log file.
// Opaque above this layer; wide enough for a POSIX descriptor or a Win32
// handle. -1 means none on both.
class Handle {
public:
    constexpr Handle() = default;
    constexpr explicit Handle(std::intptr_t native) : native_(native) {}
    constexpr std::intptr_t native() const { return native_; }
    friend constexpr bool operator==(Handle, Handle) = default;

private:
    std::intptr_t native_ = -1;
};
inline constexpr Handle invalid_handle{};

// The process's standard output and error.
Handle standard_output();
Handle standard_error();

// ---- Errors. Every system error travels as a std::error_code of the system
// category (errno on POSIX, a Win32 or Winsock code on Windows);
// boost::system::error_code converts to it.

// A result that is either a value or a system error.
template <class T>
struct Result {
    T value{};
    std::error_code error;
    explicit operator bool() const { return !error; }
};

// The error kind named after the code: NotFound, PermissionDenied, AddrInUse,
// AddrNotAvailable, ConnectionReset, ... ("Uncategorized" otherwise).
std::string_view error_kind(const std::error_code& error);
// The system's message text for the code, without a trailing line break.
std::string error_message(const std::error_code& error);
// The code's number as the system reports it.
inline int error_number(const std::error_code& error) {
    return error.value();
}

// True when the error of opening a name means that it names nothing (a name
// that does not exist, or a file where a folder was needed).
bool names_nothing(const std::error_code& error);
// True when error means the process or the system ran out of a resource
// (descriptors, buffer space, memory): an attempt made again at once would
// fail the same way.
bool means_exhausted_resources(const std::error_code& error);

// ---- Process and console.

// The command-line arguments as UTF-8 texts, the program's name first. An
// argument that is not valid text for the system (bytes that are not UTF-8,
// UTF-16 with unpaired surrogates) is returned as an error carrying its
// position and its text with U+FFFD in place of what could not be read; texts
// holds every argument at its position, an invalid one in that lossy form.
struct ArgumentError {
    std::size_t position = 0;
    std::string lossy_text;
};
struct Arguments {
    std::vector<std::string> texts;
    std::vector<ArgumentError> invalid;  // empty when every argument is text
};
Arguments command_line_arguments(int argc, char** argv);

// Writes all of text (UTF-8) to handle, retrying short writes: a console gets
// the characters whatever its code page, a file or pipe gets the bytes.
// Returns the bytes written, which is less than text's size only when the
// system refused the rest (a full disk); the error then says why.
Result<std::size_t> write_all(Handle handle, std::string_view text);
[[noreturn]] void exit_now(int status);

// A client that goes away mid-response must never end the process (SIGPIPE
// on POSIX; nothing to do on Windows).
void ignore_broken_pipe();
// Logical processors this process may run on (at least 1).
unsigned usable_processor_count();
// Raises the soft limit on open descriptors to the hard limit, where the
// system has such limits: every idle connection holds one. A failure changes
// nothing and is not reported. Returns the soft limit in force afterwards;
// none where there is no limit.
std::optional<std::uint64_t> raise_open_file_limit();
// Asks the memory allocator to give the pages it keeps free back to the
// system (glibc keeps freed memory in its arenas; Windows' heap keeps free
// blocks committed). Walks the whole heap, so a call may take milliseconds:
// call it rarely and away from any request.
void return_free_memory();

// ---- Clocks.

// Wall clock: seconds and nanoseconds since 1970-01-01 UTC, at the finest
// resolution the system offers (1 ns on Linux, 100 ns on Windows).
struct WallTime {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
};
WallTime wall_clock();
// Whole seconds only, from the cheapest clock source available.
std::int64_t wall_clock_seconds();

// ---- Files and folders. Every function below that takes a path refuses one
// holding a NUL (the system would read it cut at the NUL) with the system's
// error for an unusable name: EINVAL on POSIX, ERROR_INVALID_NAME on Windows.

// An open file or folder, closed when the owner goes.
class File {
public:
    File() = default;
    explicit File(Handle handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    Handle get() const { return handle_; }
    Handle release();
    explicit operator bool() const { return handle_ != invalid_handle; }

private:
    Handle handle_ = invalid_handle;
};

// The canonical absolute path: links followed, "." and ".." resolved, in the
// system's canonical form (on Windows the extended-length form that begins
// with the verbatim prefix \\?\).
Result<std::string> canonicalize(const std::string& path);

// Opens for reading only, sharing read, write and delete with other programs.
Result<File> open_for_reading(const std::string& path);
// Opens for appending, creating the file when missing.
Result<File> open_for_appending(const std::string& path);
// Reads up to size bytes at offset; 0 at end of file.
Result<std::size_t> read_at(Handle file, char* buffer, std::size_t size, std::uint64_t offset);

// A read-only mapping of an open file's first bytes, for the system to copy
// a part of a large file straight into a send, with no read before it. The
// program never reads these bytes itself: should the file shrink meanwhile, a
// read of a page past its new end would stop the process, where a send that
// copies from there fails with an error (means_bad_address, socket_io.hpp),
// having sent at most the bytes before that page. Unmapped when it goes.
class FileMapping {
public:
    FileMapping() = default;
    FileMapping(FileMapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    // Where the mapped bytes start, and how many there are; none when empty.
    const char* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    friend FileMapping map_for_sending(Handle file, std::uint64_t length);
    FileMapping(const char* data, std::uint64_t size) : data_(data), size_(size) {}
    const char* data_ = nullptr;
    std::uint64_t size_ = 0;
};
// Maps the first length bytes of file for sending. Empty for an empty file,
// when the system cannot map it, and on Windows, where sends copy from a read.
FileMapping map_for_sending(Handle file, std::uint64_t length);

enum class FileKind { Missing, Regular, Directory, Other };

struct FileInfo {
    FileKind kind = FileKind::Missing;
    std::uint64_t length = 0;
    // Last modification, seconds since 1970 (rounded towards the past) and
    // the nanoseconds within that second.
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    // What tells this file from any other on the system at the same time
    // (device and inode number on POSIX, volume serial and file index on
    // Windows).
    std::uint64_t device = 0;
    std::uint64_t identity = 0;
};
// Kind, length, modification time and identity of an open file.
Result<FileInfo> file_info(Handle file);

// Opens a folder as a handle to resolve names beneath it.
Result<File> open_directory(const std::string& path);

// Opens the object that name names, links followed, as a handle to the object
// itself: its contents are not opened (so a missing read permission, a FIFO
// or a device has no effect yet). A relative name is resolved against folder,
// or against the working directory when folder is invalid_handle; an absolute
// name ignores folder. Deciding on the object through this handle (its
// canonical path, its kind) and then reading through it leaves no gap in
// which another object can take the name's place.
Result<File> open_object(Handle folder, const std::string& name);
// The canonical absolute path of the object an open handle refers to, in the
// form canonicalize gives, into out (its capacity is reused).
std::error_code canonical_path_of(Handle object, std::string& out);
// Opens the contents of the object behind handle for reading, without
// looking its name up again.
Result<File> reopen_for_reading(Handle object);
// Opens relative (never empty) for reading below folder without following
// any link and without leaving folder through "..". Its canonical path is
// then the lexical join of the folder's and relative (paths.hpp). An error
// for which names_nothing holds means the name names nothing; any other (a
// link, a way out, a system that cannot resolve this way) means the caller
// opens the object and canonicalises it instead.
Result<File> open_beneath(Handle folder, const std::string& relative);

struct DirectoryEntry {
    std::string_view name;  // UTF-8 where the system's names are UTF-16
    bool metadata_ok;
    bool is_directory;
    std::uint64_t size;
    std::int64_t modified_seconds;  // whole seconds, rounded towards the past
};
// Calls visit for every entry of the open folder except "." and "..", in the
// order the system yields them; metadata follows links. Returns false when the
// folder cannot be read.
bool enumerate_directory(Handle folder, const std::function<void(const DirectoryEntry&)>& visit);

}  // namespace orvane::platform
