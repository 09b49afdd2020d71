// End-to-end: how the real binary ends on TERM and INT. By default the
// system ends it; as the first process of a PID namespace (a container's
// init), where the system would drop those signals, it ends itself at once
// with the status a shell reports for the signal, its log lines written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace orvane::test
