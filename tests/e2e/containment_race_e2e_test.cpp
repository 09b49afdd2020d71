// End-to-end: a name inside the base folder that another process keeps
// swapping between an object inside and a link leading outside, while clients
// request it under load. Whatever the timing, nothing from outside the base
// folder may ever be answered: not a byte of an outside file, not a name of an
// outside folder's listing, not an outside file as an index file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace orvane::test {
namespace {

constexpr std::string_view secret = "OUTSIDE-SECRET-5f1c";
constexpr auto swap_duration = std::chrono::seconds(3);

struct Tally {
    std::atomic<long> inside{0};   // answers with the inside object's content
    std::atomic<long> refused{0};  // any other answer without the secret
    std::atomic<long> leaked{0};   // answers carrying the secret
    std::atomic<long> failed{0};   // no answer at all
};

class ContainmentRace : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_is_windows()) {
            GTEST_SKIP()
                << "Wine takes a handle's final path from its name, not from the object opened";
        }
        tree_.folder("www");
        tree_.write("outside/secret.txt", std::string(secret));
        tree_.write(std::string("outside/dir/") + std::string(secret) + ".txt", "x");
        port_ = free_port();
        server_ = std::make_unique<ServerProcess>(
            tree_.root(),
            R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
                std::to_string(port_) +
                R"("}], "enableDirectoryListing": true, "directoryIndex": ["index.html"],
                "cache": {"size": 0}, "log": {"level": "off"}})",
            port_);
        ASSERT_TRUE(server_->running()) << server_->err();
    }

    // Swaps the names a and b (one of them a link leading out) by atomic
    // exchange as fast as possible, while four kept-alive clients request
    // target; inside_marker is what an answer from inside holds.
    void race(const std::string& a, const std::string& b, const std::string& target,
              std::string_view inside_marker, Tally& tally) {
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
                    ADD_FAILURE() << "renameat2: " << std::strerror(errno);
                    return;
                }
            }
        });
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([&] {
                auto client = std::make_unique<Client>(port_);
                while (!stop) {
                    client->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
                    auto response = client->read_response();
                    if (!response) {
                        ++tally.failed;
                        client = std::make_unique<Client>(port_);
                        continue;
                    }
                    if (response->body.find(secret) != std::string::npos) {
                        ++tally.leaked;
                    } else if (response->status() == 200 &&
                               response->body.find(inside_marker) != std::string::npos) {
                        ++tally.inside;
                    } else {
                        ++tally.refused;
                    }
                }
            });
        }
        std::this_thread::sleep_for(swap_duration);
        stop = true;
        for (auto& client : clients) client.join();
        swapper.join();
    }

    void expect_contained(const std::string& a, const std::string& b, const std::string& target,
                          std::string_view inside_marker) {
        Tally tally;
        race(tree_.path(a), tree_.path(b), target, inside_marker, tally);
        std::printf("%s: %ld inside, %ld refused, %ld leaked, %ld failed\n", target.c_str(),
                    tally.inside.load(), tally.refused.load(), tally.leaked.load(),
                    tally.failed.load());
        EXPECT_EQ(tally.leaked, 0) << "answers from outside the base folder";
        EXPECT_EQ(tally.failed, 0);
        // Both shapes were met, or the race was never run.
        EXPECT_GT(tally.inside, 0);
        EXPECT_GT(tally.refused, 0);
        EXPECT_TRUE(server_->running()) << server_->err();
    }

    TempTree tree_;
    unsigned short port_ = 0;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(ContainmentRace, FileSwappedWithALinkLeadingOut) {
    tree_.write("www/f", "inside file");
    tree_.link("www/f.swap", "../outside/secret.txt");
    expect_contained("www/f", "www/f.swap", "/f", "inside file");
}

TEST_F(ContainmentRace, FolderSwappedWithALinkLeadingOut) {
    tree_.write("www/d/inside-entry.txt", "x");
    tree_.link("www/d.swap", "../outside/dir");
    expect_contained("www/d", "www/d.swap", "/d", "inside-entry.txt");
}

TEST_F(ContainmentRace, IndexFileSwappedWithALinkLeadingOut) {
    tree_.write("www/i/index.html", "inside index");
    tree_.link("www/i/index.html.swap", "../../outside/secret.txt");
    expect_contained("www/i/index.html", "www/i/index.html.swap", "/i", "inside index");
}

}  // namespace
}  // namespace orvane::test
