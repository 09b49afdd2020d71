/*
 * Runs the connection code over real loopback sockets and checks what the client receives together
 * with the warning logged. LoopbackServer accepts connections on its own event-loop thread and
 * hands them to start_connection with a shared handler, while the test thread plays the client
 * with blocking calls. The echo handler names the request in its body, so an answer can be matched
 * to the request that caused it. The fixture routes warnings to stderr and records them there, and
 * next_warning takes them off in order, so a test has to consume its warnings in the sequence the
 * server logs them.
 */
#include "http/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/logging.hpp"
#include "support/server_process.hpp"
#include "support/write_recorder.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connections accepted on a loopback port, each served by start_connection
// on one event-loop thread, as a worker serves them.
class LoopbackServer {
public:
    // Binds port 0 on loopback, so the system picks a free port and tests need not agree on one.
    LoopbackServer(RequestHandler handler, const Timeouts& timeouts)
        : handler_(std::make_shared<const RequestHandler>(std::move(handler))),
          timeouts_(timeouts),
          listener_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Spawned before the thread starts: run() returns at once when the context has no work,
        // and the pending accept is what keeps it going.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() comes first because the waiting accept would otherwise keep run() from returning and
    // join() would hang. The join comes before the members are destroyed, since the loop thread
    // uses them.
    ~LoopbackServer() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return listener_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::endpoint peer;
            // as_tuple delivers a failure as a value instead of an exception, so the check below
            // can end the loop quietly.
            auto [ec, socket] =
                co_await listener_.async_accept(io_, peer, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            start_connection(std::move(socket), peer, handler_, timeouts_);
        }
    }

    // Declared first because the listener is built on it; members are destroyed in reverse order,
    // so it also outlives the listener. The hint of 1 matches the single thread that runs it.
    asio::io_context io_{1};
    std::shared_ptr<const RequestHandler> handler_;
    Timeouts timeouts_;
    tcp::acceptor listener_;
    std::thread thread_;
};

// Answers each request with its method and target; /large with 8 MiB.
Response echo(const RequestHead& request, std::string_view) {
    // Built once and shared by the answers, 8 << 20 = 8388608 bytes. The size matters to the tests
    // that need the server still sending while the client does not read.
    static const auto large = std::make_shared<const std::string>(8u << 20, 'x');
    Response response;
    if (request.target == "/large") {
        response.body = large;
    } else {
        response.body = std::make_shared<const std::string>(std::string(request.method) + " " +
                                                            std::string(request.target));
    }
    return response;
}

class ConnectionLoop : public ::testing::Test {
protected:
    void SetUp() override {
        LoggingConfig settings;
        settings.level = LogLevel::Warn;
        settings.output = {LogOutput::Kind::Stderr, ""};
        ASSERT_FALSE(log::setup_logging(settings));
        stderr_writes_.writes();
    }
    // The log level is global, so it is switched off here to keep it from leaking into later
    // tests.
    void TearDown() override { log::max_level = LogLevel::Off; }

    // The warning the server logs next for a connection, without its line's
    // prefix, or empty when none comes within limit.
    std::string next_warning(std::chrono::milliseconds limit = 5s) {
        const std::optional<std::string> line = stderr_writes_.next_write(limit);
        if (!line) return {};
        const std::string_view prefix = "] Failed to serve connection from \"127.0.0.1\": ";
        const std::size_t at = line->find(prefix);
        // A line without the prefix comes back whole, so a failed comparison shows what was logged
        // instead. With the prefix only the reason is left, such as "idle connection timed out\n",
        // newline included.
        if (at == std::string::npos) return *line;
        return line->substr(at + prefix.size());
    }

    test::WriteRecorder stderr_writes_{2};
};

TEST_F(ConnectionLoop, KeepsAliveAndAnswersPipelinedRequestsInOrder) {
    LoopbackServer server(echo, {});
    test::Client client(server.port());
    client.send(
        "GET /1 HTTP/1.1\r\n\r\nHEAD /2 HTTP/1.1\r\n\r\n"
        "GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = client.read_response();
    // An answer to HEAD announces a length but carries no body, so the reader must be told not to
    // wait for one.
    auto second = client.read_response(true);
    auto third = client.read_response();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "GET /1");
    EXPECT_EQ(first->header("connection"), std::nullopt);
    // The length of "HEAD /2", the body that a GET would have received.
    EXPECT_EQ(second->header("content-length"), "7");
    EXPECT_EQ(third->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(third->header("connection"), "keep-alive");
    EXPECT_EQ(third->body, "GET /3");

    // Later on the same connection; HEAD left no body bytes behind.
    std::this_thread::sleep_for(50ms);
    client.send("GET /4 HTTP/1.1\r\nConnection: close\r\n\r\n");
    auto fourth = client.read_response();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->body, "GET /4");
    EXPECT_EQ(fourth->header("connection"), "close");
    EXPECT_EQ(client.read_to_close(2s), "");
    EXPECT_EQ(next_warning(100ms), "");
}

TEST_F(ConnectionLoop, RequestBodiesAreDroppedAndTheNextRequestStillWorks) {
    struct Case {
        const char* what;
        std::string first;  // sent before the first answer is read
        std::string rest;   // sent after it
    };
    // The bodies look like requests on purpose. In the first case the 17 bytes are "GET /smuggled
    // HTT", so the next request starts exactly at "GET /b"; a miscounted length would garble it or
    // answer the wrong target. In the last case 2 of 10 bytes come first and the other 8 after the
    // answer.
    const Case cases[] = {
        {"by length, with the next request",
         "POST /a HTTP/1.1\r\nContent-Length: 17\r\n\r\nGET /smuggled HTTGET /b HTTP/1.1\r\n\r\n",
         ""},
        {"chunked, with the next request",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nGET /x\r\n0\r\n\r\n"
         "GET /b HTTP/1.1\r\n\r\n",
         ""},
        {"mostly after the answer", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n01",
         "23456789GET /b HTTP/1.1\r\n\r\n"},
    };
    LoopbackServer server(echo, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Client client(server.port());
        client.send(c.first);
        auto first = client.read_response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "POST /a");
        if (!c.rest.empty()) client.send(c.rest);
        auto second = client.read_response();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "GET /b");
        // A further answer here would mean that body bytes had been taken for a request.
        EXPECT_EQ(client.read_to_close(200ms), "");
    }
    EXPECT_EQ(next_warning(100ms), "");
}

// How a connection ends without timeouts, and the one warning it leaves.
TEST_F(ConnectionLoop, EachEndingIsLoggedOnceWithItsReason) {
    struct Case {
        const char* what;
        std::string request;
        std::string answer_start;  // of what the client receives before closing
        std::string warning;       // empty for none
    };
    const Case cases[] = {
        {"a head that cannot be read", "GET /a HTTP/1.1\r\nno colon\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\ndate: ", "invalid HTTP header parsed\n"},
        {"the client gone mid-head", "GET /a HTTP/1.1\r\nHost: x\r\n", "",
         "connection closed before message completed\n"},
        {"the client gone mid-body", "POST /a HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n",
         "connection closed before message completed\n"},
        {"the client closing between requests", "GET /a HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n", ""},
        {"the client closing before its first request", "", "", ""},
    };
    LoopbackServer server(echo, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            test::Client client(server.port());
            client.send(c.request);
            const std::string received = client.read_to_close(200ms);
            EXPECT_TRUE(received.starts_with(c.answer_start)) << received;
            // Every string starts with an empty one, so a case that expects no answer needs this
            // check of its own.
            if (c.answer_start.empty()) {
                EXPECT_EQ(received, "");
            }
            ::shutdown(client.fd(), SHUT_WR);
        }
        // Expecting silence costs the whole wait, so it is kept short; an expected warning gets
        // time to arrive.
        EXPECT_EQ(next_warning(c.warning.empty() ? 200ms : 5s), c.warning);
        EXPECT_EQ(next_warning(100ms), "");  // once
    }
}

TEST_F(ConnectionLoop, AClientGoneMidAnswerEndsOnlyItsConnection) {
    LoopbackServer server(echo, {});
    {
        test::Client client(server.port(), 4096);
        client.send("GET /large HTTP/1.1\r\n\r\n");
        // A little of the answer, far less than the rest the server's send
        // buffer can take: it is still sending when the reset comes.
        char some[4096];
        EXPECT_GT(::recv(client.fd(), some, sizeof some, 0), 0);
        // Lingering for zero seconds makes the close at the end of this scope send a reset rather
        // than an orderly end.
        linger reset{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // Only the start is compared, because the error code that follows may differ.
    EXPECT_TRUE(next_warning().starts_with("error writing a body to connection: Os { code: "));
    test::Client other(server.port());
    other.send("GET /a HTTP/1.1\r\n\r\n");
    auto answer = other.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /a");
}

// ---- Each deadline, with short timeouts.

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(ConnectionLoop, KeepAliveCountsFromEachWaitAndEndsAnIdleConnection) {
    // The values are request head, keep-alive and send, and zero turns one off. Six rounds of 100
    // ms add up to twice the 300 ms timeout, so a deadline counted from the connection's start
    // would cut the loop short.
    LoopbackServer server(echo, {0s, 300ms, 0s});
    test::Client client(server.port());
    // Busy for longer than the timeout, never idle for that long.
    Clock::time_point last_answer;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(100ms);
        client.send("GET /a HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(client.read_response());
        last_answer = Clock::now();
    }
    EXPECT_EQ(client.read_to_close(3s), "");
    EXPECT_GE(since(last_answer), 200ms);  // 300 ms, less the time the answer took to arrive
    EXPECT_EQ(next_warning(), "idle connection timed out\n");
    EXPECT_EQ(next_warning(100ms), "");
}

TEST_F(ConnectionLoop, AHeadTooSlowIsAnswered408) {
    LoopbackServer server(echo, {200ms, 0s, 0s});
    test::Client idle(server.port());  // no head begun: no deadline of the head's
    test::Client client(server.port());
    // Taken before the head is sent, so the time measured cannot come out shorter than the
    // server's own count.
    const auto start = Clock::now();
    client.send("GET /a HTTP/1.1\r\n");
    std::this_thread::sleep_for(100ms);
    client.send("Host: x\r\n");  // bytes that come in time do not move the deadline
    const std::string answer = client.read_to_close(3s);
    EXPECT_GE(since(start), 200ms);
    const std::string_view start_of_answer =
        "HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\ndate: ";
    EXPECT_TRUE(answer.starts_with(start_of_answer)) << answer;
    EXPECT_TRUE(answer.ends_with(" GMT\r\n\r\n")) << answer;
    // 29 is the fixed length of an HTTP date, and 4 the two line ends after it; the exact size
    // rules out anything extra.
    EXPECT_EQ(answer.size(), start_of_answer.size() + 29 + 4);
    EXPECT_EQ(next_warning(), "request head timed out\n");
    EXPECT_FALSE(idle.closed_by_server(100ms));
}

TEST_F(ConnectionLoop, ATrickledBodyIsCutAtItsDeadlineInAll) {
    // A dropped body is limited by the keep-alive timeout.
    LoopbackServer server(echo, {0s, 300ms, 0s});
    test::Client client(server.port());
    client.send("POST /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    ASSERT_TRUE(client.read_response());
    const auto start = Clock::now();
    bool open = true;
    while (open && since(start) < 3s) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        open = ::send(client.fd(), "x", 1, MSG_NOSIGNAL) == 1;
        // Waits up to 50 ms between bytes, well inside the 300 ms. A deadline renewed by each byte
        // would never pass, and the loop would run its full 3 s; at this pace the 1000 bytes
        // cannot be completed by then.
        open = open && !client.closed_by_server(50ms);
    }
    EXPECT_FALSE(open);
    EXPECT_GE(since(start), 200ms);  // 300 ms, less the time the answer took to arrive
    EXPECT_LT(since(start), 2s);
    EXPECT_EQ(next_warning(), "request body timed out\n");
}

TEST_F(ConnectionLoop, AWriteWithoutProgressIsCut) {
    LoopbackServer server(echo, {0s, 0s, 200ms});
    test::Client client(server.port(), 4096);
    const auto start = Clock::now();
    client.send("GET /large HTTP/1.1\r\n\r\n");
    // Nothing is read before this point, so the buffers fill and the server's send stalls.
    EXPECT_EQ(next_warning(), "response write timed out\n");
    EXPECT_GE(since(start), 200ms);
    // What was sent before the cut, then the end.
    const std::string received = client.read_to_close(3s);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\ncontent-length: 8388608\r\n"));
    // Head and body together fall short of the body's length alone, so the answer really was cut.
    EXPECT_LT(received.size(), std::size_t{8} << 20);
}

}  // namespace
}  // namespace orvane
