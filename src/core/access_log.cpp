/*
 * Builds access log lines in two stages, because a request's texts and the outcome of its answer
 * are known at different times. describe() renders all that comes from the request into one string
 * and returns the offset where the status and byte count belong; record() later fills that gap and
 * hands the line to the shared writer. format_line() runs both stages at once and returns the text
 * without writing it. The file is shared by all threads, while the line buffer and the rendered
 * time are kept per thread.
 */
#include "core/access_log.hpp"

#include <charconv>

#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "platform/platform.hpp"
#include "text/calendar.hpp"
#include "text/escaping.hpp"

namespace orvane::access_log {

namespace {

// A failing stretch of writes (a full disk) is told in the main log: lines
// are lost, but not silently.
void report_trouble(const log::LineWriter::Trouble& trouble) {
    if (trouble.ended) {
        LOG_WARN("Writing to the access log works again; ", trouble.lines_lost, " lines were lost");
    } else {
        LOG_WARN("Failed to write to the access log: ", os_error_display(trouble.cause), "; ",
                 trouble.lines_lost, " lines lost, and every line until a write succeeds");
    }
}

// Set once at start-up, before any worker thread exists.
platform::File file;
log::LineWriter writer(report_trouble);

struct Pending {
    std::string line;  // the line being assembled
    // No time is rendered yet: this value differs from any real second, so the first call of
    // append_time fills the text.
    std::int64_t cached_second = INT64_MIN;
    std::string cached_time;  // "[16/Dec/2026:07:04:27 +0000]"
};
thread_local Pending pending;

// An absent value becomes "-" while a present but empty one becomes "", so the two stay
// distinguishable.
void append_quoted_or_dash(std::string& out, const std::optional<std::string_view>& value) {
    if (!value) {
        out += "\"-\"";
        return;
    }
    out.push_back('"');
    append_ascii_escaped(out, *value);
    out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // needs no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_time(std::string& out, std::int64_t seconds) {
    // Requests within the same second reuse the rendered text; only a change of second, forward or
    // back, renders it again.
    if (seconds != pending.cached_second) {
        std::string& text = pending.cached_time;
        text.clear();
        const CivilTime civil = civil_from_seconds(seconds);
        text.push_back('[');
        append_two_digits(text, civil.day);
        text.push_back('/');
        // Months count from 1, so December (12) reads entry 11.
        text += month_abbreviations[civil.month - 1];
        text.push_back('/');
        append_year(text, civil.year);
        text.push_back(':');
        append_time_of_day(text, civil);
        text += " +0000]";
        pending.cached_second = seconds;
    }
    out += pending.cached_time;
}

}  // namespace

std::error_code open(const std::string& path) {
    auto opened = platform::open_for_appending(path);
    if (!opened) return opened.error;
    // Reached only on success: a failed open leaves file as it was, and enabled() with it.
    file = std::move(opened.value);
    return {};
}

bool enabled() {
    return static_cast<bool>(file);
}

std::size_t describe(std::string& out, const Request& request, std::int64_t seconds) {
    out.clear();
    out += request.client_ip;
    out += " - - ";
    append_time(out, seconds);
    out += " \"";
    // An empty method selects the raw line, which gets no version appended.
    if (request.method.empty()) {
        append_ascii_escaped(out, request.raw_line);
    } else {
        append_ascii_escaped(out, request.method);
        out.push_back(' ');
        append_ascii_escaped(out, request.target);
        out += request.version == 10 ? " HTTP/1.0" : " HTTP/1.1";
    }
    out += "\" ";
    const std::size_t split = out.size();
    out.push_back(' ');
    append_quoted_or_dash(out, request.referer);
    out.push_back(' ');
    append_quoted_or_dash(out, request.user_agent);
    out.push_back('\n');
    return split;
}

namespace {

// The split must come from the describe() call that made this text; another offset would put the
// numbers in the wrong place.
void assemble(std::string& out, std::string_view described, std::size_t split, unsigned status,
              std::uint64_t body_bytes) {
    out.append(described.substr(0, split));
    append_number(out, status);
    out.push_back(' ');
    append_number(out, body_bytes);
    out.append(described.substr(split));
}

}  // namespace

void record(std::string_view described, std::size_t split, unsigned status,
            std::uint64_t body_bytes) {
    std::string& line = pending.line;
    line.clear();
    assemble(line, described, split, status, body_bytes);
    log::write_lines(writer, file.get(), line);
    // A long line's room is not kept for the next one.
    if (line.capacity() > 4096) std::string().swap(line);
}

std::string format_line(const Request& request, unsigned status, std::uint64_t body_bytes,
                        std::int64_t seconds) {
    std::string described;
    const std::size_t split = describe(described, request, seconds);
    std::string line;
    assemble(line, described, split, status, body_bytes);
    return line;
}

}  // namespace orvane::access_log
