#include "core/logging.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"
#include "text/calendar.hpp"
#include "text/escaping.hpp"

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
    std::int64_t cached_second = INT64_MIN;
    std::string cached_date_time;
};
thread_local LineState state;

// A gathering above this size is written at once, so one long turn of a loop
// does not grow it without limit.
constexpr std::size_t batch_bound = 64u << 10;

}  // namespace

// The lines a batching thread has gathered, one text per destination. Its
// lock is taken by its own thread and, only before the process ends at once,
// by flush_all_lines.
struct ThreadLineBatch::Lines {
    struct Gathered {
        LineWriter* writer;
        platform::Handle handle;
        std::string text;
    };
    std::mutex lock;
    std::vector<Gathered> gathered;  // a destination's entry stays once made
    bool flush_pending = false;
    FlushScheduler scheduler;
};

namespace {

thread_local ThreadLineBatch::Lines* thread_batch = nullptr;

// Every live batch; lock order: batches_lock, a batch's lock, a writer's lock.
std::mutex batches_lock;
std::vector<ThreadLineBatch::Lines*> batches;

// Writes what one destination of a batch holds; the batch's lock is held.
// True when its writer is owed a report.
bool write_gathered(ThreadLineBatch::Lines::Gathered& gathered) {
    if (gathered.text.empty()) return false;
    const bool owed = gathered.writer->write_quietly(gathered.handle, gathered.text);
    gathered.text.clear();
    // A burst's buffer is not kept around.
    if (gathered.text.capacity() > 4 * batch_bound) gathered.text.shrink_to_fit();
    return owed;
}

// Writes everything a batch holds; its lock is held. Returns the writers that
// are owed a report, to be told once the lock is let go.
std::vector<LineWriter*> write_gathered(ThreadLineBatch::Lines& batch) {
    std::vector<LineWriter*> owed;
    for (ThreadLineBatch::Lines::Gathered& gathered : batch.gathered) {
        if (write_gathered(gathered)) owed.push_back(gathered.writer);
    }
    return owed;
}

void report_to(const std::vector<LineWriter*>& writers) {
    for (LineWriter* writer : writers) writer->report();
}

// Adds whole lines to the calling thread's gathering for one destination,
// writing it at once past the bound, and asks for a flush when none is
// pending yet.
void gather(ThreadLineBatch::Lines& batch, LineWriter& writer, platform::Handle handle,
            std::string_view lines) {
    bool owed = false;
    bool schedule = false;
    {
        std::lock_guard guard(batch.lock);
        auto gathered =
            std::find_if(batch.gathered.begin(), batch.gathered.end(),
                         [&](const auto& g) { return g.writer == &writer && g.handle == handle; });
        if (gathered == batch.gathered.end()) {
            batch.gathered.push_back({&writer, handle, {}});
            gathered = std::prev(batch.gathered.end());
        }
        gathered->text.append(lines);
        if (gathered->text.size() > batch_bound) owed = write_gathered(*gathered);
        if (!batch.flush_pending && !gathered->text.empty()) {
            batch.flush_pending = true;
            schedule = true;
        }
    }
    if (owed) writer.report();
    if (schedule) batch.scheduler.schedule(batch.scheduler.context);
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

ThreadLineBatch::~ThreadLineBatch() {
    thread_batch = nullptr;
    std::vector<LineWriter*> owed;
    {
        std::lock_guard guard(batches_lock);
        {
            std::lock_guard batch_guard(lines_->lock);
            owed = write_gathered(*lines_);
        }
        batches.erase(std::find(batches.begin(), batches.end(), lines_.get()));
    }
    report_to(owed);
}

void flush_thread_lines() {
    if (thread_batch == nullptr) return;
    std::vector<LineWriter*> owed;
    {
        std::lock_guard guard(thread_batch->lock);
        thread_batch->flush_pending = false;
        owed = write_gathered(*thread_batch);
    }
    report_to(owed);
}

void flush_all_lines() {
    // The process is about to end: what writers are owed is not reported.
    std::lock_guard guard(batches_lock);
    for (ThreadLineBatch::Lines* batch : batches) {
        std::lock_guard batch_guard(batch->lock);
        write_gathered(*batch);
    }
}

bool LineWriter::write_quietly(platform::Handle handle, std::string_view lines) {
    std::lock_guard guard(lock_);
    std::string fresh;
    if (line_cut_) {
        fresh.reserve(lines.size() + 1);
        fresh.push_back('\n');
        fresh.append(lines);
        lines = fresh;
    }
    const platform::Result<std::size_t> written = platform::write_all(handle, lines);
    line_cut_ =
        written.value > 0 && written.value < lines.size() && lines[written.value - 1] != '\n';
    if (reporter_ == nullptr) return false;
    if (!written.error) {
        if (!failing_) return false;
        failing_ = false;
        owed_.push_back({true, {}, lost_in_stretch_});
        lost_in_stretch_ = 0;
        return true;
    }
    // Every line not written whole is lost, a line cut short included.
    const auto lost = static_cast<std::uint64_t>(
        std::count(lines.begin() + static_cast<std::ptrdiff_t>(written.value), lines.end(), '\n'));
    lost_in_stretch_ += lost;
    if (failing_) return false;
    failing_ = true;
    owed_.push_back({false, written.error, lost});
    return true;
}

void LineWriter::report() {
    std::vector<Trouble> owed;
    {
        std::lock_guard guard(lock_);
        owed.swap(owed_);
    }
    for (const Trouble& trouble : owed) reporter_(trouble);
}

void LineWriter::write(platform::Handle handle, std::string_view lines) {
    if (write_quietly(handle, lines)) report();
}

void write_lines(LineWriter& writer, platform::Handle handle, std::string_view lines) {
    if (thread_batch != nullptr) {
        gather(*thread_batch, writer, handle, lines);
        return;
    }
    writer.write(handle, lines);
}

void append(std::string& out, Escaped value) {
    append_control_escaped(out, value.text);
}
void append(std::string& out, DebugQuoted value) {
    append_debug_quoted(out, value.text);
}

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
            append_time_of_day(text, civil);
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
    out.append(5 - name.size(), ' ');
    out += "] ";
}

std::string& begin_line(LogLevel level) {
    std::string& line = state.line;
    line.clear();
    platform::WallTime now = platform::wall_clock();
    format_prefix(line, level, line_precision, now.seconds, now.nanoseconds);
    return line;
}

void finish_line(std::string& line) {
    line.push_back('\n');
    write_lines(*destination.writer, destination.handle, line);
}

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
    if (settings.output.kind == LogOutput::Kind::Stderr)
        chosen = {&stderr_writer, platform::standard_error()};
    if (settings.output.kind == LogOutput::Kind::File) {
        auto opened = platform::open_for_appending(settings.output.path);
        if (!opened) return opened.error;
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
    if (destination.writer == &stdout_writer) {
        write_lines(stdout_writer, platform::standard_output(), line);
        return;
    }
    stdout_writer.write(platform::standard_output(), line);
}

}  // namespace orvane::log
