#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/logging.hpp"
#include "support/write_recorder.hpp"

namespace orvane {
namespace {

// The address grammar is the program's own, the same on every platform.
TEST(SocketAddress, TextsThatAreAndAreNotSocketAddresses) {
    struct Case {
        const char* text;
        const char* parsed;  // as printed back, or nullptr when refused
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::1]:80", "[::1]:80"},
        {"[::]:80", "[::]:80"},
        {"[1::]:80", "[1::]:80"},
        {"[1:2:3:4:5:6:7:8]:80", "[1:2:3:4:5:6:7:8]:80"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
        {"[1:2:3:4:5:6:1.2.3.4]:80", "[1:2:3:4:5:6:102:304]:80"},
        {"[ABCD::Ef]:80", "[abcd::ef]:80"},
        // Refused: shorthand, hexadecimal and leading-zero IPv4 forms.
        {"1.2.3:80", nullptr},
        {"127.1:80", nullptr},
        {"0x7f.0.0.1:80", nullptr},
        {"127.0.0.01:80", nullptr},
        {"256.0.0.1:80", nullptr},
        {"1.2.3.4.5:80", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"localhost:80", nullptr},
        {" 1.2.3.4:80", nullptr},
        // Refused IPv6 forms.
        {"[:::1]:80", nullptr},
        {"[1::2::3]:80", nullptr},
        {"[1:2:3:4:5:6:7:8:9]:80", nullptr},
        {"[1:2:3:4:5:6:7::8]:80", nullptr},
        {"[1:2:3:4:5:6:7:8::]:80", nullptr},
        {"[:1::]:80", nullptr},
        {"[1:]:80", nullptr},
        {"[12345::]:80", nullptr},
        {"[1:2:3:4:5:6:7:1.2.3.4]:80", nullptr},
        {"[::1.2.3]:80", nullptr},
        {"[::1.2.3.4:5]:80", nullptr},
        {"[g::]:80", nullptr},
        {"::1:80", nullptr},
        {"[::1]80", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_socket_address(c.text);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(parsed.has_value());
        } else {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(socket_address_text(*parsed), c.parsed);
        }
    }
    // A zone index is kept as the scope (its text form names the interface).
    auto zoned = parse_socket_address("[fe80::1%3]:80");
    ASSERT_TRUE(zoned.has_value());
    EXPECT_EQ(zoned->address().to_v6().scope_id(), 3u);
    EXPECT_FALSE(parse_socket_address("[fe80::1%]:80").has_value());
    EXPECT_FALSE(parse_socket_address("[fe80::1%x]:80").has_value());
}

// A worker's lines of one turn of its loop leave in one write, before the loop
// waits for events again, while the runtime goes on; a loop stopped with
// lines gathered has them written as its thread ends.
TEST(Runtime, WorkerLinesLeaveOncePerTurnBeforeTheLoopWaits) {
    test::WriteRecorder stderr_writes(2);
    LoggingConfig settings;
    settings.level = LogLevel::Info;
    settings.output = {LogOutput::Kind::Stderr, ""};
    ASSERT_FALSE(log::setup_logging(settings));
    {
        Runtime runtime(1);
        boost::asio::io_context& loop = runtime.next_context();
        std::promise<std::size_t> written_during_turn;
        boost::asio::post(loop, [&] {
            LOG_INFO("first of the turn");
            LOG_INFO("second of the turn");
            written_during_turn.set_value(stderr_writes.writes().size());
        });
        EXPECT_EQ(written_during_turn.get_future().get(), 0u);
        auto write = stderr_writes.next_write(std::chrono::seconds(5));
        ASSERT_TRUE(write);
        EXPECT_NE(write->find(" INFO ] first of the turn\n["), std::string::npos) << *write;
        EXPECT_TRUE(write->ends_with(" INFO ] second of the turn\n")) << *write;
        EXPECT_EQ(std::count(write->begin(), write->end(), '\n'), 2);

        std::promise<void> stopped;
        boost::asio::post(loop, [&] {
            LOG_INFO("before the stop");
            loop.stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
    }
    log::max_level = LogLevel::Off;
    auto writes = stderr_writes.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].ends_with(" INFO ] before the stop\n")) << writes[0];
}

// Work run on the listener loop's thread is done when the call returns, and
// an exception it throws reaches the caller rather than ending the loop.
TEST(Runtime, WorkRunOnTheListenerThreadIsDoneThereAndItsExceptionComesBack) {
    Runtime runtime(2);
    std::thread::id ran_on;
    runtime.run_on_listener_thread([&] { ran_on = std::this_thread::get_id(); });
    std::promise<std::thread::id> listener_thread;
    boost::asio::post(runtime.listener_context(),
                      [&] { listener_thread.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(ran_on, listener_thread.get_future().get());
    EXPECT_NE(ran_on, std::this_thread::get_id());

    EXPECT_THROW(runtime.run_on_listener_thread([] { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    bool still_runs = false;
    runtime.run_on_listener_thread([&] { still_runs = true; });
    EXPECT_TRUE(still_runs);
}

}  // namespace
}  // namespace orvane
