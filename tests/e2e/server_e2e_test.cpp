// End-to-end: the accept loop of the real binary when its descriptors run
// out. Connections beyond the limit wait in the listen queue; the loop must
// neither spin nor flood the log while they wait, and must take them (and
// serve new ones) once descriptors are free again.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

TEST(AcceptLoop, ExhaustedDescriptorsPauseTheLoopUntilTheyAreFreed) {
    if (server_is_windows()) GTEST_SKIP() << "descriptor limits (RLIMIT_NOFILE) are Linux only";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // 64 descriptors: the standard three, the two workers' event loops and
    // change watches, the listener and about fifty connections.
    ServerProcess server(
        tree.root(),
        R"({"serverBindings": [{"basePath": "www", "bindAddress": ")" + address + R"("}]})", port,
        ServerOptions{.open_files_soft_limit = 64, .open_files_hard_limit = 64, .processors = 2});
    ASSERT_TRUE(server.running()) << server.err();

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_GE(idle.back()->fd(), 0) << "connection " << i;
    }
    const std::string warning =
        "Accept error on " + address +
        R"(: Os { code: 24, kind: Uncategorized, message: "Too many open files" })";
    ASSERT_TRUE(server.wait_for_output(warning)) << server.out();

    // A loop that tries again at once burns a whole core and writes tens of
    // thousands of lines a second; one that waits (up to 1 s) writes a few.
    const std::chrono::milliseconds cpu_before = server.cpu_time();
    const std::size_t warnings_before = occurrences(server.out(), "Accept error");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::chrono::milliseconds cpu_used = server.cpu_time() - cpu_before;
    const std::size_t warnings = occurrences(server.out(), "Accept error") - warnings_before;
    EXPECT_LT(cpu_used.count(), 250) << "CPU time over 2 s";
    EXPECT_GE(warnings, 1u) << "the loop still tries again while descriptors are short";
    EXPECT_LE(warnings, 8u) << "accept warnings over 2 s";

    // Each failed attempt is one whole warning line, nothing else is logged.
    const std::regex timestamp(R"(^\[\S+Z )");
    const std::string out = server.out();
    const std::size_t first = out.find("Accept error");
    ASSERT_NE(first, std::string::npos);
    const std::size_t start = out.rfind('\n', first) + 1;
    std::istringstream lines(out.substr(start, out.rfind('\n') - start));  // whole lines only
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(std::regex_replace(line, timestamp, "[<ts> "), "[<ts> WARN ] " + warning);
    }

    // Closed connections free their descriptors: the queued ones are taken
    // and a new request is served within the longest pause.
    idle.clear();
    auto response = get(port, "/a.txt");
    ASSERT_TRUE(response) << server.out().substr(out.size());
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->body, "alpha");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

// The soft descriptor limit is raised to the hard limit at start-up.
TEST(AcceptLoop, SoftDescriptorLimitIsRaisedToTheHardLimit) {
    if (server_is_windows()) GTEST_SKIP() << "descriptor limits (RLIMIT_NOFILE) are Linux only";
    TempTree tree;
    tree.folder("www");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(),
                         R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
                             std::to_string(port) + R"("}]})",
                         port,
                         ServerOptions{.open_files_soft_limit = 64, .open_files_hard_limit = 300});
    ASSERT_TRUE(server.running()) << server.err();
    const std::string limits = read_file("/proc/" + std::to_string(server.pid()) + "/limits");
    EXPECT_TRUE(std::regex_search(limits, std::regex(R"(\nMax open files +300 +300 +files)")))
        << limits;

    // 100 connections fit under the raised limit, not under the first one.
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 100; ++i) open.push_back(std::make_unique<Client>(port));
    for (std::size_t i = 0; i < open.size(); ++i) {
        open[i]->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
        auto response = open[i]->read_response();
        ASSERT_TRUE(response) << "connection " << i;
        EXPECT_EQ(response->status(), 404);
    }
    EXPECT_EQ(server.out().find("Accept error"), std::string::npos);
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace orvane::test
