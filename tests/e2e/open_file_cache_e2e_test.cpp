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
    return R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
           std::to_string(port) + R"("}])" + std::string(extra) + "}";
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
        for (const auto& entry : fs::directory_iterator(tree_.path("www")))
            fs::remove_all(entry.path());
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
        {"write in place", "/a.txt", [&] { overwrite_in_place(tree_.path("www/a.txt"), "ALPHA"); },
         200, "ALPHA", full_a},
        {"truncation", "/a.txt", [&] { fs::resize_file(tree_.path("www/a.txt"), 2); }, 200, "al",
         full_a},
        {"append", "/a.txt",
         [&] { std::ofstream(tree_.path("www/a.txt"), std::ios::app) << " and more"; }, 200,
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
        {"folder on the path removed", "/docs/deep/b.txt",
         [&] { fs::remove_all(tree_.path("www/docs/deep")); }, 404, "", not_found},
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

// A large kept file's small parts leave from the cache's mapping of it: each
// part is the file's bytes as they are when it is asked for, through writes,
// truncation and growth, on a kept-alive connection.
TEST_F(OpenFileCacheFreshness, PartsOfALargeKeptFileFollowTheFile) {
    std::string bytes = offset_pattern(100000);
    tree_.write("www/large.bin", bytes);
    const unsigned short port = free_port();
    ServerProcess server(tree_.root(), config_for(port), port);
    ASSERT_TRUE(server.running()) << server.err();

    Client client(port);
    auto part = [&](std::string_view range) {
        client.send("GET /large.bin HTTP/1.1\r\nRange: bytes=" + std::string(range) + "\r\n\r\n");
        return client.read_response();
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* range;
        int status;
        std::function<std::string()> body;  // for 206
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}, "50000-51023", 206, [&] { return bytes.substr(50000, 1024); }},
        {"written in place",
         [&] {
             overwrite_in_place(tree_.path("www/large.bin"), std::string(60000, 'w'));
             bytes.replace(0, 60000, std::string(60000, 'w'));
         },
         "59000-60999", 206, [&] { return bytes.substr(59000, 2000); }},
        {"truncated below the part",
         [&] {
             fs::resize_file(tree_.path("www/large.bin"), 40000);
             bytes.resize(40000);
         },
         "50000-51023",
         416,
         {}},
        {"the last bytes after truncation", [] {}, "-100", 206,
         [&] { return bytes.substr(40000 - 100); }},
        {"grown again",
         [&] {
             std::ofstream(tree_.path("www/large.bin"), std::ios::app) << std::string(30000, 'g');
             bytes += std::string(30000, 'g');
         },
         "39990-40009", 206, [&] { return bytes.substr(39990, 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        for (int kept = 0; kept < 2; ++kept) {  // the second answer comes from the cache
            auto answer = part(c.range);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status(), c.status);
            if (c.status == 206) {
                EXPECT_TRUE(answer->body == c.body()) << answer->body.substr(0, 40);
            }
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
        fs::rename(tree_.path(i % 2 ? "www/docs/y" : "www/docs/x"),
                   tree_.path(i % 2 ? "www/docs/x" : "www/docs/y"));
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
    for (const char* settings :
         {R"(, "openFileCache": {"watches": 1})", R"(, "openFileCache": {"enabled": false})"}) {
        SCOPED_TRACE(settings);
        reset();
        const unsigned short port = free_port();
        ServerProcess server(
            tree_.root(), config_for(port, std::string(settings) + R"(, "log": {"level": "off"})"),
            port);
        ASSERT_TRUE(server.running()) << server.err();
        Client client(port);
        auto ask = [&](const char* target) {
            client.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n");
            auto response = client.read_response();
            return response ? std::to_string(response->status()) + " " + response->body
                            : std::string("none");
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
        return std::string(number) + std::string(static_cast<std::size_t>(100 + (n * 37) % 3000),
                                                 static_cast<char>('a' + n % 26));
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

// The descriptors the server holds whose target names part.
std::size_t descriptors_naming(int pid, std::string_view part) {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        if (fs::read_symlink(entry.path(), ignored).string().find(part) != std::string::npos)
            ++count;
    }
    return count;
}

// A mount placed over a folder on a kept path, or over the file itself,
// changes what the name leads to without any change that a watch reports:
// the mount table's own notice drops what is kept. And a kept file pins no
// mount for longer than the idle time, after which an unmount succeeds.
TEST_F(OpenFileCacheFreshness, MountsOnAKeptPathAreSeenAndPinNothingOnceIdle) {
    if (!can_make_mount_namespaces())
        GTEST_SKIP() << "needs root, to make a mount namespace of its own";
    const unsigned short port = free_port();
    ServerOptions options;
    options.private_mounts = true;
    ServerProcess server(tree_.root(), config_for(port, R"(, "openFileCache": {"idle": 1})"), port,
                         options);
    ASSERT_TRUE(server.running()) << server.err();
    const std::string www = tree_.path("www");
    const std::string other = tree_.path("other");

    struct Case {
        const char* what;
        std::string mount;    // made inside the server's mount namespace
        std::string unmount;  // lazy: the file kept from the mount is still open
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"bind mount over the file's folder",
         "mount --bind " + other + "/deep " + www + "/docs/deep", "umount -l " + www + "/docs/deep",
         200, "OTHER"},
        {"bind mount over a folder further up", "mount --bind " + other + " " + www + "/docs",
         "umount -l " + www + "/docs", 200, "OTHER"},
        {"bind mount over the file itself",
         "mount --bind " + other + "/deep/b.txt " + www + "/docs/deep/b.txt",
         "umount -l " + www + "/docs/deep/b.txt", 200, "OTHER"},
        {"empty tmpfs over the file's folder", "mount -t tmpfs none " + www + "/docs/deep",
         "umount -l " + www + "/docs/deep", 404, "Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        tree_.write("other/deep/b.txt", "OTHER");
        Client client(port);
        auto ask = [&] {
            client.send("GET /docs/deep/b.txt HTTP/1.1\r\n\r\n");
            auto response = client.read_response();
            return response ? std::to_string(response->status()) + " " + response->body
                            : std::string("none");
        };
        EXPECT_EQ(ask(), "200 bravo");
        EXPECT_EQ(ask(), "200 bravo");
        ASSERT_EQ(run_in_mounts_of(server.pid(), c.mount), 0);
        const std::string expected = std::to_string(c.status) + " " + c.body;
        EXPECT_EQ(ask(), expected);
        EXPECT_EQ(ask(), expected);
        ASSERT_EQ(run_in_mounts_of(server.pid(), c.unmount), 0);
        EXPECT_EQ(ask(), "200 bravo") << "the unmount is seen too";
    }

    // A file kept from a mounted file system keeps it busy only while used.
    reset();
    ASSERT_EQ(run_in_mounts_of(server.pid(), "mount -t tmpfs none " + www +
                                                 "/docs && printf kept > " + www + "/docs/x.txt"),
              0);
    Client client(port);
    for (int i = 0; i < 2; ++i) {
        client.send("GET /docs/x.txt HTTP/1.1\r\n\r\n");
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "kept");
    }
    EXPECT_NE(run_in_mounts_of(server.pid(), "umount " + www + "/docs 2>/dev/null"), 0)
        << "the kept file holds the mount";
    const auto start = std::chrono::steady_clock::now();
    bool unmounted = false;
    while (!unmounted && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        unmounted = run_in_mounts_of(server.pid(), "umount " + www + "/docs 2>/dev/null") == 0;
    }
    EXPECT_TRUE(unmounted) << "still busy 5 s after its last use, with an idle time of 1 s";
    EXPECT_EQ(server.err(), "");
}

// A kept file that is deleted gives its space back within the idle time, on
// every worker that kept it, with no further request.
TEST_F(OpenFileCacheFreshness, ADeletedFileIsClosedWithinTheIdleTime) {
    tree_.write("www/big.bin", offset_pattern(4 << 20));
    const unsigned short port = free_port();
    ServerProcess server(
        tree_.root(),
        config_for(port, R"(, "openFileCache": {"idle": 1}, "log": {"level": "off"})"), port);
    ASSERT_TRUE(server.running()) << server.err();
    {
        // Connections go to the workers in turn: four reach every worker of
        // a small machine more than once.
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            for (int twice = 0; twice < 2; ++twice) {
                clients.back()->send("GET /big.bin HTTP/1.1\r\n\r\n");
                auto response = clients.back()->read_response();
                ASSERT_TRUE(response);
                ASSERT_EQ(response->body.size(), 4u << 20);
            }
        }
    }
    ASSERT_GT(descriptors_naming(server.pid(), "big.bin"), 0u);
    fs::remove(tree_.path("www/big.bin"));
    const auto start = std::chrono::steady_clock::now();
    while (descriptors_naming(server.pid(), "big.bin") > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(descriptors_naming(server.pid(), "big.bin (deleted)"), 0u)
        << "a deleted file is still open 5 s later, with an idle time of 1 s";
}

// Asks for www/many/0.txt to count - 1.txt, each holding its number, in
// turn over several kept-alive connections (so over every worker).
void ask_for_many(unsigned short port, int count, std::size_t connections) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(port));
    for (int i = 0; i < count; ++i) {
        Client& client = *clients[static_cast<std::size_t>(i) % clients.size()];
        client.send("GET /many/" + std::to_string(i) + ".txt HTTP/1.1\r\n\r\n");
        auto response = client.read_response();
        ASSERT_TRUE(response);
        ASSERT_EQ(response->body, std::to_string(i));
    }
}

// The caches of all workers together hold at most a quarter of the
// descriptor limit, so files served earlier never starve new connections.
TEST_F(OpenFileCacheFreshness, UnderALowDescriptorLimitNewConnectionsAreStillServed) {
    for (int i = 0; i < 600; ++i)
        tree_.write("www/many/" + std::to_string(i) + ".txt", std::to_string(i));
    const unsigned short port = free_port();
    ServerOptions options;
    options.open_files_soft_limit = options.open_files_hard_limit = 256;
    // Two workers, whatever the machine: each worker holds descriptors of its
    // own (its event loop's, its change watch's), which on a machine of many
    // processors would leave no room for the connections below.
    options.processors = 2;
    ServerProcess server(tree_.root(), config_for(port, R"(, "log": {"level": "off"})"), port,
                         options);
    ASSERT_TRUE(server.running()) << server.err();
    ASSERT_NO_FATAL_FAILURE(ask_for_many(port, 600, 4));
    // A quarter of 256, and the file of an answer that may still be closing.
    EXPECT_LE(descriptors_naming(server.pid(), "/many/"), 64u + 2u);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send("GET /a.txt HTTP/1.1\r\n\r\n");
    }
    int answered = 0;
    for (auto& client : clients) {
        auto response = client->read_response();
        if (response && response->body == "alpha") ++answered;
    }
    EXPECT_EQ(answered, 150);
}

// When accepting fails for want of descriptors, every worker closes what its
// cache keeps before the accept loop tries again.
TEST_F(OpenFileCacheFreshness, RunningOutOfDescriptorsEmptiesTheCaches) {
    for (int i = 0; i < 40; ++i)
        tree_.write("www/many/" + std::to_string(i) + ".txt", std::to_string(i));
    const unsigned short port = free_port();
    ServerOptions options;
    options.open_files_soft_limit = options.open_files_hard_limit = 64;
    options.processors = 2;  // as above: room beside the workers' own descriptors
    ServerProcess server(tree_.root(), config_for(port, R"(, "log": {"level": "off"})"), port,
                         options);
    ASSERT_TRUE(server.running()) << server.err();
    ASSERT_NO_FATAL_FAILURE(ask_for_many(port, 40, 2));
    ASSERT_GT(descriptors_naming(server.pid(), "/many/"), 0u);

    // More idle connections than descriptors are left.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Client>(port));
    const auto start = std::chrono::steady_clock::now();
    while (descriptors_naming(server.pid(), "/many/") > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(descriptors_naming(server.pid(), "/many/"), 0u);
    idle.clear();
    auto after = get(port, "/a.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "alpha");
}

}  // namespace
}  // namespace orvane::test
