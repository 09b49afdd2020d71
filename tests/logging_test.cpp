#include "logging.hpp"

#include <gtest/gtest.h>

namespace orvane::log {
namespace {

TEST(Logging, PrefixPlaceholder) {
    std::string out;
    format_prefix(out, LogLevel::Info, LogTimestampPrecision::Millis, 0, 0);
    EXPECT_EQ(out, "[1970-01-01T00:00:00.000Z INFO ] ");
}

}  // namespace
}  // namespace orvane::log
