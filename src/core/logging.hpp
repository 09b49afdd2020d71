// The process-wide logger: a level filter checked before a message is built,
// the line layout "[{timestamp} {LEVEL}] {message}\n" in UTC, and one of three
// destinations (standard output, standard error, a file opened for appending).
// Lines are written whole, under their destination's lock. On an event-loop
// worker thread (one that holds a ThreadLineBatch) lines gather in a buffer of
// that thread and leave with one write per turn of its loop, in the order they
// were made, before the loop waits for events again; on any other thread each
// line is written at once.
//
// Emit records through the ORVANE_LOG macro (or the LOG_* shorthands): a
// record above the maximum level costs one comparison and builds nothing.
// Values that come from a request or from a file name go through escaped(),
// so that no client can forge a log line.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "platform/platform.hpp"
#include "text/escaping.hpp"

namespace orvane::log {

inline constexpr std::string_view main_target = "orvane_http";
inline constexpr std::string_view cache_target = "orvane_http::cache";
inline constexpr std::string_view header_target = "orvane_http::header_processor";

// Written once by setup_logging before any other thread exists; Off until then.
extern LogLevel max_level;

inline bool enabled(LogLevel level) {
    return static_cast<int>(level) <= static_cast<int>(max_level);
}

// A value written with its control characters escaped (\n, \r, \t, \x1b, ...).
struct Escaped {
    std::string_view text;
};
inline Escaped escaped(std::string_view text) {
    return {text};
}

// A path in its debug form: double quotes, with \\, \" and control characters escaped.
struct DebugQuoted {
    std::string_view text;
};
inline DebugQuoted debug_quoted(std::string_view text) {
    return {text};
}

inline void append(std::string& out, std::string_view text) {
    out.append(text);
}
inline void append(std::string& out, const char* text) {
    out.append(text);
}
inline void append(std::string& out, char c) {
    out.push_back(c);
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append(std::string& out, T value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}
void append(std::string& out, Escaped value);
void append(std::string& out, DebugQuoted value);

// Appends text with control characters escaped, as escaped() writes it.
inline void append_escaped(std::string& out, std::string_view text) {
    append_control_escaped(out, text);
}

// The thread's reusable line buffer, already holding the line prefix for level.
std::string& begin_line(LogLevel level);
// Appends the line feed and writes the line to the destination, or gathers it
// on a batching thread.
void finish_line(std::string& line);

template <class... Args>
void emit(LogLevel level, std::string_view /*target*/, const Args&... args) {
    std::string& line = begin_line(level);
    (append(line, args), ...);
    finish_line(line);
}

// Writes whole lines to one destination under its own lock. After a write
// the system cut short (a full disk), the next write starts with a line feed,
// so that its first line starts on a line of its own.
//
// A writer given a TroubleReporter also keeps count of the lines it could not
// write: the reporter hears once when a stretch of failing writes begins
// (with the cause and the lines lost by that write) and once when a write
// succeeds again (with every line lost in the stretch). It is called outside
// every lock of the logger, so it may log.
class LineWriter {
public:
    struct Trouble {
        bool ended;                // false: failing from now on; true: writing again
        std::error_code cause;     // why the first write failed
        std::uint64_t lines_lost;  // by that write, or in the whole stretch
    };
    using TroubleReporter = void (*)(const Trouble& trouble);

    LineWriter() = default;
    explicit LineWriter(TroubleReporter reporter) : reporter_(reporter) {}

    // Writes and then tells the reporter of a stretch that began or ended.
    void write(platform::Handle handle, std::string_view lines);
    // The write alone: true when the reporter is owed a word (report()).
    bool write_quietly(platform::Handle handle, std::string_view lines);
    // Tells the reporter what it is owed, if anything.
    void report();

private:
    std::mutex lock_;
    bool line_cut_ = false;
    TroubleReporter reporter_ = nullptr;
    bool failing_ = false;
    std::uint64_t lost_in_stretch_ = 0;
    std::vector<Trouble> owed_;  // what report() is to tell, oldest first
};

// Writes whole lines through writer to handle: on a batching thread they
// join that thread's gathering for this destination (see ThreadLineBatch),
// elsewhere they are written at once.
void write_lines(LineWriter& writer, platform::Handle handle, std::string_view lines);

// Prints "Log level: {level}. Logging to: {output}", installs the logger and
// logs the timestamp precision. Fails only when the log file cannot be opened;
// the error code is then returned and no logger is installed.
std::error_code setup_logging(const LoggingConfig& settings);

// Writes one plain console line (start-up lines, the debug echo) to standard
// output, with its line feed, under the standard-output lock. On a batching
// thread whose log lines also go to standard output it joins the gathered
// lines, so the two kinds keep their order on that stream.
void console_line(std::string_view text);

// How a batching thread gets its gathered lines written: schedule(context) is
// called on that thread when a line arrives and no flush is pending, and must
// arrange one flush_thread_lines() call on the same thread before its event
// loop next waits for events (a handler posted to the loop is run first).
struct FlushScheduler {
    void (*schedule)(void* context);
    void* context;
};

// While it lives, the thread that made it gathers its lines (and, when the log
// goes to standard output, its console lines, and whatever write_lines is
// given, such as access-log lines) instead of writing each at once, one
// gathering per destination. A gathering that exceeds 64 KiB is written at
// once. Its end writes what is left. One per thread, made and destroyed on
// that thread.
class ThreadLineBatch {
public:
    explicit ThreadLineBatch(FlushScheduler scheduler);
    ~ThreadLineBatch();
    ThreadLineBatch(const ThreadLineBatch&) = delete;
    ThreadLineBatch& operator=(const ThreadLineBatch&) = delete;

    struct Lines;

private:
    std::unique_ptr<Lines> lines_;
};

// Writes the calling thread's gathered lines (nothing on a thread that does
// not gather).
void flush_thread_lines();
// Writes the gathered lines of every batching thread: called before the
// process ends at once, while those threads may still be mid-turn.
void flush_all_lines();

// Formats the line prefix "[{timestamp} {LEVEL}] " for a wall-clock reading.
// The timestamp is "Failed to read system time" outside the calendar range.
void format_prefix(std::string& out, LogLevel level, LogTimestampPrecision precision,
                   std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace orvane::log

#define ORVANE_LOG(level, target, ...)                                                          \
    do {                                                                                        \
        if (::orvane::log::enabled(level)) ::orvane::log::emit((level), (target), __VA_ARGS__); \
    } while (0)

#define LOG_ERROR(...) \
    ORVANE_LOG(::orvane::LogLevel::Error, ::orvane::log::main_target, __VA_ARGS__)
#define LOG_WARN(...) ORVANE_LOG(::orvane::LogLevel::Warn, ::orvane::log::main_target, __VA_ARGS__)
#define LOG_INFO(...) ORVANE_LOG(::orvane::LogLevel::Info, ::orvane::log::main_target, __VA_ARGS__)
#define LOG_DEBUG(...) \
    ORVANE_LOG(::orvane::LogLevel::Debug, ::orvane::log::main_target, __VA_ARGS__)
