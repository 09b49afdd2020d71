/*
 * Builds timestamped log lines and carries them to standard output, standard error or a file. A
 * line starts in begin_line, in a buffer the thread owns; finish_line then writes it through the
 * destination's writer or, on a thread with a batch, gathers it until a flush or the size bound
 * sends the batch out. Destination, precision and level are plain globals read without a lock, so
 * setup_logging has to run before other threads log.
 */
#include "logging.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "calendar.hpp"
#include "os_error.hpp"
#include "platform/platform.hpp"

namespace orvane::log {

LogLevel max_level = LogLevel::Off;

namespace {

LineWriter stdout_writer;
LineWriter stderr_writer;
LineWriter file_writer;

// Where log lines go: a handle and the writer that serialises its lines.
// Fixed at set-up, before any other thread exists.
struct Destination {
    LineWriter* writer;
    platform::Handle handle;
};
LogTimestampPrecision line_precision = LogTimestampPrecision::Millis;
Destination destination{&stdout_writer, platform::standard_output()};
platform::File log_file;

// Latest instant shown as a calendar date: 9999-12-30T22:00:00.999999999Z;
// earliest: -9999-01-02T01:59:59Z.
constexpr std::int64_t latest_loggable = 253402207200;
constexpr std::int64_t earliest_loggable = -377705023201;

// The per-thread line buffer, and the date-time text of the last second seen.
struct LineState {
    std::string line;
    // INT64_MIN lies outside the loggable range, so a thread's first dated line fills the cache.
    std::int64_t cached_second = INT64_MIN;
    std::string cached_date_time;
};
thread_local LineState state;

// A gathering above this size is written at once, so one long turn of a loop
// does not grow it without limit.
constexpr std::size_t batch_bound = 64u << 10;

}  // namespace

// The lines a batching thread has gathered. Its lock is taken by its own
// thread and, only before the process ends at once, by flush_all_lines.
struct ThreadLineBatch::Lines {
    std::mutex lock;
    std::string text;
    // Set when a flush is asked for and cleared only by flush_thread_lines, so lines gathered in
    // between add no further requests.
    bool flush_pending = false;
    FlushScheduler scheduler;
};

namespace {

thread_local ThreadLineBatch::Lines* thread_batch = nullptr;

// Every live batch; lock order: batches_lock, a batch's lock, a writer's lock.
std::mutex batches_lock;
std::vector<ThreadLineBatch::Lines*> batches;

// Writes what batch holds; its lock is held.
void write_gathered(ThreadLineBatch::Lines& batch) {
    if (batch.text.empty()) return;
    destination.writer->write(destination.handle, batch.text);
    // Whatever the writer could not get out is dropped here, not kept for a later flush.
    batch.text.clear();
    // A burst's buffer is not kept around.
    if (batch.text.capacity() > 4 * batch_bound) batch.text.shrink_to_fit();
}

// Adds whole lines to the calling thread's batch, writing it at once past the
// bound, and asks for a flush when none is pending yet.
void gather(ThreadLineBatch::Lines& batch, std::string_view lines) {
    {
        std::lock_guard guard(batch.lock);
        batch.text.append(lines);
        // The bound is 65536 bytes: a batch of exactly that size waits, one byte more is written
        // now. The text is then empty and no flush is asked for.
        if (batch.text.size() > batch_bound) write_gathered(batch);
        if (batch.flush_pending || batch.text.empty()) return;
        batch.flush_pending = true;
    }
    // Called after the lock is released: a scheduler that ran flush_thread_lines straight away
    // would otherwise lock the same mutex twice.
    batch.scheduler.schedule(batch.scheduler.context);
}

}  // namespace

ThreadLineBatch::ThreadLineBatch(FlushScheduler scheduler) : lines_(std::make_unique<Lines>()) {
    lines_->scheduler = scheduler;
    {
        std::lock_guard guard(batches_lock);
        batches.push_back(lines_.get());
    }
    thread_batch = lines_.get();
}

// Has to run on the constructing thread, whose thread_batch would otherwise keep pointing at freed
// lines. The batch leaves the registry under batches_lock before lines_ is freed, so
// flush_all_lines cannot meet a dead pointer.
ThreadLineBatch::~ThreadLineBatch() {
    thread_batch = nullptr;
    std::lock_guard guard(batches_lock);
    {
        std::lock_guard batch_guard(lines_->lock);
        write_gathered(*lines_);
    }
    batches.erase(std::find(batches.begin(), batches.end(), lines_.get()));
}

void flush_thread_lines() {
    if (thread_batch == nullptr) return;
    std::lock_guard guard(thread_batch->lock);
    thread_batch->flush_pending = false;
    write_gathered(*thread_batch);
}

// Holding batches_lock throughout keeps every registered batch alive while it is written.
// flush_pending is left as it is, so a flush already scheduled may find nothing to write.
void flush_all_lines() {
    std::lock_guard guard(batches_lock);
    for (ThreadLineBatch::Lines* batch : batches) {
        std::lock_guard batch_guard(batch->lock);
        write_gathered(*batch);
    }
}

void LineWriter::write(platform::Handle handle, std::string_view lines) {
    std::lock_guard guard(lock_);
    if (!line_cut_) {
        const std::size_t written = platform::write_all(handle, lines);
        // If 10 of 25 bytes went out, a broken line stands in the output and the next write starts
        // with a newline. With 0 written nothing was begun, so none is needed.
        line_cut_ = written > 0 && written < lines.size();
        return;
    }
    std::string fresh;
    fresh.reserve(lines.size() + 1);
    fresh.push_back('\n');
    fresh.append(lines);
    // Here even 0 bytes written counts as cut, since the earlier broken line is still not ended.
    line_cut_ = platform::write_all(handle, fresh) < fresh.size();
}

// Keeps text on one line by making control bytes visible: 0x1b becomes \x1b. Bytes from 0x80 up
// pass unchanged, which leaves UTF-8 intact; without the unsigned cast a signed char would put
// them below 0x20.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
        }
    }
}

void append(std::string& out, Escaped value) { append_escaped(out, value.text); }
void append(std::string& out, DebugQuoted value) { append_debug_quoted(out, value.text); }

void format_prefix(std::string& out, LogLevel level, LogTimestampPrecision precision,
                   std::int64_t seconds, std::uint32_t nanoseconds) {
    out.push_back('[');
    if (seconds > latest_loggable || seconds < earliest_loggable) {
        out += "Failed to read system time";
    } else {
        if (seconds != state.cached_second) {
            std::string& text = state.cached_date_time;
            text.clear();
            CivilTime civil = civil_from_seconds(seconds);
            append_year(text, civil.year);
            text.push_back('-');
            append_two_digits(text, civil.month);
            text.push_back('-');
            append_two_digits(text, civil.day);
            text.push_back('T');
            append_two_digits(text, civil.hour);
            text.push_back(':');
            append_two_digits(text, civil.minute);
            text.push_back(':');
            append_two_digits(text, civil.second);
            state.cached_second = seconds;
        }
        out += state.cached_date_time;
        int digits = precision == LogTimestampPrecision::Seconds  ? 0
                     : precision == LogTimestampPrecision::Millis ? 3
                     : precision == LogTimestampPrecision::Micros ? 6
                                                                  : 9;
        if (digits > 0) {
            char fraction[9];
            std::uint32_t rest = nanoseconds;
            // Filled from the last digit back, so leading zeros are kept: 7050000 gives 007050000,
            // of which millisecond precision prints .007, cut and not rounded.
            for (int i = 8; i >= 0; --i) {
                fraction[i] = static_cast<char>('0' + rest % 10);
                rest /= 10;
            }
            out.push_back('.');
            out.append(fraction, static_cast<std::size_t>(digits));
        }
        out.push_back('Z');
    }
    out.push_back(' ');
    std::string_view name = level_name(level);
    out += name;
    // Pads the level to five columns. A name longer than five would wrap the unsigned subtraction
    // to a huge count.
    out.append(5 - name.size(), ' ');
    out += "] ";
}

// Returns the thread's only line buffer: a second call before finish_line erases the line being
// built.
std::string& begin_line(LogLevel level) {
    std::string& line = state.line;
    line.clear();
    platform::WallTime now = platform::wall_clock();
    format_prefix(line, level, line_precision, now.seconds, now.nanoseconds);
    return line;
}

void finish_line(std::string& line) {
    line.push_back('\n');
    if (thread_batch != nullptr) {
        gather(*thread_batch, line);
        return;
    }
    destination.writer->write(destination.handle, line);
}

// The summary goes to standard output whatever output is chosen, even if opening the file then
// fails. On that failure destination, precision and level stay unchanged.
std::error_code setup_logging(const LoggingConfig& settings) {
    std::string summary = "Log level: ";
    summary += level_name(settings.level);
    summary += ". Logging to: ";
    switch (settings.output.kind) {
        case LogOutput::Kind::Stdout: summary += "Stdout"; break;
        case LogOutput::Kind::Stderr: summary += "Stderr"; break;
        case LogOutput::Kind::File:
            summary += "File(";
            append_debug_quoted(summary, settings.output.path);
            summary += ")";
            break;
    }
    console_line(summary);

    Destination chosen{&stdout_writer, platform::standard_output()};
    if (settings.output.kind == LogOutput::Kind::Stderr) chosen = {&stderr_writer, platform::standard_error()};
    if (settings.output.kind == LogOutput::Kind::File) {
        auto opened = platform::open_for_appending(settings.output.path);
        if (!opened) return opened.error;
        // log_file owns the handle and destination only borrows it, so log_file must stay open
        // while lines are written.
        log_file = std::move(opened.value);
        chosen = {&file_writer, log_file.get()};
    }
    destination = chosen;
    line_precision = settings.timestamp.value_or(LogTimestampPrecision::Millis);
    max_level = settings.level;

    if (settings.timestamp) {
        LOG_DEBUG("Timestamp precision: Some(", precision_name(*settings.timestamp), ")");
    } else {
        LOG_DEBUG("Timestamp precision: None");
    }
    return {};
}

void console_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    // A batch is written to the destination, so console text may join it only when that is
    // standard output; there it keeps its order among the thread's log lines.
    if (thread_batch != nullptr && destination.writer == &stdout_writer) {
        gather(*thread_batch, line);
        return;
    }
    stdout_writer.write(platform::standard_output(), line);
}

}  // namespace orvane::log
