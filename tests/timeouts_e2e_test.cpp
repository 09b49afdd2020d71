// End-to-end: the opt-in timeouts of the real binary. Each one ends only the
// connection that outlived it, with one warning naming the client; a head
// that timed out is answered 408 first. Without the keys nothing times out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

std::string config_with(unsigned short port, std::string_view extra) {
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" + std::to_string(port) +
           R"("}], "log": {"level": "warn"})" + std::string(extra) + "}";
}

void build_tree(const TempTree& tree) {
    tree.write("www/a.txt", "alpha");
    tree.write("www/big.bin", offset_pattern(32 << 20));
}

TEST(Timeouts, EachEndsOnlyItsConnectionWithOneWarning) {
    TempTree tree;
    build_tree(tree);
    const unsigned short port = free_port();
    ServerProcess server(tree.root(),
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
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\ndate: "))
        << answer;
    EXPECT_TRUE(answer.ends_with(" GMT\r\n\r\n")) << answer;
    // It reads what was sent before the cut, then the end.
    EXPECT_LT(slow_reader.read_to_close(5s).size(), std::size_t{32} << 20);
    EXPECT_TRUE(slow_reader.closed_by_server(0ms));

    EXPECT_TRUE(server.wait_for_output("\"127.0.0.1\": request head timed out\n"));
    EXPECT_TRUE(server.wait_for_output("\"127.0.0.1\": idle connection timed out\n"));
    EXPECT_TRUE(server.wait_for_output("\"127.0.0.1\": response write timed out\n"));
    const std::string out = server.out();
    for (std::string_view text : {"request head timed out", "idle connection timed out", "response write timed out"}) {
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

}  // namespace
}  // namespace orvane::test
