// End-to-end: password access against the real binary. The answers and log
// lines for each kind of credentials; HEAD, a listing and a built-in file
// guarded alike; a start-up that refuses a password in the clear or a
// malformed hash; --hash-password's text admitting curl -u; and a client
// guessing passwords without slowing another client's download.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <span>
#include <thread>

#include "core/password_hash.hpp"
#include "serve/builtin_resources.hpp"
#include "support/server_process.hpp"
#include "text/base64.hpp"

namespace orvane::test {
namespace {

const std::regex timestamp_pattern(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");

std::string strip_timestamps(const std::string& text) {
    return std::regex_replace(text, timestamp_pattern, "[<ts> ");
}

std::string stored(std::string_view password) {
    std::error_code error;
    std::optional<std::string> text = make_password_hash(password, error);
    EXPECT_TRUE(text) << error.message();
    return text.value_or("");
}

std::string basic_field(std::string_view user_and_password) {
    std::string value = "Authorization: Basic ";
    append_base64(value, std::span(reinterpret_cast<const std::uint8_t*>(user_and_password.data()),
                                   user_and_password.size()));
    return value + "\r\n";
}

// One request from source address from (any 127.x.y.z is loopback), read to
// the server's close; the status line, or empty when it failed.
std::string request_from(const std::string& from, unsigned short port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    std::string received;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, got);
    }
    ::close(fd);
    return received.substr(0, received.find("\r\n"));
}

const std::string challenge = R"(Basic realm="Team files", charset="UTF-8")";
const Fields refused_fields = {{"www-authenticate", challenge}, {"content-length", "12"}};

class PasswordAccessE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = std::make_unique<TempTree>();
        tree_->write("www/a.txt", "alpha");
        tree_->write("www/sub/b.txt", "beta");
        tree_->write("www/big.bin", offset_pattern(8 << 20));
        const std::string config =
            R"({"serverBindings":[{"basePath":"www","bindAddress":"127.0.0.1:)" +
            std::to_string(port_ = free_port()) +
            R"("}],"enableDirectoryListing":true,"showServerSignature":1,"answerHead":true,)"
            R"("basicAuth":{"realm":"Team files","users":{"alice":")" +
            stored("pa:ss") + R"(","jos\u00e9":")" + stored("w\xc3\xb6rt") + R"("}}})";
        server_ = std::make_unique<ServerProcess>(tree_->root(), config, port_);
    }
    static void TearDownTestSuite() {
        server_.reset();
        tree_.reset();
    }

    // The answer to one request on a fresh connection, and the log lines it made.
    static std::pair<std::string, std::string> exchange(const std::string& request,
                                                        std::size_t lines, bool head = false) {
        const std::size_t mark = server_->settled_size();
        Client client(port_);
        client.send(request);
        const std::optional<HttpResponse> response = client.read_response(head);
        const std::string log = strip_timestamps(server_->output_since(mark, lines));
        return {response ? wire(*response) : "(no answer)", log};
    }

    static inline std::unique_ptr<TempTree> tree_;
    static inline std::unique_ptr<ServerProcess> server_;
    static inline unsigned short port_ = 0;
};

// Each kind of credentials: the whole answer and the log line. Four of the
// cases are failures, fewer than would slow this client.
TEST_F(PasswordAccessE2e, AnswersEachKindOfCredentials) {
    const std::string admitted =
        answer("200 OK", {{"accept-ranges", "bytes"}, {"content-length", "5"}}, "alpha");
    const std::string refused = answer("401 Unauthorized", refused_fields, "Unauthorized");
    auto warning = [](const std::string& why) {
        return "[<ts> WARN ] Unauthorized request from 127.0.0.1: " + why + "\n";
    };
    const std::string served = "[<ts> INFO ] IP \"127.0.0.1\" requested path \"a.txt\"\n";
    struct Case {
        std::string name;
        std::string fields;
        std::string answer;
        std::string log_start;
    };
    const Case cases[] = {
        {"no field", "", refused, warning("no credentials")},
        {"another scheme", "Authorization: Bearer abc\r\n", refused,
         warning("not Basic credentials")},
        {"not base64", "Authorization: Basic a$b=\r\n", refused,
         warning("malformed Basic credentials")},
        {"unknown user", basic_field("mallory:pa:ss"), refused,
         warning("wrong user name or password for user \"mallory\"")},
        {"wrong password", basic_field("alice:pa"), refused,
         warning("wrong user name or password for user \"alice\"")},
        {"a user name with a control character, escaped", basic_field("ev\nil:x"), refused,
         warning("wrong user name or password for user \"ev\\nil\"")},
        {"right password with a colon", basic_field("alice:pa:ss"), admitted, served},
        {"a user name that is not ASCII", basic_field("jos\xc3\xa9:w\xc3\xb6rt"), admitted, served},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [wire_answer, log] = exchange(
            "GET /a.txt HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n", c.answer == admitted ? 2 : 1);
        EXPECT_EQ(wire_answer, c.answer);
        EXPECT_TRUE(log.starts_with(c.log_start)) << log;
        EXPECT_EQ(log.find("pa:ss"), std::string::npos) << log;
        EXPECT_EQ(log.find("w\xc3\xb6rt"), std::string::npos) << log;
    }
}

// HEAD, a listing and a built-in file are guarded like a file.
TEST_F(PasswordAccessE2e, GuardsHeadListingsAndBuiltInFiles) {
    const std::string credentials = basic_field("alice:pa:ss");
    struct Case {
        std::string request_line;
        bool head;
        std::string admitted_start;
    };
    const Case cases[] = {
        {"HEAD /a.txt HTTP/1.1", true, "HTTP/1.1 200 OK\r\n"},
        {"GET /sub/ HTTP/1.1", false, "HTTP/1.1 200 OK\r\n"},
        {"GET " + std::string(manual_url) + " HTTP/1.1", false, "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line);
        const auto [without, log] = exchange(c.request_line + "\r\nHost: x\r\n\r\n", 1, c.head);
        EXPECT_EQ(without,
                  answer("401 Unauthorized", refused_fields, c.head ? "" : "Unauthorized"));
        const auto [with, ignored] =
            exchange(c.request_line + "\r\nHost: x\r\n" + credentials + "\r\n", 0, c.head);
        EXPECT_TRUE(with.starts_with(c.admitted_start)) << with;
        EXPECT_EQ(with.find("www-authenticate"), std::string::npos) << with;
    }
}

// Clients guessing passwords in a loop, from many addresses so that the
// throttle leaves them their slow checks, do not hold the event loops:
// another client's 8 MiB download takes about the time it takes alone.
TEST_F(PasswordAccessE2e, GuessingDoesNotSlowAnotherClientsDownload) {
    const std::string credentials = basic_field("alice:pa:ss");
    auto download = [&] {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<HttpResponse> response = get(port_, "/big.bin", credentials);
        EXPECT_TRUE(response && response->body.size() == (8u << 20));
        return std::chrono::steady_clock::now() - start;
    };
    download();  // remembered from here on
    const auto alone = download();
    std::atomic<bool> guessing = true;
    std::atomic<int> refused = 0;
    std::vector<std::thread> guessers;
    for (int g = 0; g < 4; ++g) {
        guessers.emplace_back([&, g] {
            for (int i = 0; guessing; ++i) {
                const std::string from =
                    "127.0." + std::to_string(g + 1) + "." + std::to_string(i % 250 + 1);
                const std::string status =
                    request_from(from, port_,
                                 "GET /a.txt HTTP/1.1\r\nConnection: close\r\n" +
                                     basic_field("alice:guess" + std::to_string(i)) + "\r\n");
                if (status == "HTTP/1.1 401 Unauthorized") ++refused;
            }
        });
    }
    // The download starts once guessing is under way (four slow checks
    // done), however slow the checks are on this machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (refused.load() < 4 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int refused_before = refused.load();
    const auto beside = download();
    guessing = false;
    for (auto& guesser : guessers) guesser.join();
    using std::chrono::milliseconds;
    std::printf(
        "8 MiB download alone %lld ms, beside four guessing clients %lld ms (%d guesses "
        "refused)\n",
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(alone).count()),
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(beside).count()),
        refused.load());
    EXPECT_GE(refused_before, 4);
    // Each guesser had a guess under way during the download.
    EXPECT_GT(refused.load(), refused_before);
    EXPECT_LT(beside, alone * 4 + milliseconds(1000));
}

// A password in the clear and a malformed hash stop the server at start-up
// with the user's name, never the text.
TEST(PasswordAccessStartup, RefusesPasswordsInTheClearAndMalformedHashes) {
    TempTree tree;
    tree.folder("www");
    struct Case {
        std::string stored;
        std::string message;
    };
    const Case cases[] = {
        {"Secret-Text-1", "basicAuth user \\\"alice\\\": the password is not stored as a hash"},
        {"pbkdf2-sha256$100000$Secret-Text-1$AAAA",
         "basicAuth user \\\"alice\\\": malformed password hash: the salt is not 8 to 64 bytes of "
         "base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::ofstream(tree.path("config.json"))
            << R"({"serverBindings":[{"basePath":"www"}],"basicAuth":{"users":{"alice":")" +
                   c.stored + R"("}}})";
        const ExitResult run = run_to_exit({"config.json"}, tree.root());
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Secret-Text-1"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Secret-Text-1"), std::string::npos) << run.out;
    }
}

// The text --hash-password prints for a line of standard input is a hash of
// that line without its line feed; a server storing it admits curl -u.
TEST(PasswordAccessCommand, HashPasswordTextAdmitsCurl) {
    if (server_is_windows()) GTEST_SKIP() << "standard input is piped through the POSIX shell";
    TempTree tree;
    tree.write("www/a.txt", "alpha");
    tree.write("password", "pa:ss w\xc3\xb6rt\n");
    const ExitResult made =
        run_to_exit({"-c", "'" + server_program() + "' --hash-password < password"}, tree.root(),
                    std::chrono::seconds(20), "/bin/sh");
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(made.out.ends_with("\n")) << made.out;
    const std::string text = made.out.substr(0, made.out.size() - 1);
    const StoredPassword read = read_stored_password(text);
    ASSERT_EQ(read.kind, StoredPasswordKind::Hash) << text;
    EXPECT_EQ(read.hash.iterations, default_password_iterations);
    EXPECT_TRUE(verify_password("pa:ss w\xc3\xb6rt", read.hash));
    EXPECT_FALSE(verify_password("pa:ss w\xc3\xb6rt\n", read.hash));

    const ExitResult empty =
        run_to_exit({"-c", "'" + server_program() + "' --hash-password < /dev/null"}, tree.root(),
                    std::chrono::seconds(20), "/bin/sh");
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(empty.out.empty()) << empty.out;

    if (::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "curl is not installed (scripts/setup.sh --tests)";
    const unsigned short port = free_port();
    ServerProcess server(tree.root(),
                         R"({"serverBindings":[{"basePath":"www","bindAddress":"127.0.0.1:)" +
                             std::to_string(port) + R"("}],"basicAuth":{"users":{"alice":")" +
                             text + R"("}}})",
                         port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.txt";
    const ExitResult right = run_to_exit({"-sS", "-u", "alice:pa:ss w\xc3\xb6rt", url}, tree.root(),
                                         std::chrono::seconds(20), "/usr/bin/curl");
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(right.out, "alpha");
    const ExitResult wrong =
        run_to_exit({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-u", "alice:pa:ss", url},
                    tree.root(), std::chrono::seconds(20), "/usr/bin/curl");
    EXPECT_EQ(wrong.out, "401");
}

}  // namespace
}  // namespace orvane::test
