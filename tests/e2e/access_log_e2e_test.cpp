// End-to-end: the opt-in access log of the real binary: one Combined Log
// Format line per answered request, client values escaped, and a file
// truncated in place (logrotate's copytruncate) written on from its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

const std::regex time_pattern(R"(\[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\])");

std::string config_with(unsigned short port, std::string_view extra) {
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
           std::to_string(port) + R"("}], "log": {"level": "off"})" + std::string(extra) + "}";
}

// Waits until the file holds count lines (lines leave once per event-loop turn).
std::string wait_for_lines(const std::string& path, std::size_t count) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = read_file(path);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
        std::this_thread::sleep_for(20ms);
    }
    return text;
}

TEST(AccessLog, OneLinePerAnsweredRequestWithClientValuesEscaped) {
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port, R"(, "accessLog": "logs/access.log")"),
                         port);
    ASSERT_FALSE(server.running()) << "a missing folder for the access log must stop start-up";

    tree.folder("logs");
    ServerProcess running(tree.root(), config_with(port, R"(, "accessLog": "logs/access.log")"),
                          port);
    ASSERT_TRUE(running.running()) << running.err();
    const std::string requests[] = {
        "GET /a.txt HTTP/1.1\r\nUser-Agent: t/1\r\n\r\n",
        "GET /a.txt HTTP/1.1\r\nRange: bytes=1-2\r\nReferer: http://r/\r\n\r\n",
        "GET /missing HTTP/1.0\r\n\r\n",
        "GET /a.txt HTTP/1.1\r\nRange: bytes=9-\r\n\r\n",
        "GET /a.txt?\"q\" HTTP/1.1\r\nUser-Agent: x\" 200 1 \"-\" \"forged\r\nReferer: "
        "\xc3\xa9\tx\r\n\r\n",
        "BAD\x1b[2J LINE\r\n\r\n",
    };
    for (const std::string& request : requests) {
        Client client(port);
        client.send(request);
        ASSERT_TRUE(client.read_response()) << request;
    }
    const std::string path = tree.path("logs/access.log");
    const std::vector<std::string> lines = lines_of(wait_for_lines(path, std::size(requests)));
    const std::vector<std::string> expected = {
        R"(127.0.0.1 - - <t> "GET /a.txt HTTP/1.1" 200 5 "-" "t/1")",
        R"(127.0.0.1 - - <t> "GET /a.txt HTTP/1.1" 206 2 "http://r/" "-")",
        R"(127.0.0.1 - - <t> "GET /missing HTTP/1.0" 404 9 "-" "-")",
        R"(127.0.0.1 - - <t> "GET /a.txt HTTP/1.1" 416 21 "-" "-")",
        R"(127.0.0.1 - - <t> "GET /a.txt?\x22q\x22 HTTP/1.1" 200 5 "\xC3\xA9\x09x" "x\x22 200 1 \x22-\x22 \x22forged")",
        R"(127.0.0.1 - - <t> "BAD\x1B[2J LINE" 400 0 "-" "-")",
    };
    // Each connection may land on another worker, whose lines leave with its
    // own event-loop turn: the order across connections is not fixed.
    std::vector<std::string> logged;
    for (const std::string& line : lines)
        logged.push_back(std::regex_replace(line, time_pattern, "<t>"));
    std::vector<std::string> wanted = expected;
    std::sort(logged.begin(), logged.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(logged, wanted) << read_file(path);
}

TEST(AccessLog, TruncatedInPlaceWhileServingGoesOnFromItsStart) {
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port, R"(, "accessLog": "access.log")"), port);
    ASSERT_TRUE(server.running()) << server.err();
    const std::string path = tree.path("access.log");

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&] {
            Client client(port);
            while (!stop) {
                client.send("GET /a.txt HTTP/1.1\r\n\r\n");
                if (!client.read_response()) return;
                ++answered;
            }
        });
    }
    for (int rotation = 0; rotation < 5; ++rotation) {
        std::this_thread::sleep_for(200ms);
        std::filesystem::resize_file(path, 0);  // what copytruncate does after its copy
    }
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& client : clients) client.join();
    ASSERT_GT(answered, 100);

    const std::string text = wait_for_lines(path, 1);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\0'), std::string::npos) << "the file was written on past its old end";
    const std::regex line_pattern(R"(127\.0\.0\.1 - - <t> "GET /a\.txt HTTP/1\.1" 200 5 "-" "-")");
    for (const std::string& line : lines_of(text)) {
        ASSERT_TRUE(std::regex_match(std::regex_replace(line, time_pattern, "<t>"), line_pattern))
            << line;
    }
    EXPECT_TRUE(text.ends_with('\n'));
}

// Memory is measured on the optimised build only: AddressSanitizer's
// allocator keeps what is freed for a while, so resident sizes say little there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool measures_memory = false;
#else
constexpr bool measures_memory = true;
#endif

// A request whose user agent is length bytes of 0xFF, which the access log
// writes as four bytes each.
std::string request_with_agent(std::size_t length) {
    return "GET /a.txt HTTP/1.1\r\nUser-Agent: " + std::string(length, '\xff') + "\r\n\r\n";
}

// Idle connections that each sent one request with a long user agent cost the
// same with the access log as without: none keeps the room of its line.
TEST(AccessLog, IdleConnectionsKeepNothingOfTheirLongestLine) {
    if (!measures_memory)
        GTEST_SKIP() << "resident sizes are not comparable under AddressSanitizer";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    std::size_t growth_kib[2] = {};
    for (int with_log = 0; with_log < 2; ++with_log) {
        const unsigned short port = free_port();
        ServerProcess server(
            tree.root(), config_with(port, with_log ? R"(, "accessLog": "access.log")" : ""), port);
        ASSERT_TRUE(server.running()) << server.err();
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(get(port, "/a.txt"));
        const std::size_t before = resident_kib(server.pid());
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 100; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            clients.back()->send(request_with_agent(200000));
            auto response = clients.back()->read_response();
            ASSERT_TRUE(response);
            ASSERT_EQ(response->body, "alpha");
        }
        std::this_thread::sleep_for(300ms);
        growth_kib[with_log] =
            resident_kib(server.pid()) - std::min(before, resident_kib(server.pid()));
        if (with_log) {
            EXPECT_EQ(lines_of(wait_for_lines(tree.path("access.log"), 104)).size(), 104u);
        }
    }
    RecordProperty("growth_without_log_kib", std::to_string(growth_kib[0]));
    RecordProperty("growth_with_log_kib", std::to_string(growth_kib[1]));
    // 100 lines of 800 kB each would be 80 MB.
    EXPECT_LE(growth_kib[1], growth_kib[0] + 10 * 1024)
        << "with the access log: +" << growth_kib[1] << " KiB; without: +" << growth_kib[0]
        << " KiB";
}

// A client that pipelines requests without end while it reads the answers
// keeps its thread busy; the access-log lines that thread gathers are written
// as they pass 64 KiB, not held until it waits, and none is lost.
TEST(AccessLog, APipelinedFloodHoldsNoMoreThanABoundOfLines) {
    if (!measures_memory)
        GTEST_SKIP() << "resident sizes are not comparable under AddressSanitizer";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(), config_with(port, R"(, "accessLog": "access.log")"), port);
    ASSERT_TRUE(server.running()) << server.err();
    ASSERT_TRUE(get(port, "/a.txt"));
    const std::size_t before = resident_kib(server.pid(), "VmHWM");

    constexpr int count = 4000;  // 4,000 lines of 32 kB: 128 MB if held
    Client client(port);
    std::atomic<int> answered{0};
    std::thread reader([&] {
        while (answered < count) {
            auto response = client.read_response();
            if (!response || response->body != "alpha") return;
            ++answered;
        }
    });
    const std::string request = request_with_agent(8000);
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += request;
    for (int i = 0; i < count / 50; ++i) client.send(batch);
    reader.join();
    ASSERT_EQ(answered.load(), count);
    const std::size_t peak = resident_kib(server.pid(), "VmHWM");
    RecordProperty("peak_growth_kib", std::to_string(peak - std::min(before, peak)));
    EXPECT_LE(peak - std::min(before, peak), 40u * 1024)
        << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_EQ(lines_of(wait_for_lines(tree.path("access.log"), count + 1)).size(), count + 1u);
}

}  // namespace
}  // namespace orvane::test
