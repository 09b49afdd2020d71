// End-to-end: the opt-in timeouts of the real binary. Each one ends only the
// connection that outlived it, with one warning naming the client; a head
// that timed out is answered 408 first. Without the keys nothing times out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

std::string config_with(unsigned short port, std::string_view extra) {
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
           std::to_string(port) + R"("}], "log": {"level": "warn"})" + std::string(extra) + "}";
}

void build_tree(const TempTree& tree) {
    tree.write("www/a.txt", "alpha");
    tree.write("www/big.bin", offset_pattern(32 << 20));
}

TEST(Timeouts, EachEndsOnlyItsConnectionWithOneWarning) {
    TempTree tree;
    build_tree(tree);
    const unsigned short port = free_port();
    ServerProcess server(
        tree.root(),
        config_with(port, R"(, "timeouts": {"requestHead": 1, "keepAlive": 1, "send": 1})"), port);
    ASSERT_TRUE(server.running()) << server.err();

    Client idle(port);
    Client slow_head(port);
    slow_head.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n");
    Client slow_reader(port, 4096);
    slow_reader.send("GET /big.bin HTTP/1.1\r\n\r\n");

    // A busy kept-alive client meanwhile: each pause is shorter than the idle
    // timeout, so it is never cut, though the whole run is longer.
    Client busy(port);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        busy.send("GET /a.txt HTTP/1.1\r\n\r\n");
        auto response = busy.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "alpha");
        std::this_thread::sleep_for(300ms);
    }

    EXPECT_TRUE(idle.closed_by_server(100ms));
    const std::string answer = slow_head.read_to_close(100ms);
    EXPECT_TRUE(answer.starts_with(
        "HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\ndate: "))
        << answer;
    EXPECT_TRUE(answer.ends_with(" GMT\r\n\r\n")) << answer;
    // It reads what was sent before the cut, then the end.
    EXPECT_LT(slow_reader.read_to_close(5s).size(), std::size_t{32} << 20);
    EXPECT_TRUE(slow_reader.closed_by_server(0ms));

    EXPECT_TRUE(server.wait_for_output("\"127.0.0.1\": request head timed out\n"));
    EXPECT_TRUE(server.wait_for_output("\"127.0.0.1\": idle connection timed out\n"));
    EXPECT_TRUE(server.wait_for_output("\"127.0.0.1\": response write timed out\n"));
    const std::string out = server.out();
    for (std::string_view text :
         {"request head timed out", "idle connection timed out", "response write timed out"}) {
        EXPECT_EQ(occurrences(out, text), 1u) << text << "\n" << out;
    }
    // Three warnings, none for the busy client.
    EXPECT_EQ(occurrences(out, "Failed to serve connection"), 3u) << out;
    EXPECT_EQ(server.err(), "");
}

TEST(Timeouts, WithoutTheKeysNothingTimesOut) {
    TempTree tree;
    build_tree(tree);
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port, ""), port);
    ASSERT_TRUE(server.running()) << server.err();
    Client idle(port);
    Client slow_head(port);
    slow_head.send("GET /a.txt HTTP/1.1\r\n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(idle.closed_by_server(100ms));
    slow_head.send("\r\n");
    auto response = slow_head.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "alpha");
    idle.send("GET /a.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle.read_response());
    EXPECT_EQ(server.out().find("timed out"), std::string::npos) << server.out();
}

// Sends a byte every 200 ms until the server has closed the connection (a
// byte then meets a reset); how long that took, or nothing within limit.
std::optional<std::chrono::milliseconds> trickle_until_closed(Client& client,
                                                              std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        if (::send(client.fd(), "x", 1, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(200ms);
        char ignored[4096];
        const ssize_t got = ::recv(client.fd(), ignored, sizeof ignored, MSG_DONTWAIT);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (took >= limit) return std::nullopt;
    return took;
}

// A body the server drops, and the client's last bytes after an answer that
// closes, each have a deadline in all: a client sending a byte now and then
// keeps neither going.
TEST(Timeouts, TrickledBodiesAndDrainsEndInTime) {
    TempTree tree;
    build_tree(tree);
    struct Case {
        const char* what;
        const char* timeouts;
        const char* request;
        int status;  // of the answer before the trickle
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
        const char* warning;  // logged once, or nothing
    };
    const Case cases[] = {
        {"a body announced by its length",
         R"(, "timeouts": {"requestHead": 1, "keepAlive": 2, "send": 1})",
         "GET /a.txt HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n", 200, 1500ms, 4000ms,
         "request body timed out"},
        {"a chunked body", R"(, "timeouts": {"requestHead": 1, "keepAlive": 2, "send": 1})",
         "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n", 200, 1500ms,
         4000ms, "request body timed out"},
        {"the drain after a 400, without timeouts", "", "GET /a.txt HTTP/1.1\r\nBad Header\r\n\r\n",
         400, 1500ms, 4000ms, nullptr},
        {"the drain after a 400, with a long keep-alive", R"(, "timeouts": {"keepAlive": 60})",
         "GET /a.txt HTTP/1.1\r\nBad Header\r\n\r\n", 400, 1500ms, 4000ms, nullptr},
        {"the drain after a body with a close", "",
         "GET /a.txt HTTP/1.1\r\nConnection: close\r\nContent-Length: 1000000000\r\n\r\n", 200,
         1500ms, 4000ms, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned short port = free_port();
        ServerProcess server(tree.root(), config_with(port, c.timeouts), port);
        ASSERT_TRUE(server.running()) << server.err();
        Client client(port);
        client.send(c.request);
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), c.status);
        const auto took = trickle_until_closed(client, 10s);
        ASSERT_TRUE(took) << "still open after 10 s of trickling";
        EXPECT_GE(*took, c.at_least);
        EXPECT_LE(*took, c.at_most);
        if (c.warning != nullptr) {
            EXPECT_TRUE(server.wait_for_output(std::string("\"127.0.0.1\": ") + c.warning + "\n"))
                << server.out();
            EXPECT_EQ(occurrences(server.out(), c.warning), 1u);
        }
        EXPECT_EQ(server.err(), "");
    }
}

}  // namespace
}  // namespace orvane::test
