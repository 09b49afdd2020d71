// The platform layer on Windows: Win32 handles, UTF-16 names and Win32 or
// Winsock error codes, all kept behind platform.hpp.
#include "platform/platform.hpp"

// The system headers need this order.
// clang-format off
#include <windows.h>
#include <winsock2.h>
#include <shellapi.h>
// clang-format on

#include <malloc.h>

#include <bit>
#include <cstdlib>
#include <memory>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/text.hpp"
#include "text/utf8.hpp"

namespace orvane::platform {

namespace {

using windows::append_utf8;

HANDLE native(Handle handle) {
    return reinterpret_cast<HANDLE>(handle.native());
}
Handle wrap(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return invalid_handle;
    return Handle{reinterpret_cast<std::intptr_t>(handle)};
}

// Codes that MinGW's headers do not name.
constexpr DWORD driver_cancel_timeout = 594;
constexpr DWORD directory_not_supported = 336;
constexpr DWORD disk_quota_exceeded = 1295;
constexpr DWORD resource_call_timed_out = 5910;

using windows::is_system_error;
using windows::system_error;

using os::last_error;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_device_form(std::wstring_view path) {
    return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

// "C:\x" or "\\server\share\x": a path the working directory plays no part in.
bool is_fully_qualified(std::wstring_view path) {
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
    return path.size() >= 3 && path[1] == L':' && separator(path[2]);
}

// A path as the system takes it: UTF-16, refused when it holds a NUL (the
// system would read it cut short) or is not text. A path that is long once
// made absolute (a relative one counts the working directory) gets the
// verbatim form, which lifts the old 260-character limit; the system makes
// it absolute and resolves "." and ".." first, as it would have.
std::error_code to_system_path(const std::string& path, std::wstring& out) {
    if (path.find('\0') != std::string::npos || !windows::to_wide(path, out))
        return system_error(ERROR_INVALID_NAME);
    constexpr std::size_t short_enough = MAX_PATH - 12;
    if (is_device_form(out) || (out.size() < short_enough && is_fully_qualified(out))) return {};
    // A name the system cannot make absolute (an empty one) goes to the
    // system as it is, which then reports its own error for it.
    DWORD needed = ::GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    DWORD length = ::GetFullPathNameW(out.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    // Wine has no such limit and cannot show this: a short relative name below
    // a deep working directory fails on Windows unless made verbatim.
    if (full.size() < short_enough) return {};
    if (is_device_form(full)) {
        out = std::move(full);  // "//?/..." written with slashes
    } else if (full.starts_with(L"\\\\")) {
        out = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        out = L"\\\\?\\" + full;
    }
    return {};
}

Result<File> create_file(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
    std::wstring wide;
    if (auto error = to_system_path(path, wide)) return {File{}, error};
    return os::opened(
        wrap(::CreateFileW(wide.c_str(), access, share_all, nullptr, disposition, flags, nullptr)));
}

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t unix_epoch_ticks = 116444736000000000;
constexpr std::int64_t ticks_per_second = 10000000;

struct UnixTime {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
};

UnixTime from_ticks(std::uint64_t ticks_since_1601) {
    std::int64_t ticks = static_cast<std::int64_t>(ticks_since_1601) - unix_epoch_ticks;
    std::int64_t seconds = ticks / ticks_per_second;
    std::int64_t rest = ticks % ticks_per_second;
    if (rest < 0) {
        rest += ticks_per_second;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

std::uint64_t ticks_of(FILETIME time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
std::uint64_t ticks_of(LARGE_INTEGER time) {
    return static_cast<std::uint64_t>(time.QuadPart);
}

}  // namespace

void os::close(Handle handle) {
    ::CloseHandle(native(handle));
}

std::error_code os::last_error() {
    return system_error(::GetLastError());
}

Handle standard_output() {
    return wrap(::GetStdHandle(STD_OUTPUT_HANDLE));
}
Handle standard_error() {
    return wrap(::GetStdHandle(STD_ERROR_HANDLE));
}

// ---- Errors.

std::string_view error_kind(const std::error_code& error) {
    if (!is_system_error(error)) return "Uncategorized";
    switch (static_cast<DWORD>(error.value())) {
        case ERROR_ACCESS_DENIED: return "PermissionDenied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return "AlreadyExists";
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return "BrokenPipe";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "NotFound";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return "InvalidFilename";
        case ERROR_INVALID_PARAMETER: return "InvalidInput";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "OutOfMemory";
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
        case driver_cancel_timeout:
        case ERROR_OPERATION_ABORTED:
        case ERROR_SERVICE_REQUEST_TIMEOUT:
        case ERROR_COUNTER_TIMEOUT:
        case ERROR_TIMEOUT:
        case resource_call_timed_out:
        case ERROR_CTX_MODEM_RESPONSE_TIMEOUT:
        case ERROR_CTX_CLIENT_QUERY_TIMEOUT:
        case FRS_ERR_SYSVOL_POPULATE_TIMEOUT:
        case ERROR_DS_TIMELIMIT_EXCEEDED:
        case DNS_ERROR_RECORD_TIMED_OUT:
        case ERROR_IPSEC_IKE_TIMED_OUT:
        case ERROR_RUNLEVEL_SWITCH_TIMEOUT:
        case ERROR_RUNLEVEL_SWITCH_AGENT_TIMEOUT: return "TimedOut";
        case ERROR_CALL_NOT_IMPLEMENTED: return "Unsupported";
        case ERROR_HOST_UNREACHABLE: return "HostUnreachable";
        case ERROR_NETWORK_UNREACHABLE: return "NetworkUnreachable";
        case ERROR_DIRECTORY: return "NotADirectory";
        case directory_not_supported: return "IsADirectory";
        case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
        case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "StorageFull";
        case ERROR_SEEK_ON_DEVICE: return "NotSeekable";
        case disk_quota_exceeded: return "FilesystemQuotaExceeded";
        case ERROR_FILE_TOO_LARGE: return "FileTooLarge";
        case ERROR_BUSY: return "ResourceBusy";
        case ERROR_POSSIBLE_DEADLOCK: return "Deadlock";
        case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
        case ERROR_TOO_MANY_LINKS: return "TooManyLinks";
        case ERROR_CANT_RESOLVE_FILENAME: return "FilesystemLoop";
        case WSAEACCES: return "PermissionDenied";
        case WSAEADDRINUSE: return "AddrInUse";
        case WSAEADDRNOTAVAIL: return "AddrNotAvailable";
        case WSAECONNABORTED: return "ConnectionAborted";
        case WSAECONNREFUSED: return "ConnectionRefused";
        case WSAECONNRESET: return "ConnectionReset";
        case WSAEINVAL: return "InvalidInput";
        case WSAENOTCONN: return "NotConnected";
        case WSAEWOULDBLOCK: return "WouldBlock";
        case WSAETIMEDOUT: return "TimedOut";
        case WSAEHOSTUNREACH: return "HostUnreachable";
        case WSAENETDOWN: return "NetworkDown";
        case WSAENETUNREACH: return "NetworkUnreachable";
        case WSAEDQUOT: return "FilesystemQuotaExceeded";
        default: return "Uncategorized";
    }
}

std::string error_message(const std::error_code& error) {
    if (!is_system_error(error)) return error.message();
    const auto code = static_cast<DWORD>(error.value());
    // Status codes of the kernel (0xDxxxxxxx) have their texts in ntdll.
    HMODULE source = nullptr;
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if ((code & 0xD0000000) == 0xD0000000) {
        source = ::GetModuleHandleW(L"ntdll.dll");
        if (source != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    wchar_t buffer[2048];
    DWORD length = ::FormatMessageW(flags, source, code, 0, buffer,
                                    static_cast<DWORD>(std::size(buffer)), nullptr);
    if (length == 0) {
        DWORD failure = ::GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(failure) + ")";
    }
    std::string out;
    append_utf8(out, std::wstring_view(buffer, length));
    while (!out.empty() &&
           (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
    }
    return out;
}

bool names_nothing(const std::error_code& error) {
    if (!is_system_error(error)) return false;
    switch (static_cast<DWORD>(error.value())) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_DIRECTORY: return true;
        default: return false;
    }
}

bool means_exhausted_resources(const std::error_code& error) {
    if (!is_system_error(error)) return false;
    switch (static_cast<DWORD>(error.value())) {
        case WSAEMFILE:
        case WSAENOBUFS:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NONPAGED_SYSTEM_RESOURCES:
        case ERROR_PAGED_SYSTEM_RESOURCES: return true;
        default: return false;
    }
}

// ---- Process and console.

Arguments command_line_arguments(int, char**) {
    // The C runtime's argv is in the ANSI code page; the system keeps the
    // command line as UTF-16, split here by the usual rules (quotes group).
    Arguments out;
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) return out;
    for (int i = 0; i < count; ++i) {
        std::wstring_view word = words[i];
        std::string text;
        if (!windows::to_utf8_strict(word, text)) {
            text = windows::to_utf8(word);
            out.invalid.push_back({static_cast<std::size_t>(i), text});
        }
        // Every position is kept, an invalid argument with its lossy text.
        out.texts.push_back(std::move(text));
    }
    ::LocalFree(words);
    return out;
}

Result<std::size_t> write_all(Handle handle, std::string_view text) {
    HANDLE target = native(handle);
    DWORD mode = 0;
    if (::GetConsoleMode(target, &mode)) {
        // A console shows characters, not bytes in its code page. (The tests
        // under Wine get no usable console, so cannot show what follows.)
        std::wstring wide;
        if (!windows::to_wide(text, wide)) {
            // Only what is not UTF-8 becomes U+FFFD; the rest stays readable.
            std::string lossy;
            append_utf8_lossy(lossy, text);
            windows::to_wide(lossy, wide);
        }
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD written = 0;
            auto piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            // A pair of surrogates goes in one write: a console may show the
            // halves of a cut pair as two unreadable characters.
            const auto last = static_cast<char16_t>(wide[done + piece - 1]);
            if (piece > 1 && done + piece < wide.size() && last >= 0xD800 && last <= 0xDBFF)
                --piece;
            if (!::WriteConsoleW(target, wide.data() + done, piece, &written, nullptr) ||
                written == 0) {
                return {done == 0 ? 0 : text.size() * done / wide.size(), last_error()};
            }
            done += written;
        }
        return {text.size(), {}};
    }
    std::size_t total = 0;
    while (total < text.size()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - total, 1u << 30));
        if (!::WriteFile(target, text.data() + total, piece, &written, nullptr))
            return {total, last_error()};
        if (written == 0) return {total, system_error(ERROR_DISK_FULL)};
        total += written;
    }
    return {total, {}};
}

void exit_now(int status) {
    std::_Exit(status);
}

void ignore_broken_pipe() {}

unsigned usable_processor_count() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

std::optional<std::uint64_t> raise_open_file_limit() {
    return std::nullopt;
}

void return_free_memory() {
    // The C runtime's heap gives its unused committed memory back.
    ::_heapmin();
}

// ---- Clocks.

WallTime wall_clock() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    UnixTime time = from_ticks(ticks_of(now));
    return {time.seconds, time.nanoseconds};
}

std::int64_t wall_clock_seconds() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return from_ticks(ticks_of(now)).seconds;
}

// ---- Files and folders.

Result<std::string> canonicalize(const std::string& path) {
    auto object = open_object(invalid_handle, path);
    if (!object) return {{}, object.error};
    std::string out;
    if (auto error = canonical_path_of(object.value.get(), out)) return {{}, error};
    return {std::move(out), {}};
}

Result<File> open_for_reading(const std::string& path) {
    return create_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

Result<File> open_for_appending(const std::string& path) {
    // Every write goes to the end: append data without write data.
    constexpr DWORD append_access = FILE_GENERIC_WRITE & ~FILE_WRITE_DATA;
    return create_file(path, append_access, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

// Nothing is mapped here: parts of large files are read before they are sent.
FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

FileMapping::~FileMapping() = default;

FileMapping map_for_sending(Handle, std::uint64_t) {
    return {};
}

Result<std::size_t> read_at(Handle file, char* buffer, std::size_t size, std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(native(file), buffer, wanted, &got, &at)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) return {0, {}};
        return {0, system_error(error)};
    }
    return {got, {}};
}

Result<FileInfo> file_info(Handle file) {
    HANDLE handle = native(file);
    FileInfo out;
    DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return {{}, last_error()};
    if (type != FILE_TYPE_DISK) {
        // A console, pipe or device: no length, time or identity to tell.
        out.kind = FileKind::Other;
        return {out, {}};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return {{}, last_error()};
    out.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory
                                                                       : FileKind::Regular;
    out.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    UnixTime modified = from_ticks(ticks_of(info.ftLastWriteTime));
    out.modified_seconds = modified.seconds;
    out.modified_nanoseconds = modified.nanoseconds;
    out.device = info.dwVolumeSerialNumber;
    out.identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {out, {}};
}

Result<File> open_directory(const std::string& path) {
    auto opened = create_file(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
    if (!opened) return opened;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(native(opened.value.get()), &info))
        return {File{}, last_error()};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return {File{}, system_error(ERROR_DIRECTORY)};
    return opened;
}

Result<File> open_object(Handle folder, const std::string& name) {
    // Win32 opens by path only: a name below a folder handle is opened by
    // the folder's canonical path joined with it. The caller decides on the
    // object through the handle opened here, so nothing is lost by that.
    if (name.find('\0') != std::string::npos) return {File{}, system_error(ERROR_INVALID_NAME)};
    std::string path;
    if (folder != invalid_handle) {
        std::string folder_path;
        if (auto error = canonical_path_of(folder, folder_path)) return {File{}, error};
        join(path, folder_path, name);
    } else {
        path = name;
    }
    // Backup semantics admit folders; without the reparse-point flag every
    // link on the way, the last one too, is followed.
    return create_file(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS);
}

std::error_code canonical_path_of(Handle object, std::string& out) {
    std::wstring wide(512, L'\0');
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(native(object), wide.data(),
                                                   static_cast<DWORD>(wide.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return last_error();
        if (length < wide.size()) {
            wide.resize(length);
            break;
        }
        wide.resize(length + 1);  // the size needed, its terminating NUL included
    }
    out.clear();
    append_utf8(out, wide);
    return {};
}

Result<File> reopen_for_reading(Handle object) {
    return os::opened(wrap(::ReOpenFile(native(object), GENERIC_READ, share_all, 0)));
}

Result<File> open_beneath(Handle, const std::string&) {
    // Win32 has no open that refuses links and ways out: the caller opens
    // the object and canonicalises it.
    return {File{}, system_error(ERROR_CALL_NOT_IMPLEMENTED)};
}

bool enumerate_directory(Handle folder, const std::function<void(const DirectoryEntry&)>& visit) {
    HANDLE listing = ::ReOpenFile(native(folder), FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all,
                                  FILE_FLAG_BACKUP_SEMANTICS);
    if (listing == INVALID_HANDLE_VALUE) return false;
    File owner{wrap(listing)};
    std::string folder_path;  // read once, for entries that are links
    bool folder_path_read = false;
    constexpr std::size_t buffer_size = 64 * 1024;
    auto buffer =
        std::make_unique<std::uint64_t[]>(buffer_size / sizeof(std::uint64_t));  // 8-byte aligned
    std::string name;
    FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(listing, info_class, buffer.get(), buffer_size)) {
            return ::GetLastError() == ERROR_NO_MORE_FILES;
        }
        info_class = FileIdBothDirectoryInfo;
        auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            std::wstring_view wide(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (wide != L"." && wide != L"..") {
                name.clear();
                append_utf8(name, wide);
                DirectoryEntry out{name, true, false, 0, 0};
                std::uint64_t modified_ticks = ticks_of(entry->LastWriteTime);
                out.is_directory = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                out.size = static_cast<std::uint64_t>(entry->EndOfFile.QuadPart);
                if ((entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                    // A link: the metadata is its target's.
                    out.metadata_ok = false;
                    if (!folder_path_read) {
                        folder_path_read = true;
                        if (canonical_path_of(folder, folder_path)) folder_path.clear();
                    }
                    std::wstring path;
                    if (!folder_path.empty() && windows::to_wide(folder_path, path)) {
                        // A drive's root such as \\?\C:\ already ends with one: a
                        // verbatim path is taken as written, and Windows refuses an
                        // empty name there (Wine does not, so cannot show this).
                        if (path.back() != L'\\') path += L'\\';
                        path += wide;
                        HANDLE target = ::CreateFileW(
                            path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, share_all, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
                        if (target != INVALID_HANDLE_VALUE) {
                            File target_owner{wrap(target)};
                            auto info = file_info(target_owner.get());
                            if (info) {
                                out.metadata_ok = true;
                                out.is_directory = info.value.kind == FileKind::Directory;
                                out.size = info.value.length;
                                out.modified_seconds = info.value.modified_seconds;
                            }
                        }
                    }
                    if (!out.metadata_ok) out.is_directory = false, out.size = 0;
                } else {
                    out.modified_seconds = from_ticks(modified_ticks).seconds;
                }
                visit(out);
            }
            if (entry->NextEntryOffset == 0) break;
            bytes += entry->NextEntryOffset;
        }
    }
}

}  // namespace orvane::platform
