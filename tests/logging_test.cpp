/*
 * Checks the text of log lines and what becomes of them on the way out: the prefix, the escaping
 * of request values, the level filter and the recovery after a partial write to a file. The first
 * two tests call the formatting functions directly on a string, while the others go through the
 * logging macros. Those macros depend on the process-wide max_level, so a test that changes it
 * affects later tests in the same run. The filter test therefore puts the old value back, and the
 * file test ends with logging switched off.
 */
#include "logging.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <regex>

#include "support/server_process.hpp"

namespace orvane::log {
namespace {

// 2025-07-13T08:05:09Z
constexpr std::int64_t sample_second = 1752393909;

// Level names are padded to five columns, hence "INFO " beside "ERROR". With 123456789
// nanoseconds, Millis gives .123 and Micros .123456. At the upper limit 999999999 nanoseconds are
// still accepted, because the whole second decides; one second later the failure text takes the
// place of the time.
TEST(LogLine, PrefixForEachPrecisionAndLevel) {
    struct Case {
        LogLevel level;
        LogTimestampPrecision precision;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::string_view expected;
    };
    const Case cases[] = {
        {LogLevel::Info, LogTimestampPrecision::Seconds, sample_second, 123456789, "[2025-07-13T08:05:09Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Millis, sample_second, 123456789, "[2025-07-13T08:05:09.123Z INFO ] "},
        {LogLevel::Warn, LogTimestampPrecision::Micros, sample_second, 123456789,
         "[2025-07-13T08:05:09.123456Z WARN ] "},
        {LogLevel::Error, LogTimestampPrecision::Nanos, sample_second, 123456700,
         "[2025-07-13T08:05:09.123456700Z ERROR] "},
        // digits are cut, never rounded, and keep their leading zeros
        {LogLevel::Debug, LogTimestampPrecision::Millis, sample_second, 999999999,
         "[2025-07-13T08:05:09.999Z DEBUG] "},
        {LogLevel::Trace, LogTimestampPrecision::Micros, sample_second, 1000, "[2025-07-13T08:05:09.000001Z TRACE] "},
        {LogLevel::Info, LogTimestampPrecision::Millis, 0, 0, "[1970-01-01T00:00:00.000Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, -1, 0, "[1969-12-31T23:59:59Z INFO ] "},
        // the limits of the calendar text
        {LogLevel::Info, LogTimestampPrecision::Seconds, 253402207200, 999999999, "[9999-12-30T22:00:00Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, 253402207201, 0, "[Failed to read system time INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, -377705023201, 0, "[-9999-01-02T01:59:59Z INFO ] "},
        {LogLevel::Info, LogTimestampPrecision::Seconds, -377705023202, 0, "[Failed to read system time INFO ] "},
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
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, so
    // the d would become part of it. The last two bytes are a UTF-8 character and must pass
    // through unchanged, while the control bytes become visible text.
    append_escaped(out, "a\nb\r\tc\x1b[31m\x7f" "d\xc3\xa9");
    EXPECT_EQ(out, "a\\nb\\r\\tc\\x1b[31m\\x7fd\xc3\xa9");
}

TEST(LogLine, FilteredRecordsAreNotBuilt) {
    LogLevel saved = max_level;
    max_level = LogLevel::Warn;
    int built = 0;
    // Counts its own evaluations, which shows whether the macro touched its argument at all.
    auto expensive = [&] {
        ++built;
        return std::string_view("x");
    };
    // The argument must stay unevaluated when the level is filtered out; an ordinary function call
    // would evaluate it first and raise the counter.
    ORVANE_LOG(LogLevel::Info, main_target, expensive());
    ORVANE_LOG(LogLevel::Debug, main_target, expensive());
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(enabled(LogLevel::Error));
    EXPECT_TRUE(enabled(LogLevel::Warn));
    EXPECT_FALSE(enabled(LogLevel::Info));
    max_level = LogLevel::Off;
    EXPECT_FALSE(enabled(LogLevel::Error));
    // Reached even when a check above fails, since EXPECT macros do not leave the test.
    max_level = saved;
}

TEST(LogFile, LineCutShortIsFollowedByAFreshLine) {
    test::TempTree tree;
    const std::string path = tree.path("cut.log");
    LoggingConfig settings;
    settings.timestamp = LogTimestampPrecision::Seconds;
    settings.output = {LogOutput::Kind::File, path};
    ASSERT_FALSE(setup_logging(settings));

    // A file size limit makes the system take only part of a write, as a full
    // disk does; the signal it sends instead of a second write is ignored.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered; the hard limit stays, so the process can raise the soft one
    // again without privileges.
    limited.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LOG_INFO("first line, cut after ten bytes");
    // The limit covers every file the process writes, so it is lifted before the next record,
    // which then has room to be written whole.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    LOG_INFO("second line");
    LOG_INFO("third line");
    max_level = LogLevel::Off;

    const std::string written = test::read_file(path);
    // Also keeps substr(10) below from throwing on a file that is too short.
    ASSERT_GT(written.size(), 11u) << written;
    EXPECT_EQ(written.substr(0, 10).find('\n'), std::string::npos) << written;
    // The match covers the whole rest of the file: one newline closes the cut line, then each
    // record ends with its own. An extra newline before the third line, or a leftover piece of the
    // first, would fail.
    EXPECT_TRUE(std::regex_match(written.substr(10),
                                 std::regex("\n\\[\\S+Z INFO \\] second line\n\\[\\S+Z INFO \\] third line\n")))
        << written;
}

}  // namespace
}  // namespace orvane::log
