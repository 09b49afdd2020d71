#include "read_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

void append(ReadBuffer& buffer, std::string_view bytes) {
    while (!bytes.empty()) {
        std::span<char> space = buffer.space();
        ASSERT_FALSE(space.empty());
        std::size_t count = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), count);
        buffer.commit(count);
        bytes.remove_prefix(count);
    }
}

TEST(ReadBuffer, CurrentMessageSurvivesCompactionAndGrowth) {
    ReadBuffer buffer;
    buffer.acquire();
    append(buffer, "old request|GET / HTTP/1.1\r\n");
    buffer.consume(12);
    buffer.start_message();
    buffer.consume(16);  // the request line has been parsed
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(buffer.in_message());

    // More of the head: the buffer compacts, then grows past its first size.
    append(buffer, "X-Pad: " + std::string(3 * initial_read_buffer, 'p') + "\r\n");
    std::string_view message(buffer.message_data(), 16);
    EXPECT_EQ(message, "GET / HTTP/1.1\r\n");
    EXPECT_TRUE(buffer.unread().starts_with("X-Pad: ppp"));

    // Once the message is done, an idle buffer goes back whole.
    buffer.consume(buffer.unread().size());
    buffer.start_message();
    EXPECT_FALSE(buffer.in_message());
    buffer.release();
    EXPECT_FALSE(buffer.held());
}

TEST(ReadBuffer, StopsGrowingAtTheLargestHead) {
    ReadBuffer buffer;
    buffer.acquire();
    append(buffer, std::string(max_read_buffer, 'x'));
    EXPECT_TRUE(buffer.space().empty());
    EXPECT_EQ(buffer.unread().size(), max_read_buffer);
}

}  // namespace
}  // namespace orvane
