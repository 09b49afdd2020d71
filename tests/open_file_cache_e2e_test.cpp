// End-to-end: the open-file cache is invisible except in speed. For every
// kind of change, the same request before the change (twice, so the second
// comes from a warm cache) and after it, on one kept-alive connection (one
// worker) and on a fresh one: after the change the answer and its log line
// are the new state's. Also: a lost notification queue, the fallback when
// watches are refused, and many clients on a file that is being replaced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

void overwrite_in_place(const std::string& path, std::string_view text) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string config_for(unsigned short port, std::string_view extra = {}) {
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" + std::to_string(port) +
           R"("}])" + std::string(extra) + "}";
}

class OpenFileCacheFreshness : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_is_windows()) GTEST_SKIP() << "the open-file cache is a Linux feature (inotify)";
        tree_.folder("www");
        reset();
    }

    // The tree every case starts from; www itself stays (the server holds it).
    void reset() {
        for (const auto& entry : fs::directory_iterator(tree_.path("www"))) fs::remove_all(entry.path());
        fs::remove_all(tree_.path("outside"));
        fs::remove(tree_.path("hard.txt"));
        tree_.write("www/a.txt", "alpha");
        tree_.write("www/other.txt", "other");
        tree_.write("www/docs/deep/b.txt", "bravo");
        tree_.write("outside/secret.txt", "secret");
        tree_.folder("outside/deep");
        tree_.write("outside/deep/b.txt", "outside bravo");
        fs::create_hard_link(tree_.path("www/a.txt"), tree_.path("hard.txt"));
    }

    // Waits until the output after offset holds text.
    bool logged_after(const ServerProcess& server, std::size_t offset, const std::string& text) {
        for (int i = 0; i < 250; ++i) {
            if (server.out().find(text, offset) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TempTree tree_;
};

TEST_F(OpenFileCacheFreshness, EveryChangeIsSeenByTheNextRequest) {
    const unsigned short port = free_port();
    ServerProcess server(tree_.root(), config_for(port), port);
    ASSERT_TRUE(server.running()) << server.err();

    const std::string full_a = "Full path: " + tree_.path("www/a.txt");
    const std::string not_found = "Error: Path does not exist. " + display_form(file_not_found());
    const std::string traversal = "Error: Path traversal detected.";
    struct Case {
        const char* what;
        const char* target;
        std::function<void()> change;
        int status;
        std::string body;  // for 200
        std::string line;  // the log line of the answer after the change
    };
    const std::vector<Case> cases = {
        {"write in place", "/a.txt", [&] { overwrite_in_place(tree_.path("www/a.txt"), "ALPHA"); }, 200, "ALPHA",
         full_a},
        {"truncation", "/a.txt", [&] { fs::resize_file(tree_.path("www/a.txt"), 2); }, 200, "al", full_a},
        {"append", "/a.txt", [&] { std::ofstream(tree_.path("www/a.txt"), std::ios::app) << " and more"; }, 200,
         "alpha and more", full_a},
        {"replacement by rename", "/a.txt",
         [&] {
             tree_.write("www/a.txt.new", "replaced");
             fs::rename(tree_.path("www/a.txt.new"), tree_.path("www/a.txt"));
         },
         200, "replaced", full_a},
        {"deletion", "/a.txt", [&] { fs::remove(tree_.path("www/a.txt")); }, 404, "", not_found},
        {"file replaced by a link inside", "/a.txt",
         [&] {
             fs::remove(tree_.path("www/a.txt"));
             tree_.link("www/a.txt", tree_.path("www/other.txt"));
         },
         200, "other", "Full path: " + tree_.path("www/other.txt")},
        {"file replaced by a link outside", "/a.txt",
         [&] {
             fs::remove(tree_.path("www/a.txt"));
             tree_.link("www/a.txt", tree_.path("outside/secret.txt"));
         },
         403, "", traversal},
        {"change through another hard link", "/a.txt",
         [&] { overwrite_in_place(tree_.path("hard.txt"), "HARD!"); }, 200, "HARD!", full_a},
        {"folder on the path renamed", "/docs/deep/b.txt",
         [&] { fs::rename(tree_.path("www/docs"), tree_.path("www/docs2")); }, 404, "", not_found},
        {"folder on the path removed", "/docs/deep/b.txt", [&] { fs::remove_all(tree_.path("www/docs/deep")); },
         404, "", not_found},
        {"folder replaced by a link inside", "/docs/deep/b.txt",
         [&] {
             fs::rename(tree_.path("www/docs/deep"), tree_.path("www/moved"));
             tree_.link("www/docs/deep", tree_.path("www/moved"));
         },
         200, "bravo", "Full path: " + tree_.path("www/moved/b.txt")},
        {"folder replaced by a link outside", "/docs/deep/b.txt",
         [&] {
             fs::remove_all(tree_.path("www/docs/deep"));
             tree_.link("www/docs/deep", tree_.path("outside/deep"));
         },
         403, "", traversal},
    };
    // A permission change is seen the same way (the unit tests show its
    // notification); as root every file stays readable, so it shows nothing here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Client client(port);
        const std::string request = std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n";
        for (int warm = 0; warm < 2; ++warm) {
            client.send(request);
            auto before = client.read_response();
            ASSERT_TRUE(before);
            ASSERT_EQ(before->status(), 200);
        }
        c.change();
        const std::size_t offset = server.out().size();
        client.send(request);
        auto after = client.read_response();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(after->body, c.body);
            EXPECT_EQ(after->header("content-length"), std::to_string(c.body.size()));
        }
        EXPECT_TRUE(logged_after(server, offset, c.line)) << server.out().substr(offset);
        auto fresh = get(port, c.target);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->status(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(fresh->body, c.body);
        }
    }
    EXPECT_EQ(server.err(), "");
}

// Changes pile up unread until the system's queue overflows; everything kept
// is then dropped, and the cache serves (and notices changes) again after.
TEST_F(OpenFileCacheFreshness, LostNotificationsNeverLeaveAStaleAnswer) {
    const unsigned long queue_limit = notification_queue_limit();
    const unsigned short port = free_port();
    ServerProcess server(tree_.root(), config_for(port, R"(, "log": {"level": "off"})"), port);
    ASSERT_TRUE(server.running()) << server.err();
    Client client(port);
    auto ask = [&] {
        client.send("GET /a.txt HTTP/1.1\r\n\r\n");
        auto response = client.read_response();
        return response ? response->body : std::string("(no answer)");
    };
    EXPECT_EQ(ask(), "alpha");
    EXPECT_EQ(ask(), "alpha");
    client.send("GET /docs/deep/b.txt HTTP/1.1\r\n\r\n");  // now www/docs is watched too
    ASSERT_TRUE(client.read_response());
    // The events fill the queue from a folder that a.txt's path does not
    // cross, so only the overflow itself can tell that a.txt changed after.
    tree_.write("www/docs/x", "");
    for (unsigned long i = 0; i <= queue_limit; ++i) {
        fs::rename(tree_.path(i % 2 ? "www/docs/y" : "www/docs/x"), tree_.path(i % 2 ? "www/docs/x" : "www/docs/y"));
    }
    overwrite_in_place(tree_.path("www/a.txt"), "ALPHA");
    EXPECT_EQ(ask(), "ALPHA");
    EXPECT_EQ(ask(), "ALPHA");
    overwrite_in_place(tree_.path("www/a.txt"), "omega");
    EXPECT_EQ(ask(), "omega");
}

// With too few watches allowed nothing is kept, and every request takes the
// uncached path; a cache turned off does the same.
TEST_F(OpenFileCacheFreshness, WithoutWatchesOrTurnedOffEveryAnswerIsFresh) {
    for (const char* settings : {R"(, "openFileCache": {"watches": 1})", R"(, "openFileCache": {"enabled": false})"}) {
        SCOPED_TRACE(settings);
        reset();
        const unsigned short port = free_port();
        ServerProcess server(tree_.root(), config_for(port, std::string(settings) + R"(, "log": {"level": "off"})"),
                             port);
        ASSERT_TRUE(server.running()) << server.err();
        Client client(port);
        auto ask = [&](const char* target) {
            client.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
            auto response = client.read_response();
            return response ? std::to_string(response->status()) + " " + response->body : std::string("none");
        };
        EXPECT_EQ(ask("/a.txt"), "200 alpha");
        EXPECT_EQ(ask("/a.txt"), "200 alpha");
        overwrite_in_place(tree_.path("www/a.txt"), "ALPHA");
        EXPECT_EQ(ask("/a.txt"), "200 ALPHA");
        fs::remove(tree_.path("www/a.txt"));
        EXPECT_EQ(ask("/a.txt"), "404 Not Found");
    }
}

// Clients on several connections (so several workers) keep asking for one
// file while it is replaced by renames: every answer is one whole version,
// never older than the last replacement completed before the request was sent.
TEST_F(OpenFileCacheFreshness, ManyClientsOnAFileBeingReplaced) {
    const unsigned short port = free_port();
    ServerProcess server(tree_.root(), config_for(port, R"(, "log": {"level": "off"})"), port);
    ASSERT_TRUE(server.running()) << server.err();
    // Version n: its number, then filler whose length depends on n.
    auto version_text = [](long n) {
        char number[16];
        std::snprintf(number, sizeof number, "%08ld", n);
        return std::string(number) + std::string(static_cast<std::size_t>(100 + (n * 37) % 3000), static_cast<char>('a' + n % 26));
    };
    tree_.write("www/v.txt", version_text(0));
    std::atomic<long> completed{0};
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0}, stale{0}, torn{0}, failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            Client client(port);
            while (!stop) {
                const long floor = completed.load();
                client.send("GET /v.txt HTTP/1.1\r\n\r\n");
                auto response = client.read_response();
                if (!response || response->status() != 200 || response->body.size() < 8) {
                    ++failed;
                    return;
                }
                const long n = std::atol(response->body.substr(0, 8).c_str());
                if (response->body != version_text(n)) ++torn;
                if (n < floor) ++stale;
                ++answers;
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (long n = 1; std::chrono::steady_clock::now() < end; ++n) {
        tree_.write("www/v.next", version_text(n));
        fs::rename(tree_.path("www/v.next"), tree_.path("www/v.txt"));
        completed = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_GT(answers.load(), 100);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace orvane::test
