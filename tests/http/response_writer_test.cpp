/*
 * Checks how a Response becomes bytes on the wire. The head tests pass a built Response and a
 * HeadContext to write_head and compare the whole text, so field order, letter case and line ends
 * all count. The ResponseWriter test sends over a loopback connection: send_to_client runs
 * send_and_close on a second thread while its own thread reads as the client, and Sent brings back
 * what both sides saw. The expected heads of that test come from write_head too, so it relies on
 * the head tests for their exact form.
 */
#include "http/response_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <thread>

#include "support/server_process.hpp"

namespace orvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Handed to the writer through the HeadContext instead of being read from a clock, so the expected
// heads can be fixed text.
constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

// Callers pass literals, which outlive the response, so the view given as the body stays valid
// while it is sent.
Response memory_response(std::uint16_t status, std::string_view body) {
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

// Takes over the file. Offset and count are not compared with the file's real size here, which
// lets the cases below ask for more than a file holds. The head tests pass an empty FileSource,
// since the length in the head comes from count.
Response file_response(std::uint16_t status, FileSource file, std::uint64_t offset,
                       std::uint64_t count) {
    Response response;
    response.status = status;
    response.body = FileBody{std::move(file), offset, count};
    return response;
}

TEST(ResponseHead, FieldsInOrderWithTheWritersOwn) {
    struct Case {
        const char* what;
        std::function<Response()> response;
        // In order: the version as 11 or 10, the value of the connection field (empty for no such
        // field), the date, and an optional true for an answer to HEAD.
        HeadContext context;
        std::string_view expected;
    };
    const Case cases[] = {
        {"an in-memory body", [] { return memory_response(200, "hello"); },
         HeadContext{11, {}, date},
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"HTTP/1.0, fields in lower case, content-length after the connection field",
         [] {
             Response response = memory_response(404, "Not Found");
             response.add_header("Content-Type", "text/html");
             return response;
         },
         HeadContext{10, "keep-alive", date},
         "HTTP/1.0 404 Not Found\r\ncontent-type: text/html\r\nconnection: keep-alive\r\n"
         "content-length: 9\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"a file body: the body's length, in place of the field",
         [] {
             Response response = file_response(200, {}, 5, 70000);
             response.add_header("Accept-Ranges", "bytes");
             // Only the position of this field survives: the value 1 gives way to the body's
             // count, 70000. The offset 5 has no part in it.
             response.add_header("Content-Length", "1");
             response.add_header("Content-Type", "application/octet-stream");
             return response;
         },
         HeadContext{11, {}, date},
         "HTTP/1.1 200 OK\r\naccept-ranges: bytes\r\ncontent-length: 70000\r\n"
         "content-type: application/octet-stream\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"a 206 with every field, closing",
         [] {
             // Offset 5 and count 5 agree with the Content-Range below: the last byte is 5 + 5 - 1
             // = 9.
             Response response = file_response(206, {}, 5, 5);
             response.add_header("Accept-Ranges", "bytes");
             response.add_header("Content-Range", "bytes 5-9/100");
             response.add_header("Content-Length", "5");
             response.add_header("Content-Type", "text/plain");
             response.add_header("Last-Modified", "Sat, 05 Nov 1994 08:49:37 GMT");
             response.add_header("ETag", "\"64-2a\"");
             return response;
         },
         HeadContext{11, "close", date},
         "HTTP/1.1 206 Partial Content\r\naccept-ranges: bytes\r\ncontent-range: bytes "
         "5-9/100\r\ncontent-length: 5\r\ncontent-type: text/plain\r\nlast-modified: Sat, 05 "
         "Nov 1994 08:49:37 GMT\r\netag: \"64-2a\"\r\nconnection: close\r\ndate: Sun, 06 Nov "
         "1994 08:49:37 GMT\r\n\r\n"},
        {"the field last, in any case: before the connection field",
         [] {
             Response response = memory_response(200, "abc");
             response.add_header("X-A", "1");
             response.add_header("content-LENGTH", "");
             return response;
         },
         HeadContext{11, "close", date},
         "HTTP/1.1 200 OK\r\nx-a: 1\r\ncontent-length: 3\r\nconnection: close\r\n"
         "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"a 304 has no content-length, even with the field",
         [] {
             Response response = memory_response(304, "");
             // The field is dropped here, not given a new value, while the ETag added after it
             // still goes out.
             response.add_header("Content-Length", "0");
             response.add_header("ETag", "\"x\"");
             return response;
         },
         HeadContext{11, {}, date},
         "HTTP/1.1 304 Not Modified\r\netag: \"x\"\r\ndate: Sun, 06 Nov 1994 08:49:37 "
         "GMT\r\n\r\n"},
        {"lasting fields after the answer's own, before the writer's",
         [] {
             Response response = file_response(200, {}, 0, 3);
             response.add_header("Content-Length", "");
             response.add_header("ETag", "\"e\"");
             response.add_lasting_field("Content-Encoding", "br");
             response.add_lasting_field("Cache-Control", "max-age=60, immutable");
             return response;
         },
         HeadContext{11, "keep-alive", date},
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\netag: \"e\"\r\ncontent-encoding: br\r\n"
         "cache-control: max-age=60, immutable\r\nconnection: keep-alive\r\n"
         "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {"HEAD: the head GET would get", [] { return memory_response(200, "hello"); },
         HeadContext{11, {}, date, true},
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with text in it to show that write_head replaces the string's contents; appending
        // would leave these words before the status line.
        std::string head = "left over";
        write_head(head, c.response(), c.context);
        EXPECT_EQ(head, c.expected);
    }
}

// automatic_answer supplies both the response and its head context, and both go to write_head
// unchanged. Of these four statuses only 408 announces that the connection closes.
TEST(ResponseHead, AutomaticAnswersKeepTheirFields) {
    struct Case {
        unsigned status;
        std::string_view expected;
    };
    const Case cases[] = {
        {400,
         "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 "
         "GMT\r\n\r\n"},
        {408,
         "HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\ndate: Sun, "
         "06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {414,
         "HTTP/1.1 414 URI Too Long\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 "
         "GMT\r\n\r\n"},
        {431,
         "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\ndate: Sun, 06 Nov "
         "1994 08:49:37 GMT\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const AutomaticAnswer answer = automatic_answer(c.status, date);
        std::string head;
        write_head(head, answer.response, answer.head);
        EXPECT_EQ(head, c.expected);
    }
}

// What a ResponseWriter sent to a loopback client, and how it ended.
struct Sent {
    std::string bytes;
    std::string failure;
    // The writer's own count of body bytes, without the head.
    std::uint64_t body_sent = 0;
};

// The parameters are references kept across the suspension, so the caller must keep all four
// objects alive until the coroutine ends; send_to_client does so by joining the loop's thread
// before it returns.
platform::Task<void> send_and_close(platform::Socket& socket, const Response& response,
                                    const HeadContext& context, Sent& out) {
    ResponseWriter writer(socket, nullptr);
    const Failure failure = co_await writer.send(response, context);
    out.failure = failure.text;
    out.body_sent = writer.body_sent();
    // Reached after a reported failure as well: the client reads until the connection closes and
    // would otherwise wait for its time limit.
    socket.close();
}

Sent send_to_client(const Response& response, const HeadContext& context) {
    asio::io_context io(1);
    // Port 0 lets the system pick a free port, which the client then takes from the listener.
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A small receive buffer: a large body fills the socket and is sent in pieces.
    test::Client client(listener.local_endpoint().port(), 16384);
    platform::Socket socket(io);
    // A blocking accept on the only thread so far: it relies on the client having connected during
    // its construction, with the connection waiting in the listener's queue.
    listener.accept(socket);
    // With this set, a send into a full socket buffer reports that it would block instead of
    // holding up the loop's thread.
    socket.non_blocking(true);
    Sent sent;
    asio::co_spawn(io, send_and_close(socket, response, context, sent), asio::detached);
    // Started after co_spawn, so run() finds work and returns once the coroutine has finished. The
    // sending needs its own thread because a large body cannot leave unless this one reads
    // meanwhile.
    std::thread loop([&] { io.run(); });
    sent.bytes = client.read_to_close(std::chrono::seconds(10));
    // The coroutine fills in failure and body_sent on the other thread, so they may be read only
    // after the join.
    loop.join();
    return sent;
}

TEST(ResponseWriter, EachBodyLeavesWholeAfterItsHead) {
    test::TempTree tree;
    // Every file below holds a prefix of this pattern, so the body expected for an offset and a
    // count is pattern.substr(offset, count).
    const std::string pattern = test::offset_pattern(200000);
    tree.write("small.bin", pattern.substr(0, 12));
    tree.write("large.bin", pattern);
    tree.write("short.bin", pattern.substr(0, 10));
    tree.write("short_large.bin", pattern.substr(0, 17000));
    auto open = [&](std::string_view name) -> FileSource {
        auto opened = platform::open_for_reading(tree.path(name));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a lambda that returns one.
        EXPECT_FALSE(opened.error) << name;
        return std::move(opened.value);
    };
    auto held = [&](std::string contents) -> FileSource {
        // The file's own bytes differ: only the held copy may be sent.
        auto file = std::make_shared<SharedFile>();
        file->file = std::move(open("large.bin").owned);
        file->contents = std::move(contents);
        return std::shared_ptr<const SharedFile>(std::move(file));
    };
    // As the cache keeps a large file: with a mapping of mapped_length bytes
    // (more than the file holds, as after the file shrank). The open file is
    // another one, so only the mapped bytes may be sent.
    auto mapped = [&](std::string_view name, std::uint64_t mapped_length) -> FileSource {
        auto file = std::make_shared<SharedFile>();
        // The file opened here is a temporary that ends with this statement, so the mapping has to
        // last without it.
        file->mapping = platform::map_for_sending(open(name).owned.get(), mapped_length);
        EXPECT_EQ(file->mapping.size(), mapped_length) << name;
        file->file = std::move(open("small.bin").owned);
        return std::shared_ptr<const SharedFile>(std::move(file));
    };
    const HeadContext context{11, {}, date};
    const HeadContext head_only{11, {}, date, true};
    auto head_for = [&](const Response& response, const HeadContext& with) {
        std::string head;
        write_head(head, response, with);
        return head;
    };

    struct Case {
        const char* what;
        // Called when its case runs, so each case opens its own file and hands it to its own
        // response.
        std::function<Response()> response;
        HeadContext context;
        std::string body;  // expected after the head
        std::string_view failure;
        std::uint64_t body_sent;
    };
    // The shrunk files differ in their counts. The small one delivers its 10 bytes of the 20
    // promised, yet body_sent is expected to stay 0; the large one delivers 17000 of 40000 and
    // counts them all.
    const Case cases[] = {
        {"in memory", [] { return memory_response(200, "hello"); }, context, "hello", {}, 5},
        {"HEAD", [] { return memory_response(200, "hello"); }, head_only, "", {}, 0},
        {"a small file, read with the head",
         [&] { return file_response(200, open("small.bin"), 2, 8); },
         context,
         pattern.substr(2, 8),
         {},
         8},
        {"a small file the open-file cache holds",
         [&] { return file_response(200, held("0123456789"), 3, 4); },
         context,
         "3456",
         {},
         4},
        {"a part of a large file, from the cache's mapping",
         [&] { return file_response(206, mapped("large.bin", 200000), 150001, 1024); },
         context,
         pattern.substr(150001, 1024),
         {},
         1024},
        {"a large file, zero-copy",
         [&] { return file_response(200, open("large.bin"), 100, 150000); },
         context,
         pattern.substr(100, 150000),
         {},
         150000},
        {"HEAD of a large file",
         [&] { return file_response(200, open("large.bin"), 0, 200000); },
         head_only,
         "",
         {},
         0},
        {"a small file that shrank", [&] { return file_response(200, open("short.bin"), 0, 20); },
         context, pattern.substr(0, 10), failure_text::file_shrank, 0},
        {"a large file that shrank",
         [&] { return file_response(200, open("short_large.bin"), 0, 40000); }, context,
         pattern.substr(0, 17000), failure_text::file_shrank, 17000},
        {"a 304", [] { return memory_response(304, ""); }, context, "", {}, 0},
    };
    // A file that shrank under its mapping: the send cannot copy the part,
    // which is reported, and the process goes on (a read of those pages
    // would have stopped it). At most the head has left.
    {
        SCOPED_TRACE("a mapped file that shrank");
        // The part starts at 100000, far beyond the 17000 bytes and the rest of their last page.
        // Just past the end it would still read as zeros, and no failure would show.
        const Response response =
            file_response(206, mapped("short_large.bin", 200000), 100000, 1024);
        const Sent sent = send_to_client(response, context);
        const std::string head = head_for(response, context);
        // The comparison runs this way round so that nothing, a part of the head or all of it
        // passes, but a single byte after the head does not.
        EXPECT_TRUE(head.starts_with(sent.bytes)) << sent.bytes.substr(0, 200);
        EXPECT_EQ(sent.failure, failure_text::file_shrank);
        EXPECT_EQ(sent.body_sent, 0u);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept in a variable because it is used twice: for the sending and for the expected head.
        const Response response = c.response();
        const Sent sent = send_to_client(response, c.context);
        const std::string expected = head_for(response, c.context) + c.body;
        EXPECT_EQ(sent.bytes.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 bytes and not two
        // bodies of up to 150000; the size check above tells a short answer from a wrong one.
        EXPECT_TRUE(sent.bytes == expected) << sent.bytes.substr(0, 200);
        EXPECT_EQ(sent.failure, c.failure);
        EXPECT_EQ(sent.body_sent, c.body_sent);
    }
}

}  // namespace
}  // namespace orvane
