#include "http/read_buffer.hpp"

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

// Fills the buffer until it has no room left; returns the bytes it holds.
std::size_t fill_up(ReadBuffer& buffer) {
    for (std::span<char> space = buffer.space(); !space.empty(); space = buffer.space()) {
        std::memset(space.data(), 'h', space.size());
        buffer.commit(space.size());
    }
    return buffer.unread().size();
}

TEST(ReadBuffer, GrowthIsDrawnFromTheSharedBudgetAndGivenBack) {
    // Room for two doublings of one buffer: 8 KiB to 16 KiB to 32 KiB.
    HeadBudget budget(3 * initial_read_buffer);
    ReadBuffer first(budget), second(budget);
    first.acquire();
    second.acquire();
    first.start_message();
    second.start_message();

    EXPECT_EQ(fill_up(first), 4 * initial_read_buffer);
    EXPECT_EQ(budget.used(), 3 * initial_read_buffer);
    // The budget is spent: the other buffer keeps its first size.
    EXPECT_EQ(fill_up(second), initial_read_buffer);
    EXPECT_EQ(second.capacity(), initial_read_buffer);

    // The first head is done and a small pipelined request follows it: the
    // buffer shrinks around those bytes and gives its growth back.
    first.consume(first.unread().size() - 5);
    first.start_message();
    first.shrink();
    EXPECT_EQ(first.capacity(), initial_read_buffer);
    EXPECT_EQ(first.unread(), "hhhhh");
    EXPECT_EQ(std::string_view(first.message_data(), 5), "hhhhh");
    EXPECT_EQ(budget.used(), 0u);

    EXPECT_EQ(fill_up(second), 4 * initial_read_buffer);
    // A message that does not fit the first size keeps the grown buffer.
    second.shrink();
    EXPECT_EQ(second.capacity(), 4 * initial_read_buffer);
    second.release();
    first.release();
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace orvane
