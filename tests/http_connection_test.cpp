// End-to-end: the HTTP/1.1 connection behaviour of the real binary over raw sockets.
#include <gtest/gtest.h>

#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

// One server process and one file tree serve the whole suite, so state a test leaves in either is
// seen by the next. They are static because gtest's suite hooks are static and run outside any
// fixture object.
class HttpConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempTree();
        tree_->write("www/a.txt", "hello");
        tree_->write("www/big.bin", offset_pattern(3 << 20));
        port_ = free_port();
        std::string config = R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
                             std::to_string(port_) + R"("}], "log": {"level": "warn"}})";
        // The port goes into both the config text and this call, and the two must agree.
        server_ = new ServerProcess(tree_->root(), config, port_);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete tree_;
    }
    // Runs after each test, so a server that died is reported with the test that ended it, along
    // with its error output.
    void TearDown() override { ASSERT_TRUE(server_->running()) << server_->err(); }

    static inline TempTree* tree_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
    static inline unsigned short port_ = 0;
};

TEST_F(HttpConnection, KeepAliveServesSeveralRequestsWithoutConnectionField) {
    Client client(port_);
    for (int i = 0; i < 3; ++i) {
        client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(response->body, "hello");
        EXPECT_FALSE(response->header("connection"));
        // The exact count makes an added or missing field fail, and stops the test before the
        // indexes below could run past the end.
        ASSERT_EQ(response->headers.size(), 3u);
        EXPECT_EQ(response->headers[0].first, "accept-ranges");
        EXPECT_EQ(response->headers[1], (std::pair<std::string, std::string>("content-length", "5")));
        EXPECT_EQ(response->headers[2].first, "date");
        EXPECT_EQ(response->headers[2].second.size(), 29u);
        EXPECT_TRUE(response->headers[2].second.ends_with(" GMT"));
    }
    // HTTP/1.1 connections persist by default, so the third answer must not end this one.
    EXPECT_FALSE(client.closed_by_server(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace orvane::test
