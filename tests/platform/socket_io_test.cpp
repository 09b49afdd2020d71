/*
 * Sends file ranges over a real loopback connection and checks the outcome, the progress reports
 * and the bytes the client received. The fixture connects the pair, then runs the sender and a
 * reading client as two coroutines on one io_context; the server's shutdown is what ends the
 * reader and lets the loop return. A separate test checks that the records of closed sockets go
 * back to the heap and that the loop still moves data afterwards.
 */
#include "platform/socket_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
// The figures come from glibc's mallinfo2. Under AddressSanitizer another allocator serves the
// program, so they would not show its blocks.
#define ORVANE_COUNTS_HEAP_IN_USE 1
#endif

#include "support/server_process.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = platform::FileSendOutcome::Kind;

// Adds up the reported bytes, so that a test can hold the sum against the count it asked for or
// the size of the file.
struct CountingProgress final : platform::SendProgress {
    void waiting() override { ++waits; }
    void sent(std::uint64_t bytes) override { total += bytes; }
    unsigned waits = 0;
    std::uint64_t total = 0;
};

// A connected pair on loopback: the sending side non-blocking, as a
// connection keeps it.
class FileBodySend : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, which local_endpoint then tells the client.
        // The listening socket's queue completes the connection, so connect can return before
        // accept is called on the same thread.
        tcp::acceptor listener(context_, {asio::ip::make_address("127.0.0.1"), 0});
        client_.connect(listener.local_endpoint());
        listener.accept(server_);
        server_.non_blocking(true);
    }

    // Sends count bytes of file from offset; the client reads everything until
    // the server side closes.
    platform::FileSendOutcome send(platform::Handle file, std::uint64_t offset,
                                   std::uint64_t count) {
        // Empty until the sender has finished, so a coroutine that never got to its end shows as a
        // missing value.
        std::optional<platform::FileSendOutcome> outcome;
        // Both lambdas capture by reference. That works because run below returns only when both
        // coroutines are done, while the arguments and outcome still exist.
        asio::co_spawn(
            context_,
            [&]() -> platform::Task<void> {
                outcome =
                    co_await platform::send_file_body(server_, file, offset, count, progress_);
                // The shutdown gives the client its end of stream; without it the reader would
                // wait forever and run would not return. Its own error does not matter, as the
                // outcome is already stored.
                boost::system::error_code ignored;
                server_.shutdown(platform::Socket::shutdown_send, ignored);
            },
            asio::detached);
        asio::co_spawn(
            context_,
            [&]() -> asio::awaitable<void> {
                char piece[65536];
                for (;;) {
                    // as_tuple hands the end of the stream back as a value instead of throwing, so
                    // the loop can leave in the ordinary way.
                    auto [ec, got] = co_await client_.async_read_some(
                        asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
                    // Appended before ec is looked at, so bytes that arrive together with an error
                    // are kept too.
                    received_.append(piece, got);
                    if (ec) break;
                }
            },
            asio::detached);
        context_.run();
        EXPECT_TRUE(outcome.has_value());
        // The substitute value is reached only when the expectation above has already failed the
        // test.
        return outcome.value_or(platform::FileSendOutcome{Kind::FileFailed, {}});
    }

    test::TempTree tree_;
    // Declared before the sockets, so it is built before them and destroyed after them, as both
    // refer to it.
    asio::io_context context_;
    tcp::socket client_{context_};
    platform::Socket server_{context_};
    CountingProgress progress_;
    std::string received_;
};

TEST_F(FileBodySend, LargeRangeArrivesWholeWithItsProgress) {
    // Larger than a piece and than the pause between turns, at an odd offset.
    const std::string content = test::offset_pattern(21u << 20);
    tree_.write("big.bin", content);
    auto file = platform::open_for_reading(tree_.path("big.bin"));
    ASSERT_TRUE(file);
    const std::uint64_t offset = 12345;
    // 21 MiB are 22020096 bytes; less 12345 in front and 7 behind, 22007744 are sent. The 7 bytes
    // left over would expose a sender that runs on to the end of the file.
    const std::uint64_t count = content.size() - offset - 7;

    const platform::FileSendOutcome outcome = send(file.value.get(), offset, count);
    EXPECT_EQ(outcome.kind, Kind::Sent);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(progress_.total, count);
    ASSERT_EQ(received_.size(), count);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of about 21 MiB.
    EXPECT_TRUE(received_ == content.substr(offset, count));
}

TEST_F(FileBodySend, FileEndingEarlyIsReportedAfterWhatItHeld) {
    const std::string content = test::offset_pattern(100000);
    tree_.write("short.bin", content);
    auto file = platform::open_for_reading(tree_.path("short.bin"));
    ASSERT_TRUE(file);

    // Asks for 3145728 bytes of a file that holds 100000: those 100000 must arrive and be counted
    // before the shortage is reported.
    const platform::FileSendOutcome outcome = send(file.value.get(), 0, 3u << 20);
    EXPECT_EQ(outcome.kind, Kind::FileShrank);
    EXPECT_EQ(progress_.total, content.size());
    EXPECT_EQ(received_, content);
}

#if defined(__linux__)
TEST_F(FileBodySend, FileTheSystemCannotSendDirectlySendsNothing) {
    // sendfile cannot read a folder: the caller copies instead.
    tree_.folder("folder");
    auto folder = platform::open_for_reading(tree_.path("folder"));
    ASSERT_TRUE(folder) << folder.error.message();

    const platform::FileSendOutcome outcome = send(folder.value.get(), 0, 1u << 20);
    EXPECT_EQ(outcome.kind, Kind::NoZeroCopy);
    // The caller can start its copy at the first byte only if nothing has gone out yet; otherwise
    // the client would get bytes twice.
    EXPECT_EQ(progress_.total, 0u);
    EXPECT_EQ(received_, "");
}
#endif

TEST_F(FileBodySend, ClientGoneIsTheSocketsFailure) {
    const std::string content = test::offset_pattern(4u << 20);
    tree_.write("big.bin", content);
    auto file = platform::open_for_reading(tree_.path("big.bin"));
    ASSERT_TRUE(file);
    // Closing with a zero linger resets the connection.
    client_.set_option(asio::socket_base::linger(true, 0));
    client_.close();

    // Spawns the sender alone instead of calling send, whose reading coroutine needs the client
    // socket that was just closed.
    std::optional<platform::FileSendOutcome> outcome;
    asio::co_spawn(
        context_,
        [&]() -> platform::Task<void> {
            outcome = co_await platform::send_file_body(server_, file.value.get(), 0,
                                                        content.size(), progress_);
        },
        asio::detached);
    context_.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::SocketFailed);
    EXPECT_TRUE(platform::means_client_gone(outcome->error)) << outcome->error.message();
}

// Bytes the C library's heap holds for the program, where it reports them.
std::size_t heap_in_use() {
#if defined(ORVANE_COUNTS_HEAP_IN_USE)
    // uordblks counts allocated bytes and not the free ones the allocator keeps, so a freed record
    // lowers it even if no page goes back to the system.
    return mallinfo2().uordblks;
#else
    // The comparison that uses this number is compiled out under the same macro.
    return 0;
#endif
}

TEST(ClosedSocketRecords, GoBackFromATimersCompletionAndTheLoopServesOn) {
    asio::io_context context;
    {
        // 500 sockets open at once: as many records for the loop to keep.
        std::vector<tcp::socket> sockets;
        // Growing the vector moves the sockets, and their descriptors go along. All 500 close when
        // the vector leaves this block, before the heap is first measured.
        for (int i = 0; i < 500; ++i) sockets.emplace_back(context).open(tcp::v4());
    }
    const std::size_t before = heap_in_use();
    std::size_t after = 0;
    asio::steady_timer timer(context, std::chrono::steady_clock::now());
    // The timer has already expired, so its handler runs as soon as run is entered, and the
    // release happens from inside the loop itself.
    timer.async_wait([&](const boost::system::error_code&) {
        platform::release_closed_socket_records(context);
        after = heap_in_use();
    });
    context.run();
#if defined(ORVANE_COUNTS_HEAP_IN_USE)
    // Each record is well over 100 bytes (where Asio keeps any).
    if (platform::waits_for_readiness()) {
        EXPECT_GE(before - after, 500u * 100) << before << " -> " << after;
    }
#endif

    // New sockets get new records, and the loop moves their bytes as before.
    context.restart();
    tcp::acceptor listener(context, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(context);
    tcp::socket server(context);
    client.connect(listener.local_endpoint());
    listener.accept(server);
    // Sized in advance: async_read completes only when its buffer is full, here after 5 bytes.
    std::string received(5, '\0');
    // Errors need no handling here, since after a failed transfer received would not equal
    // "hello".
    auto ignore = [](const boost::system::error_code&, std::size_t) {};
    asio::async_write(client, asio::buffer("hello", 5), ignore);
    asio::async_read(server, asio::buffer(received), ignore);
    context.run();
    EXPECT_EQ(received, "hello");
}

}  // namespace
}  // namespace orvane
