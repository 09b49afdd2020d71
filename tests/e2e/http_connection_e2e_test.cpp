// End-to-end: the HTTP/1.1 connection behaviour of the real binary over raw sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/read_buffer.hpp"
#include "support/server_process.hpp"

namespace orvane::test {
namespace {

// Runs the real server binary against a temporary file tree and checks, over raw sockets, what it
// answers, when it keeps or closes a connection and what it logs. The fixture starts one server
// per suite, so the fixture tests share its port, files and growing log; after each of them the
// server must still be running. A test typically sends hand-written bytes, reads responses in
// order and then checks the close or the log. The head budget test starts a server of its own,
// because it deliberately uses up memory that is shared between connections.
class HttpConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = new TempTree();
        tree_->write("www/a.txt", "hello");
        // 16 << 20 is 16777216 bytes, the total that the content-range and content-length checks
        // spell out. The size also keeps a transfer going long enough to be interrupted.
        tree_->write("www/big.bin", offset_pattern(16 << 20));
        tree_->write("www/r.bin", offset_pattern(100000));
        // The port must be known before the configuration text is built, because it is spliced
        // into bindAddress and also handed to ServerProcess.
        port_ = free_port();
        std::string config =
            R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
            std::to_string(port_) + R"("}], "log": {"level": "warn"}})";
        // The files are written before the server starts, and the log level must let warnings
        // through: several tests pass only once a connection failure shows up in the output.
        server_ = new ServerProcess(tree_->root(), config, port_);
    }
    static void TearDownTestSuite() {
        // The server goes first because it serves files from the tree's root; the tree has to
        // outlive it.
        delete server_;
        delete tree_;
    }
    // Checked after each test, so a server that died is reported against the test that was running
    // and not against a later one.
    void TearDown() override { ASSERT_TRUE(server_->running()) << server_->err(); }

    // Waits until the server's output past offset holds text.
    static bool logged_since(std::size_t offset, std::string_view text) {
        // A steady clock keeps the five-second limit independent of changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The search starts at offset, so an identical message logged by an earlier test or loop
        // round does not count. The text is looked for before the deadline is tested, so output
        // that is already there succeeds at once.
        while (server_->out().find(text, offset) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Plain pointers rather than objects, so that creation and destruction happen in the suite
    // hooks and in their order, not during static initialisation and exit.
    static inline TempTree* tree_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
    static inline unsigned short port_ = 0;
};

// The same client is used for all three rounds, so the second and third responses arrive only if
// the server kept the connection open without being asked to.
TEST_F(HttpConnection, KeepAliveServesSeveralRequestsWithoutConnectionField) {
    Client client(port_);
    for (int i = 0; i < 3; ++i) {
        client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(response->body, "hello");
        EXPECT_FALSE(response->header("connection"));
        // An ASSERT, because the indexed accesses below would run past the end if a field were
        // missing. The exact count also catches any extra field.
        ASSERT_EQ(response->headers.size(), 3u);
        EXPECT_EQ(response->headers[0].first, "accept-ranges");
        EXPECT_EQ(response->headers[1],
                  (std::pair<std::string, std::string>("content-length", "5")));
        EXPECT_EQ(response->headers[2].first, "date");
        // The HTTP date has a fixed width: "Www, DD Mon YYYY HH:MM:SS GMT" is 5 + 12 + 8 + 4 = 29
        // characters, counting the separating spaces.
        EXPECT_EQ(response->headers[2].second.size(), 29u);
        EXPECT_TRUE(response->headers[2].second.ends_with(" GMT"));
    }
    EXPECT_FALSE(client.closed_by_server(std::chrono::milliseconds(100)));
}

TEST_F(HttpConnection, ConnectionFieldRulesForHttp10And11) {
    struct Case {
        std::string request;
        std::string status_line;
        std::optional<std::string> connection;
        bool closes;
    };
    // HTTP/1.1 stays open by default and HTTP/1.0 closes by default. The first rows expect a
    // connection field in the response when the outcome departs from that default: "close" for
    // 1.1, "keep-alive" for 1.0, and nothing for a plain 1.0 request. The option is matched
    // without regard to case and also inside a list, as in "foo, Close".
    const Case cases[] = {
        {"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "close", true},
        {"GET /a.txt HTTP/1.1\r\nConnection: foo, Close\r\n\r\n", "HTTP/1.1 200 OK", "close", true},
        {"GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", std::nullopt, true},
        {"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive",
         false},
        {"GET /missing HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0 404 Not Found",
         "keep-alive", false},
        // The server closes for reasons of its own and says so: a body it
        // will not wait for, and framing by Transfer-Encoding in HTTP/1.0.
        {"GET /a.txt HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 200 OK", "close", true},
        {"GET /a.txt HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 200 OK", std::nullopt,
         false},
        {"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.0 200 OK", "close", true},
        {"GET /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.0 200 OK",
         "close", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(port_);
        client.send(c.request);
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, c.status_line);
        EXPECT_EQ(response->header("connection"), c.connection);
        // A close that is expected gets up to three seconds to happen. Staying open can only be
        // shown by waiting, so those rows use a short 200 ms window to keep the test quick.
        EXPECT_EQ(client.closed_by_server(std::chrono::milliseconds(c.closes ? 3000 : 200)),
                  c.closes);
    }
}

// All four requests go out in one send, so the server has to find each head's end itself and keep
// the bytes that follow it for the next request.
TEST_F(HttpConnection, PipelinedRequestsAreAnsweredInOrder) {
    Client client(port_);
    client.send(
        "GET /a.txt HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\nHEAD /a.txt HTTP/1.1\r\n\r\n"
        "GET /a.txt HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n");
    auto first = client.read_response();
    auto second = client.read_response();
    // The argument tells the reader that this answers a HEAD request. The response announces nine
    // bytes, the length of "Not Found", but sends none; reading a body here would swallow the
    // start of the fourth response.
    auto third = client.read_response(true);
    auto fourth = client.read_response();
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(first->body, "hello");
    EXPECT_EQ(second->status(), 404);
    EXPECT_EQ(second->body, "Not Found");
    EXPECT_EQ(third->status(), 404);
    EXPECT_EQ(third->header("content-length"), "9");
    EXPECT_EQ(fourth->status(), 206);
    // Range positions count from zero and include both ends, so bytes 1-2 of "hello" are "el".
    EXPECT_EQ(fourth->body, "el");
    // HEAD sent no body: nothing is left over after the fourth response.
    EXPECT_EQ(client.read_to_close(std::chrono::milliseconds(200)), "");
}

TEST_F(HttpConnection, RequestBodiesAreDiscardedWithoutLosingTheNextRequest) {
    Client client(port_);
    // The first body is exactly the 15 characters "GET /a.txt HTTP", directly followed by a real
    // request. Skipping too few or too many bytes would garble that request line, and the later
    // responses would not match. The second request does the same check for a chunked body.
    client.send(
        "POST /a.txt HTTP/1.1\r\nContent-Length: 15\r\n\r\nGET /a.txt HTTP"
        "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /a.txt HTTP/1.1\r\n\r\n");
    auto post = client.read_response();
    auto chunked = client.read_response();
    auto last = client.read_response();
    ASSERT_TRUE(post && chunked && last);
    EXPECT_EQ(post->status(), 404);  // its body, which looks like a request line, was skipped
    EXPECT_EQ(chunked->body, "hello");
    EXPECT_EQ(last->body, "hello");
    EXPECT_EQ(client.read_to_close(std::chrono::milliseconds(200)), "");
}

TEST_F(HttpConnection, HeadArrivingInPiecesAndOutgrowingTheFirstBufferIsReadWhole) {
    // The request line and the Range field come in early pieces; a large
    // field then makes the read buffer grow before the head is complete.
    Client client(port_);
    // The Range field arrives complete in the first piece, long before the 20000-byte field. The
    // 206 answer for bytes 8-15 shows that it is still read correctly after the buffer has grown.
    const std::string pieces[] = {"GET /big.bin HTTP/1.1\r\nRange: bytes=8-15\r\n", "X-A: a\r\n",
                                  "X-Pad: " + std::string(20000, 'p') + "\r\n", "\r\n"};
    for (const std::string& piece : pieces) {
        client.send(piece);
        // The pause makes it likely that the server reads each piece separately instead of finding
        // them merged.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(response->header("content-range"), "bytes 8-15/16777216");
    // The pattern depends only on the offset, so the first 16 bytes with 8 dropped equal bytes 8
    // to 15 of the large file.
    EXPECT_EQ(response->body, offset_pattern(16).substr(8));
}

TEST_F(HttpConnection, FoldedRangeIsReadFromTheRequestItself) {
    struct Case {
        std::string name;
        std::string fields;
        int status;
        std::optional<std::string> content_range;
    };
    const Case cases[] = {
        // Folded lines are joined with a space: "bytes=0- 0" is unreadable,
        // so the whole file; never the value of another field.
        {"unreadable", "Range: bytes=0-\r\n 0\r\nX: bytes=5-99\r\n z\r\n", 200, std::nullopt},
        {"folded onto an empty line", "Range: bytes=5-9\r\n \r\nX: bytes=1-99\r\n z\r\n", 206,
         "bytes 5-9/100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        // Each entry in fields ends its own last line, so the "\r\n" added here is the blank line
        // that ends the head. The second request behind it shows that folded lines do not shift
        // where the head is taken to end.
        client.send("GET /r.bin HTTP/1.1\r\n" + c.fields + "\r\nGET /a.txt HTTP/1.1\r\n\r\n");
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), c.status);
        EXPECT_EQ(response->header("content-range"), c.content_range);
        // For the 206 row, ten pattern bytes without the first five leave bytes 5 to 9.
        const std::string expected =
            c.status == 200 ? offset_pattern(100000) : offset_pattern(10).substr(5);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, up to
        // 100000 bytes each.
        EXPECT_TRUE(response->body == expected);
        auto next = client.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "hello");
    }
}

TEST_F(HttpConnection, ChunkedBodyArrivingByteByByteIsSkipped) {
    // The shortest chunked body, and one with a data chunk and a trailer field, so every kind of
    // line in the format is cut at each position.
    const std::string bodies[] = {"0\r\n\r\n", "3\r\nabc\r\n0\r\nX: t\r\n\r\n"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        Client client(port_);
        client.send("GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The answer is read before any body byte is sent: the server must reply from the head
        // alone and skip the body afterwards.
        auto first = client.read_response();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "hello");
        for (char byte : body) {
            // One byte per send with a pause, so the skipping has to carry its state across reads,
            // even between a CR and its LF.
            client.send(std::string_view(&byte, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        client.send("GET /a.txt HTTP/1.1\r\n\r\n");
        auto second = client.read_response();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "hello");
    }
}

TEST_F(HttpConnection, BodySentInPiecesAfterTheHeadIsSkipped) {
    Client client(port_);
    // Two of the six body bytes travel with the head and the other four come later, with the next
    // request attached. The server has to remember that 6 - 2 = 4 bytes are still owed; a wrong
    // count would cut into "GET" or leave body letters in front of it.
    client.send("GET /a.txt HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
    auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "hello");
    client.send("cdefGET /a.txt HTTP/1.1\r\n\r\n");
    auto second = client.read_response();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hello");
}

TEST_F(HttpConnection, MalformedHeadsGetAnAutomaticAnswerAndTheConnectionCloses) {
    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
        std::string logged;
    };
    std::string many_fields = "GET /a.txt HTTP/1.1\r\n";
    // Counting from 0 to 100 gives 101 fields, one over the limit, while the loop below stops at
    // exactly 100. Neither string holds the blank line that ends a head; it is added where the
    // string is used.
    for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
    std::string exactly_100 = "GET /a.txt HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) exactly_100 += "X-F" + std::to_string(i) + ": v\r\n";
    // The long target is a slash plus 65534 letters, so 65535 characters, one more than the
    // longest that is accepted.
    const Case cases[] = {
        {"version 1.2", "GET /a.txt HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "invalid HTTP version parsed"},
        {"version 2", "GET /a.txt HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "invalid HTTP version parsed"},
        {"bad field", "GET /a.txt HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "invalid HTTP header parsed"},
        {"bad method", "G(T /a.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "invalid HTTP method parsed"},
        {"long target", "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long", "URI too long"},
        {"101 fields", many_fields + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
         "message head is too large"},
        {"huge head", "GET /a.txt HTTP/1.1\r\nX-Big: " + std::string(420000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", "message head is too large"},
        // Without chunked last, the body's end is unknown: the next request
        // (or what looks like one) is never answered.
        {"final coding not chunked",
         "POST /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /a.txt "
         "HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "invalid HTTP header parsed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        client.send(c.request);
        auto response = client.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status_line, c.status_line);
        // Exactly two fields: the automatic answer carries no connection field, although the
        // server closes right after it.
        ASSERT_EQ(response->headers.size(), 2u);
        EXPECT_EQ(response->headers[0],
                  (std::pair<std::string, std::string>("content-length", "0")));
        EXPECT_EQ(response->headers[1].first, "date");
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_TRUE(
            server_->wait_for_output("Failed to serve connection from \"127.0.0.1\": " + c.logged))
            << server_->out();
    }
    // The largest allowed target and exactly 100 fields are still served.
    std::string longest_target(65534, 'a');
    // Replacing the first letter instead of adding a slash keeps the length at 65534. The 404
    // below means that the target was accepted and looked up, since no such file exists.
    longest_target.front() = '/';
    auto longest = get(port_, longest_target);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->status(), 404);
    Client client(port_);
    client.send(exactly_100 + "\r\n");
    auto fields = client.read_response();
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->status(), 200);
}

TEST_F(HttpConnection, Http2PrefaceGetsNoBytesHoweverItIsSplit) {
    // The length is given explicitly: 14 characters up to the version, 4 for the line ends, 2 for
    // "SM" and 4 more line-end characters make 24.
    const std::string_view preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
    // The cuts fall after the whole preface, just before the first CR, after the single letter P,
    // and between CR and LF. With 24 the second part is empty.
    for (std::size_t split : {24, 14, 1, 15}) {
        SCOPED_TRACE(split);
        // Each round logs the same message, so the output length is noted first and only text past
        // it is accepted.
        std::string before = server_->out();
        Client client(port_);
        client.send(preface.substr(0, split));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.send(preface.substr(split));
        EXPECT_EQ(client.read_to_close(), "");
        EXPECT_TRUE(
            logged_since(before.size(), "invalid HTTP version parsed (found HTTP2 preface)"));
    }
}

TEST_F(HttpConnection, ClientClosingMidRequestIsLoggedOnceAndBetweenRequestsNotAtAll) {
    std::string before = server_->out();
    {
        // The head lacks its blank line when the client goes out of scope, so the connection ends
        // in the middle of a request.
        Client client(port_);
        client.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n");
    }
    EXPECT_TRUE(server_->wait_for_output("connection closed before message completed"));
    {
        Client client(port_);
        // Here the client leaves after a complete exchange, which must not be logged as a failure.
        client.send("GET /a.txt HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(client.read_response());
    }
    // Nothing signals that a message will not come, so the server gets 200 ms in which an unwanted
    // one could still appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string after = server_->out().substr(before.size());
    // The first and the last match share a position only if there is at most one match.
    EXPECT_EQ(after.find("Failed to serve"), after.rfind("Failed to serve")) << after;
}

TEST_F(HttpConnection, LargeFileArrivesWholeAndAClientLeavingMidBodyEndsOnlyItsConnection) {
    std::string expected = offset_pattern(16 << 20);
    auto whole = get(port_, "/big.bin");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->header("content-length"), std::to_string(expected.size()));
    // A plain comparison, so that a mismatch does not print two strings of 16 MiB.
    EXPECT_TRUE(whole->body == expected);
    if (server_is_windows()) {
        // Wine leaves a pending TransmitFile waiting now and then when the
        // peer resets (2 of 12 resets in a probe were never completed), so
        // the warning cannot be waited for there.
        GTEST_SKIP() << "a reset does not always complete a pending TransmitFile under Wine";
    }
    {
        Client client(port_, 4096);
        client.send("GET /big.bin HTTP/1.1\r\n\r\n");
        // Read a little, then reset the connection while the body is being sent.
        client.read_to_close(std::chrono::milliseconds(50));
        // Lingering switched on with a time of zero makes closing the socket send a reset instead
        // of an orderly end. It has to be set before the client goes out of scope, as the close
        // happens there.
        linger reset{1, 0};
        setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_TRUE(server_->wait_for_output("error writing a body to connection")) << server_->out();
    // A fresh connection shows that the failed write ended only the connection it belonged to.
    auto after = get(port_, "/a.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "hello");
}

TEST_F(HttpConnection, FileShrinkingWhileSentEndsThatConnectionOnly) {
    const std::size_t size = 16 << 20;
    // The file is separate from big.bin because it gets truncated, and the other tests need
    // big.bin intact.
    tree_->write("www/shrinking.bin", offset_pattern(size));
    Client client(port_, 4096);
    client.send("GET /shrinking.bin HTTP/1.1\r\n\r\n");
    std::string received;
    // Reads in slices of 50 ms, at most 100 of them or about five seconds, until the head is
    // complete. Body bytes that come along are kept, since they count towards the total checked
    // later.
    for (int i = 0; i < 100 && received.find("\r\n\r\n") == std::string::npos; ++i) {
        received += client.read_to_close(std::chrono::milliseconds(50));
    }
    // The full length must have been announced before the file is cut. Truncating earlier could
    // make the server announce the smaller size, and nothing would go wrong while sending.
    ASSERT_NE(received.find("content-length: 16777216"), std::string::npos);
    ASSERT_EQ(::truncate(tree_->path("www/shrinking.bin").c_str(), 1 << 20), 0);
    received += client.read_to_close(std::chrono::seconds(10));
    // The announced length is never reached: the connection ends early.
    std::size_t body_start = received.find("\r\n\r\n") + 4;
    EXPECT_LT(received.size() - body_start, size);
    // The first 4096 bytes lie well inside the 1 MiB that remains, so they must be correct even
    // though the body ends early.
    EXPECT_EQ(received.substr(body_start, 4096), offset_pattern(4096));
    EXPECT_TRUE(server_->wait_for_output("user body write aborted"));
    auto after = get(port_, "/a.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "hello");
}

TEST(HttpHeadBudget, HeadsPastTheSharedBudgetGet431WhileOtherRequestsAreServed) {
    TempTree tree;
    tree.write("www/a.txt", "hello");
    const unsigned short port = free_port();
    ServerProcess server(tree.root(),
                         R"({"serverBindings": [{"basePath": "www", "bindAddress": "127.0.0.1:)" +
                             std::to_string(port) + R"("}], "log": {"level": "warn"}})",
                         port);
    // Every one of these unfinished heads needs the largest buffer; the
    // budget holds only `fit` of them at once.
    const std::size_t fit = request_head_budget / (max_read_buffer - initial_read_buffer);
    const std::size_t count = fit + 9;
    const std::string unfinished =
        "GET /a.txt HTTP/1.1\r\nX-Pad: " + std::string(300000, 'p') + "\r\n";
    // The clients are held here so that all connections stay open together; one that was destroyed
    // early could give its share of the budget back.
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(unfinished);
    }
    const std::string_view refusal =
        "message head is too large: the memory budget for request heads is spent";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop gives up quietly after 20 seconds; the assertion behind it then fails and prints
    // the server's output.
    while (occurrences(server.out(), refusal) < count - fit &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(occurrences(server.out(), refusal), count - fit) << server.out();

    // A request that needs no more than its first buffer is served meanwhile.
    auto small = get(port, "/a.txt");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "hello");

    std::size_t served = 0, refused = 0;
    for (auto& client : clients) {
        // The blank line completes the heads that got a buffer. Refused clients have their 431
        // coming regardless of it.
        client->send("\r\n");
        auto response = client->read_response();
        ASSERT_TRUE(response);
        if (response->status() == 200) {
            ++served;
            EXPECT_EQ(response->body, "hello");
        } else {
            ++refused;
            EXPECT_EQ(response->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
            EXPECT_EQ(response->headers.size(), 2u);
            EXPECT_TRUE(client->closed_by_server());
        }
    }
    EXPECT_GE(served, 1u);
    // The number served may be lower than fit but never higher, and the sum below makes sure that
    // every client got one of the two answers.
    EXPECT_LE(served, fit);
    EXPECT_EQ(served + refused, count);

    // Once those connections are gone the budget is whole again.
    clients.clear();
    std::optional<HttpResponse> large;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The server may take a moment to notice that the connections are gone, so a 431 is retried
    // for up to five seconds, each time on a new connection because a refusal closes the old one.
    // A missing response ends the loop at once and fails the assertion below.
    do {
        Client client(port);
        client.send(unfinished + "\r\n");
        large = client.read_response();
    } while (large && large->status() != 200 && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->body, "hello");
    EXPECT_TRUE(server.running()) << server.err();
}

}  // namespace
}  // namespace orvane::test
