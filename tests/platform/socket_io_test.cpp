#include "platform/socket_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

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
        for (int i = 0; i < 500; ++i) sockets.emplace_back(context).open(tcp::v4());
    }
    const std::size_t before = heap_in_use();
    std::size_t after = 0;
    asio::steady_timer timer(context, std::chrono::steady_clock::now());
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
    std::string received(5, '\0');
    auto ignore = [](const boost::system::error_code&, std::size_t) {};
    asio::async_write(client, asio::buffer("hello", 5), ignore);
    asio::async_read(server, asio::buffer(received), ignore);
    context.run();
    EXPECT_EQ(received, "hello");
}

#if defined(__linux__)
// The descriptors registered in the process's epoll sets (its event loops'),
// as /proc/self/fdinfo lists them.
std::multiset<int> epoll_registrations() {
    std::multiset<int> registered;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("tfd:")) registered.insert(std::stoi(line.substr(4)));
        }
    }
    return registered;
}

// What a worker saw of a connection it was handed, on its own thread.
struct Served {
    std::error_code error;
    bool on_its_thread = false;
    bool asio_non_blocking = false;  // Asio knows: no ioctl before its first use
    bool system_non_blocking = false;
    bool closed_on_exec = false;
    int descriptor = -1;
    unsigned short peer_port = 0;
};

Served adopt(platform::AcceptedConnection connection, platform::Socket& socket) {
    Served served;
    served.peer_port = connection.peer().port();
    served.error = std::move(connection).adopt_into(socket);
    served.on_its_thread = socket.get_executor().running_in_this_thread();
    if (served.error) return served;
    served.descriptor = socket.native_handle();
    served.asio_non_blocking = socket.non_blocking();
    served.system_non_blocking = (::fcntl(served.descriptor, F_GETFL) & O_NONBLOCK) != 0;
    served.closed_on_exec = (::fcntl(served.descriptor, F_GETFD) & FD_CLOEXEC) != 0;
    return served;
}

// Worker loops as the runtime has them: one event loop and one thread each.
class Workers {
public:
    explicit Workers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            guards_.push_back(asio::make_work_guard(*loops_.back()));
            threads_.emplace_back([&loop = *loops_.back()] { loop.run(); });
        }
    }
    ~Workers() {
        guards_.clear();
        for (auto& loop : loops_) loop->stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::io_context& operator[](std::size_t i) { return *loops_[i]; }
    // Runs work on worker i's thread and waits until it has.
    void run_on(std::size_t i, const std::function<void()>& work) {
        std::promise<void> done;
        asio::post(*loops_[i], [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// A burst of connections, all queued before the first accept: every one is
// taken, the listener's loop gets a turn after each accepts_per_turn, and
// each worker makes its sockets on its own thread, non-blocking for the
// system and for Asio. Closed, they leave nothing in any epoll set; once
// none is waiting, the accept waits until the listener closes.
TEST(ConnectionSource, ABurstIsTakenInTurnsAndServedOnTheWorkersThreads) {
    constexpr std::size_t count = 200;
    asio::io_context listener_loop(1);
    tcp::acceptor listener(listener_loop, {asio::ip::make_address("127.0.0.1"), 0});
    asio::io_context client_context;
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(client_context).connect(listener.local_endpoint());
    }

    Workers workers(2);
    std::vector<platform::Socket> sockets[2];
    std::vector<Served> served[2];
    std::size_t accepted = 0;
    std::optional<std::size_t> accepted_at_first_turn;
    std::error_code error_while_waiting;
    platform::ConnectionSource source(listener);
    asio::co_spawn(
        listener_loop,
        [&]() -> platform::Task<void> {
            for (; accepted < count; ++accepted) {
                const std::size_t w = accepted % 2;
                platform::AcceptedConnection connection;
                if (const std::error_code ec = co_await source.accept(workers[w], connection)) {
                    ADD_FAILURE() << "accept " << accepted << ": " << ec.message();
                    co_return;
                }
                asio::post(workers[w], [&, w, connection = std::move(connection)]() mutable {
                    platform::Socket& socket = sockets[w].emplace_back(workers[w]);
                    served[w].push_back(adopt(std::move(connection), socket));
                    const std::string port = std::to_string(served[w].back().peer_port) + "\n";
                    boost::system::error_code ignored;
                    asio::write(socket, asio::buffer(port), ignored);
                });
            }
            // None is left: this accept waits, and the listener's closing ends it.
            asio::post(listener_loop, [&] { listener.close(); });
            platform::AcceptedConnection none;
            error_while_waiting = co_await source.accept(workers[0], none);
        },
        asio::detached);
    asio::post(listener_loop, [&] { accepted_at_first_turn = accepted; });
    listener_loop.run();

    EXPECT_EQ(accepted, count);
    EXPECT_EQ(accepted_at_first_turn, platform::ConnectionSource::accepts_per_turn);
    EXPECT_TRUE(error_while_waiting);
    // Each client is answered with its own port: the peer address is its.
    for (tcp::socket& client : clients) {
        std::string reply;
        boost::system::error_code ec;
        asio::read_until(client, asio::dynamic_buffer(reply), '\n', ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(reply, std::to_string(client.local_endpoint().port()) + "\n");
    }

    std::vector<int> descriptors;
    for (std::size_t w = 0; w < 2; ++w) {
        workers.run_on(w, [&] {
            for (const Served& one : served[w]) {
                SCOPED_TRACE(one.peer_port);
                EXPECT_FALSE(one.error) << one.error.message();
                EXPECT_TRUE(one.on_its_thread);
                EXPECT_TRUE(one.asio_non_blocking);
                EXPECT_TRUE(one.system_non_blocking);
                EXPECT_TRUE(one.closed_on_exec);
                descriptors.push_back(one.descriptor);
            }
        });
    }
    ASSERT_EQ(descriptors.size(), count);
    std::multiset<int> registered = epoll_registrations();
    for (int descriptor : descriptors) EXPECT_EQ(registered.count(descriptor), 1u) << descriptor;

    for (std::size_t w = 0; w < 2; ++w) workers.run_on(w, [&] { sockets[w].clear(); });
    registered = epoll_registrations();
    for (int descriptor : descriptors) EXPECT_EQ(registered.count(descriptor), 0u) << descriptor;
    for (tcp::socket& client : clients) {
        char byte;
        boost::system::error_code ec;
        client.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

// Closing an adopted socket removes nothing from the epoll set itself: the
// system drops a socket from it when its last descriptor closes, which a
// duplicate made here (the program makes none) holds back.
TEST(ConnectionSource, ClosingLeavesTheRemovalFromTheEpollSetToTheSystem) {
    asio::io_context loop(1);
    tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(loop);
    client.connect(listener.local_endpoint());
    platform::ConnectionSource source(listener);
    platform::Socket socket(loop);
    std::optional<Served> served;
    std::multiset<int> registered_while_duplicated;
    asio::co_spawn(
        loop,
        [&]() -> platform::Task<void> {
            platform::AcceptedConnection connection;
            if (const std::error_code ec = co_await source.accept(loop, connection)) {
                ADD_FAILURE() << ec.message();
                co_return;
            }
            served = adopt(std::move(connection), socket);
            // The duplicate lives only within this turn of the loop, which
            // thus never sees an event of the closed socket's registration.
            const int duplicate = ::dup(socket.native_handle());
            socket.close();
            registered_while_duplicated = epoll_registrations();
            ::close(duplicate);
        },
        asio::detached);
    loop.run();
    ASSERT_TRUE(served);
    ASSERT_FALSE(served->error) << served->error.message();
    EXPECT_EQ(registered_while_duplicated.count(served->descriptor), 1u);
    EXPECT_EQ(epoll_registrations().count(served->descriptor), 0u);
}

// An accept that fails for want of descriptors reports it and leaves the
// connection queued: the next accept, with descriptors free, takes it.
TEST(ConnectionSource, RunningOutOfDescriptorsIsReportedAndTheConnectionWaits) {
    asio::io_context loop(1);
    tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(loop);
    client.connect(listener.local_endpoint());
    platform::ConnectionSource source(listener);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::error_code exhausted, later;
    asio::co_spawn(
        loop,
        [&]() -> platform::Task<void> {
            // The lowest free descriptor as the limit: none is left below it.
            const int lowest_free = ::dup(0);
            ::close(lowest_free);
            rlimit lowered = limit;
            lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
            ::setrlimit(RLIMIT_NOFILE, &lowered);
            platform::AcceptedConnection refused;
            exhausted = co_await source.accept(loop, refused);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            platform::AcceptedConnection taken;
            later = co_await source.accept(loop, taken);
            if (!later) {
                EXPECT_EQ(taken.peer(), client.local_endpoint());
            }
        },
        asio::detached);
    loop.run();
    EXPECT_TRUE(platform::means_exhausted_resources(exhausted)) << exhausted.message();
    EXPECT_FALSE(later) << later.message();
}
#endif

}  // namespace
}  // namespace orvane
