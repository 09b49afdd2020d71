// End-to-end: how the real binary ends on TERM and INT. By default the
// system ends it; as the first process of a PID namespace (a container's
// init), where the system would drop those signals, it ends itself at once
// with the status a shell reports for the signal, its log lines written.
// With gracefulStop it stops taking connections, lets answers under way
// finish within the grace, and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

std::string config_with(unsigned short port, std::string_view extra = {}) {
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
           std::to_string(port) + R"("}], "log": {"level": "info"})" + std::string(extra) + "}";
}

TEST(Stopping, TermEndsTheProcessAsTheSystemDoesByDefault) {
    if (server_is_windows()) GTEST_SKIP() << "TERM is a POSIX signal";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port), port);
    ASSERT_TRUE(server.running()) << server.err();

    server.send_signal(SIGTERM);
    const std::optional<int> status = server.wait_for_exit(5s);
    ASSERT_TRUE(status) << "still running after TERM";
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(Stopping, AsNamespaceInitEachSignalEndsAtOnceWithTheShellsStatus) {
    if (server_is_windows()) GTEST_SKIP() << "PID namespaces are a Linux matter";
    if (!can_make_pid_namespaces()) GTEST_SKIP() << "this system makes no PID namespace for us";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
    for (const auto& each : cases) {
        SCOPED_TRACE(strsignal(each.signal));
        const unsigned short port = free_port();
        ServerProcess server(tree.root(), config_with(port), port, {.own_pid_namespace = true});
        ASSERT_TRUE(server.running()) << server.err();
        ASSERT_TRUE(get(port, "/a.txt"));

        server.send_signal(each.signal);
        const std::optional<int> status = server.wait_for_exit(1s);
        ASSERT_TRUE(status) << "still running a second after the signal";
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), each.status);
        EXPECT_NE(server.out().find("] IP \"127.0.0.1\" requested path \"a.txt\"\n"),
                  std::string::npos)
            << server.out();
        EXPECT_EQ(server.err(), "");
    }
}

TEST(Stopping, AsNamespaceInitWithGracefulStopTheStopIsGraceful) {
    if (server_is_windows()) GTEST_SKIP() << "PID namespaces are a Linux matter";
    if (!can_make_pid_namespaces()) GTEST_SKIP() << "this system makes no PID namespace for us";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port, R"(, "gracefulStop": 5)"), port,
                         {.own_pid_namespace = true});
    ASSERT_TRUE(server.running()) << server.err();

    server.send_signal(SIGTERM);
    const std::optional<int> status = server.wait_for_exit(2s);
    ASSERT_TRUE(status) << "still running after TERM";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(server.out().find("INFO ] Stopped: every connection finished\n"), std::string::npos)
        << server.out();
}

// The signal that asks the server to stop: TERM, or INT under Wine, which
// turns it into the console's Ctrl+C.
int stop_signal() {
    return on_platform(SIGTERM, SIGINT);
}

// Reads a response of exactly size body bytes a little at a time, pausing
// between reads as a slow client does; what came before the server closed.
std::string read_slowly(Client& client, std::size_t size) {
    std::string received;
    char chunk[16384];
    while (received.size() < size) {
        const ssize_t got = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(1ms);
    }
    return received;
}

TEST(GracefulStop, AnswersUnderWayFinishWhileIdleAndNewConnectionsEnd) {
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const std::string big = offset_pattern(4 << 20);
    tree.write("www/big.bin", big);
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port, R"(, "gracefulStop": 20)"), port);
    ASSERT_TRUE(server.running()) << server.err();

    Client slow(port, 4096);
    slow.send("GET /big.bin HTTP/1.1\r\n\r\n");
    Client silent(port);  // accepted before idle, which is answered: sends nothing
    Client idle(port);
    idle.send("GET /a.txt HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle.read_response());
    Client half(port);
    half.send("GET /a.txt HTTP/1.1\r\n");
    std::this_thread::sleep_for(200ms);  // the download is under way

    server.send_signal(stop_signal());
    ASSERT_TRUE(
        server.wait_for_output("INFO ] Stopping: no new connections; answers under way "
                               "have up to 20 seconds to finish\n"))
        << server.out();
    EXPECT_TRUE(idle.closed_by_server(1s));
    EXPECT_TRUE(silent.closed_by_server(1s));
    EXPECT_LT(Client(port).fd(), 0) << "a new connection was accepted";
    // A request whose head was not whole yet is answered, as the last.
    half.send("Host: x\r\n\r\n");
    const std::optional<HttpResponse> last = half.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("connection"), "close");
    EXPECT_EQ(last->body, "alpha");
    EXPECT_TRUE(half.closed_by_server(1s));

    const std::string download = read_slowly(slow, big.size() + 1000);
    const std::size_t body = download.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(download.substr(body + 4) == big)
        << "received " << download.size() - body - 4 << " of " << big.size() << " bytes";
    const std::optional<int> status = server.wait_for_exit(5s);
    ASSERT_TRUE(status) << "still running after its connections ended";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(server.out().find("INFO ] Stopped: every connection finished\n"), std::string::npos)
        << server.out();
    EXPECT_EQ(server.err(), "");
}

// A client that stops reading holds its answer until the grace ends, or
// until a second request ends the stop at once; either way it is cut and
// counted.
TEST(GracefulStop, WhatIsLeftIsCutAndCounted) {
    TempTree tree;
    tree.write("www/big.bin", offset_pattern(32 << 20));
    const struct {
        const char* name;
        int grace;
        int second_signal;  // 0: none
        std::chrono::milliseconds earliest, latest;
        std::string line;
    } cases[] = {
        {"the grace ends", 2, 0, 1500ms, 4s,
         "WARN ] Stopped: 1 connection cut after the grace of 2 seconds\n"},
        {"a second request", 60, SIGINT, 0ms, 2s,
         "WARN ] Stopped: 1 connection cut at a second stop request\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const unsigned short port = free_port();
        ServerProcess server(tree.root(),
                             config_with(port, ", \"gracefulStop\": " + std::to_string(each.grace)),
                             port);
        ASSERT_TRUE(server.running()) << server.err();
        Client stalled(port, 4096);
        stalled.send("GET /big.bin HTTP/1.1\r\n\r\n");
        std::this_thread::sleep_for(200ms);

        server.send_signal(stop_signal());
        ASSERT_TRUE(server.wait_for_output("] Stopping: ")) << server.out();
        const auto start = std::chrono::steady_clock::now();
        if (each.second_signal != 0) server.send_signal(each.second_signal);
        const std::optional<int> status = server.wait_for_exit(each.latest);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(status) << "still running";
        EXPECT_GE(took, each.earliest);
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_NE(server.out().find(each.line), std::string::npos) << server.out();
        EXPECT_LT(stalled.read_to_close(5s).size(), std::size_t{32} << 20);
    }
}

}  // namespace
}  // namespace orvane::test
