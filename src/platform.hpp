// Every operating-system call of the program lives behind these functions
// (POSIX implementation in platform_posix.cpp). Errors are returned as the
// system's error number, never read from errno elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::platform {

using Handle = int;
inline constexpr Handle invalid_handle = -1;
inline constexpr Handle standard_output = 1;
inline constexpr Handle standard_error = 2;

// A result that is either a value or a system error number.
template <class T>
struct Result {
    T value{};
    int error = 0;
    explicit operator bool() const { return error == 0; }
};

// Writes all of text, retrying short writes. Returns the bytes written, which
// is less than text's size only when the system refused the rest (a full disk).
std::size_t write_all(Handle handle, std::string_view text);
[[noreturn]] void exit_now(int status);

// A client that goes away mid-response must never end the process.
void ignore_broken_pipe();
// Logical processors this process may run on (at least 1).
unsigned usable_processor_count();
// Raises the soft limit on open descriptors to the hard limit, where the
// system has such limits: every idle connection holds one. A failure changes
// nothing and is not reported.
void raise_open_file_limit();
// True when error means the process or the system ran out of a resource
// (descriptors, buffer space, memory): an attempt made again at once would
// fail the same way.
bool means_exhausted_resources(int error);

// Wall clock: seconds and nanoseconds since 1970-01-01 UTC.
struct WallTime {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
};
WallTime wall_clock();
// Whole seconds only, from the cheapest clock source available.
std::int64_t wall_clock_seconds();

// Every function below that takes a path refuses one holding a NUL with the
// system's invalid-argument error: the system would read it cut at the NUL.

// The canonical absolute path: links followed, "." and ".." resolved.
Result<std::string> canonicalize(const std::string& path);

// An open file, closed when the owner goes.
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

// Opens for reading only, sharing read, write and delete with other programs.
Result<File> open_for_reading(const std::string& path);
// Opens for appending, creating the file when missing.
Result<File> open_for_appending(const std::string& path);
// Length in bytes of an open file.
Result<std::uint64_t> file_length(Handle file);
// Reads up to size bytes at offset; 0 at end of file.
Result<std::size_t> read_at(Handle file, char* buffer, std::size_t size, std::uint64_t offset);

enum class FileKind { Missing, Regular, Directory, Other };

struct FileInfo {
    FileKind kind = FileKind::Missing;
    std::uint64_t length = 0;
};
// Kind and length of an open file.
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
// The canonical absolute path of the object an open handle refers to, into
// out (its capacity is reused); returns 0 or the system error.
int canonical_path_of(Handle object, std::string& out);
// Opens the contents of the object behind handle for reading, without
// looking its name up again.
Result<File> reopen_for_reading(Handle object);
// Opens relative (never empty) for reading below folder without following
// any link and without leaving folder through "..". Fails with ELOOP or EXDEV
// when the name holds a link or leads out, and with ENOSYS where the system
// cannot resolve this way; the caller then canonicalises instead.
Result<File> open_beneath(Handle folder, const std::string& relative);
// Whether an error of opening a name means that it names nothing (a name that
// does not exist, or a file where a folder was needed).
bool names_nothing(int error);

struct DirectoryEntry {
    std::string_view name;
    bool metadata_ok;
    bool is_directory;
    std::uint64_t size;
    std::int64_t modified_seconds;  // whole seconds, rounded towards the past
};
// Calls visit for every entry of the open folder except "." and "..", in the
// order the system yields them; metadata follows links. Returns false when the
// folder cannot be read.
bool enumerate_directory(Handle folder, const std::function<void(const DirectoryEntry&)>& visit);

// Sends up to count bytes of file from offset on a non-blocking socket.
// Returns the bytes sent; EAGAIN when the socket is full. Without a zero-copy
// primitive the error is ENOSYS and the caller copies through a buffer.
Result<std::size_t> send_file(Handle socket, Handle file, std::uint64_t offset, std::size_t count);
// The send flag that holds a small write back until more data follows
// (MSG_MORE on Linux), or 0 where there is none.
int more_data_flag();

}  // namespace orvane::platform
