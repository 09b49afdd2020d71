#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "support/server_process.hpp"
#include "support/write_recorder.hpp"

namespace orvane::log {
namespace {

// 2025-07-13T08:05:09Z
constexpr std::int64_t sample_second = 1752393909;

TEST(LogLine, PrefixForEachPrecisionAndLevel) {
    struct Case {
        LogLevel level;
        LogTimestampPrecision precision;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::string_view expected;
    };
    const Case cases[] = {
        {LogLevel::Info, LogTimestampPrecision::Seconds, sample_second, 123456789,
         "[2025-07-13T08:05:09Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Millis, sample_second, 123456789,
         "[2025-07-13T08:05:09.123Z INFO ] "},
        {LogLevel::Warn, LogTimestampPrecision::Micros, sample_second, 123456789,
         "[2025-07-13T08:05:09.123456Z WARN ] "},
        {LogLevel::Error, LogTimestampPrecision::Nanos, sample_second, 123456700,
         "[2025-07-13T08:05:09.123456700Z ERROR] "},
        // digits are cut, never rounded, and keep their leading zeros
        {LogLevel::Debug, LogTimestampPrecision::Millis, sample_second, 999999999,
         "[2025-07-13T08:05:09.999Z DEBUG] "},
        {LogLevel::Trace, LogTimestampPrecision::Micros, sample_second, 1000,
         "[2025-07-13T08:05:09.000001Z TRACE] "},
        {LogLevel::Info, LogTimestampPrecision::Millis, 0, 0, "[1970-01-01T00:00:00.000Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, -1, 0, "[1969-12-31T23:59:59Z INFO ] "},
        // the limits of the calendar text
        {LogLevel::Info, LogTimestampPrecision::Seconds, 253402207200, 999999999,
         "[9999-12-30T22:00:00Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, 253402207201, 0,
         "[Failed to read system time INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, -377705023201, 0,
         "[-9999-01-02T01:59:59Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, -377705023202, 0,
         "[Failed to read system time INFO ] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        format_prefix(out, c.level, c.precision, c.seconds, c.nanoseconds);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(LogLine, RequestValuesCannotForgeLines) {
    std::string out;
    append_escaped(out,
                   "a\nb\r\tc\x1b[31m\x7f"
                   "d\xc3\xa9");
    EXPECT_EQ(out, "a\\nb\\r\\tc\\x1b[31m\\x7fd\xc3\xa9");
}

TEST(LogLine, FilteredRecordsAreNotBuilt) {
    LogLevel saved = max_level;
    max_level = LogLevel::Warn;
    int built = 0;
    auto expensive = [&] {
        ++built;
        return std::string_view("x");
    };
    ORVANE_LOG(LogLevel::Info, main_target, expensive());
    ORVANE_LOG(LogLevel::Debug, main_target, expensive());
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(enabled(LogLevel::Error));
    EXPECT_TRUE(enabled(LogLevel::Warn));
    EXPECT_FALSE(enabled(LogLevel::Info));
    max_level = LogLevel::Off;
    EXPECT_FALSE(enabled(LogLevel::Error));
    max_level = saved;
}

// The file holds ten bytes of a line cut short, then a fresh line with the
// two lines written after the cut.
void expect_fresh_line_after_cut(const std::string& path, std::string_view first,
                                 std::string_view second) {
    const std::string written = test::read_file(path);
    ASSERT_GT(written.size(), 11u) << written;
    EXPECT_EQ(written.substr(0, 10).find('\n'), std::string::npos) << written;
    const std::string expected = "\n\\[\\S+Z INFO \\] " + std::string(first) +
                                 "\n\\[\\S+Z INFO \\] " + std::string(second) + "\n";
    EXPECT_TRUE(std::regex_match(written.substr(10), std::regex(expected))) << written;
}

// Sends the log, with whole-second timestamps, to the file at path.
void log_to_file(const std::string& path) {
    LoggingConfig settings;
    settings.timestamp = LogTimestampPrecision::Seconds;
    settings.output = {LogOutput::Kind::File, path};
    ASSERT_FALSE(setup_logging(settings));
}

// Runs write under a file size limit of ten bytes, which makes the system
// take only part of a write, as a full disk does; the signal it sends instead
// of a second write is ignored.
void with_writes_cut_after_ten_bytes(const std::function<void()>& write) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    write();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
}

TEST(LogFile, LineCutShortIsFollowedByAFreshLine) {
    test::TempTree tree;
    const std::string path = tree.path("cut.log");
    ASSERT_NO_FATAL_FAILURE(log_to_file(path));

    ASSERT_NO_FATAL_FAILURE(
        with_writes_cut_after_ten_bytes([] { LOG_INFO("first line, cut after ten bytes"); }));
    LOG_INFO("second line");
    LOG_INFO("third line");
    max_level = LogLevel::Off;

    expect_fresh_line_after_cut(path, "second line", "third line");
}

// Lines as they reach the destination, with the timestamps left out.
std::string without_timestamps(const std::string& text) {
    return std::regex_replace(text, std::regex("\\[\\S+Z "), "[");
}

// A batching thread whose flush requests are counted instead of posted, and
// whose log lines go to standard error, where each write is recorded.
class LogBatch : public ::testing::Test {
protected:
    void SetUp() override {
        LoggingConfig settings;
        settings.level = LogLevel::Info;
        settings.output = {LogOutput::Kind::Stderr, ""};
        ASSERT_FALSE(setup_logging(settings));
    }
    void TearDown() override { max_level = LogLevel::Off; }

    FlushScheduler counting() {
        return {[](void* count) { ++*static_cast<int*>(count); }, &scheduled_};
    }

    test::WriteRecorder stderr_{2};
    int scheduled_ = 0;
};

TEST_F(LogBatch, LinesOfOneTurnLeaveInOneWriteInOrder) {
    {
        ThreadLineBatch batch(counting());
        LOG_INFO("one");
        LOG_WARN("two");
        LOG_INFO("three");
        EXPECT_TRUE(stderr_.writes().empty());
        EXPECT_EQ(scheduled_, 1);  // one flush for the turn, asked for by its first line

        // Another thread's lines are written at once, whatever this one holds.
        std::thread([] { LOG_INFO("elsewhere"); }).join();
        auto writes = stderr_.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(without_timestamps(writes[0]), "[INFO ] elsewhere\n");

        flush_thread_lines();
        writes = stderr_.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(without_timestamps(writes[0]), "[INFO ] one\n[WARN ] two\n[INFO ] three\n");
        flush_thread_lines();
        EXPECT_TRUE(stderr_.writes().empty());

        // The next turn asks again; what is left when the batch ends is written.
        LOG_INFO("four");
        EXPECT_EQ(scheduled_, 2);
        EXPECT_TRUE(stderr_.writes().empty());
    }
    auto writes = stderr_.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(without_timestamps(writes[0]), "[INFO ] four\n");
    LOG_INFO("after the batch");
    EXPECT_EQ(stderr_.writes().size(), 1u);
}

TEST_F(LogBatch, AGatheringPastItsBoundIsWrittenAtOnce) {
    ThreadLineBatch batch(counting());
    const std::string text(100, 'x');
    std::vector<std::string> writes;
    std::size_t lines = 0;
    while (writes.empty() && lines < 2000) {
        LOG_INFO(text);
        ++lines;
        writes = stderr_.writes();
    }
    // Written as the line that took it past 64 KiB arrived: whole lines, all of them.
    ASSERT_EQ(writes.size(), 1u);
    const std::size_t line_size = writes[0].size() / lines;
    EXPECT_EQ(writes[0].size(), lines * line_size);
    EXPECT_GT(writes[0].size(), 64u << 10);
    EXPECT_LE(writes[0].size() - line_size, 64u << 10);
    EXPECT_EQ(test::lines_of(writes[0]).size(), lines);
    EXPECT_EQ(scheduled_, 1);

    // A line longer than the bound leaves at once, after the lines before it.
    LOG_INFO("short");
    const std::string long_line(70u << 10, 'y');
    LOG_INFO(long_line);
    writes = stderr_.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(without_timestamps(writes[0]), "[INFO ] short\n[INFO ] " + long_line + "\n");
    flush_thread_lines();
    EXPECT_TRUE(stderr_.writes().empty());
}

TEST_F(LogBatch, ConsoleLinesJoinTheLogLinesOnStandardOutput) {
    LoggingConfig settings;
    settings.level = LogLevel::Info;
    settings.output = {LogOutput::Kind::Stdout, ""};
    ASSERT_FALSE(setup_logging(settings));
    std::vector<std::string> writes;
    {
        test::WriteRecorder stdout_recorder(1);
        ThreadLineBatch batch(counting());
        LOG_INFO("logged first");
        console_line("console second");
        LOG_INFO("logged third");
        writes = stdout_recorder.writes();
        EXPECT_TRUE(writes.empty());
        flush_thread_lines();
        writes = stdout_recorder.writes();
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(without_timestamps(writes[0]),
              "[INFO ] logged first\nconsole second\n[INFO ] logged third\n");
    EXPECT_EQ(scheduled_, 1);
}

TEST_F(LogBatch, AllGatheredLinesAreWrittenBeforeTheProcessEnds) {
    std::promise<void> gathered;
    std::promise<void> finish;
    std::thread worker([&] {
        ThreadLineBatch batch({[](void*) {}, nullptr});
        LOG_INFO("gathered on a worker");
        gathered.set_value();
        finish.get_future().wait();
    });
    gathered.get_future().wait();
    EXPECT_TRUE(stderr_.writes().empty());
    flush_all_lines();
    auto writes = stderr_.writes();
    finish.set_value();
    worker.join();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(without_timestamps(writes[0]), "[INFO ] gathered on a worker\n");
    EXPECT_TRUE(stderr_.writes().empty());  // nothing is written twice
}

TEST(LogFile, BatchCutShortIsFollowedByAFreshLine) {
    test::TempTree tree;
    const std::string path = tree.path("cut.log");
    ASSERT_NO_FATAL_FAILURE(log_to_file(path));

    ThreadLineBatch batch({[](void*) {}, nullptr});
    LOG_INFO("first line");
    LOG_INFO("second line");
    ASSERT_NO_FATAL_FAILURE(with_writes_cut_after_ten_bytes([] { flush_thread_lines(); }));
    LOG_INFO("third line");
    LOG_INFO("fourth line");
    flush_thread_lines();
    max_level = LogLevel::Off;

    expect_fresh_line_after_cut(path, "third line", "fourth line");
}

// What a writer told its reporter; the reporter also writes a line of its
// own through the thread's batch, as the access log's reporter logs a warning.
std::vector<LineWriter::Trouble> troubles;
LineWriter report_writer;
platform::Handle report_handle;
void record_trouble(const LineWriter::Trouble& trouble) {
    troubles.push_back(trouble);
    write_lines(report_writer, report_handle, trouble.ended ? "ended\n" : "began\n");
}

TEST(LogFile, AFailingStretchIsReportedWhenItBeginsAndWhenItEnds) {
    test::TempTree tree;
    auto full = platform::open_for_appending("/dev/full");  // every write fails: no space
    auto good = platform::open_for_appending(tree.path("good.log"));
    auto reports = platform::open_for_appending(tree.path("reports.log"));
    ASSERT_TRUE(full && good && reports);
    report_handle = reports.value.get();
    troubles.clear();
    LineWriter writer(record_trouble);

    writer.write(full.value.get(), "a\nb\n");
    writer.write(full.value.get(), "c\n");
    writer.write(full.value.get(), "d\ne\n");
    ASSERT_EQ(troubles.size(), 1u) << "one report while the failing lasts";
    EXPECT_FALSE(troubles[0].ended);
    EXPECT_EQ(troubles[0].lines_lost, 2u);
    EXPECT_EQ(troubles[0].cause, std::error_code(ENOSPC, std::system_category()));
    writer.write(good.value.get(), "f\n");
    writer.write(good.value.get(), "g\n");
    ASSERT_EQ(troubles.size(), 2u);
    EXPECT_TRUE(troubles[1].ended);
    EXPECT_EQ(troubles[1].lines_lost, 5u) << "every line of the stretch";

    // Through a batch: the report comes after the batch's lock is let go, so
    // the reporter's own line can join the same batch.
    {
        ThreadLineBatch batch({[](void*) {}, nullptr});
        write_lines(writer, full.value.get(), "h\n");
        flush_thread_lines();
        ASSERT_EQ(troubles.size(), 3u);
        EXPECT_FALSE(troubles[2].ended);
        write_lines(writer, good.value.get(), "i\n");
    }
    ASSERT_EQ(troubles.size(), 4u);
    EXPECT_TRUE(troubles[3].ended);
    EXPECT_EQ(troubles[3].lines_lost, 1u);
    EXPECT_EQ(test::read_file(tree.path("good.log")), "f\ng\ni\n");
    EXPECT_EQ(test::read_file(tree.path("reports.log")), "began\nended\nbegan\nended\n");
}

}  // namespace
}  // namespace orvane::log
