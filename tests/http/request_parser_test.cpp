#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>

namespace orvane {
namespace {

namespace http = boost::beast::http;

struct Fed {
    std::string message;   // every byte offered so far, from the message start
    std::size_t used = 0;  // how many of them the parser took
    boost::system::error_code error;
    std::string_view rest() const { return std::string_view(message).substr(used); }
};

// Offers input to the parser in pieces of piece bytes, the way the connection
// does: bytes the parser leaves unused are offered again with the next piece,
// and the message grows (and may move) as pieces arrive. Stops when the
// message is done, at an error, or when the input runs out.
Fed feed(RequestParser& parser, std::string_view input, std::size_t piece) {
    Fed fed;
    while (!parser.is_done() && !input.empty()) {
        const std::size_t count = std::min(piece, input.size());
        fed.message.append(input.substr(0, count));
        input.remove_prefix(count);
        while (!parser.is_done() && fed.used < fed.message.size()) {
            boost::system::error_code ec;
            std::size_t used = parser.put_bytes(fed.message.data(), fed.rest(), ec);
            fed.used += used;
            if (ec == http::error::need_more) break;
            if (ec) {
                fed.error = ec;
                return fed;
            }
            if (used == 0) break;
        }
    }
    fed.message.append(input);
    return fed;
}

TEST(RequestParser, FoldedRangeValueIsKeptByTheRequest) {
    // Beast joins folded lines in a buffer that lives only while it parses
    // the field; the head must not point there.
    const std::string request =
        "GET /r.bin HTTP/1.1\r\nRange: bytes=0-\r\n 0\r\nX: bytes=5-99\r\n z\r\n\r\n";
    for (std::size_t piece : {request.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        RequestParser parser;
        Fed fed = feed(parser, request, piece);
        ASSERT_FALSE(fed.error) << fed.error.message();
        ASSERT_TRUE(parser.is_done());
        RequestHead head = parser.head(fed.message.data());
        EXPECT_EQ(head.method, "GET");
        EXPECT_EQ(head.target, "/r.bin");
        EXPECT_EQ(head.range, "bytes=0- 0");
    }
    // A value folded onto an empty continuation line is copied whole; an
    // unfolded value stays a view into the message.
    RequestParser folded;
    Fed fed =
        feed(folded, "GET / HTTP/1.1\r\nRange: bytes=5-9\r\n \r\nRange: bytes=1-2\r\n\r\n", 3);
    ASSERT_TRUE(folded.is_done());
    EXPECT_EQ(folded.head(fed.message.data()).range, "bytes=5-9");
    RequestParser plain;
    fed = feed(plain, "GET / HTTP/1.1\r\nRange: bytes=5-9\r\n\r\n", 3);
    ASSERT_TRUE(plain.is_done());
    std::string_view range = *plain.head(fed.message.data()).range;
    EXPECT_EQ(range, "bytes=5-9");
    EXPECT_EQ(range.data(), fed.message.data() + fed.message.find("bytes"));
}

TEST(RequestParser, ListFieldsJoinTheirLinesAndOutliveTheParse) {
    const std::string request =
        "GET /a HTTP/1.1\r\n"
        "If-None-Match: \"a\"\r\n"
        "Accept-Encoding: gzip;q=0.5\r\n"
        "If-Match: \"m\"\r\n"
        "Range: bytes=0-1\r\n"
        "if-none-match: W/\"b\",\r\n \"c\"\r\n"
        "accept-encoding: br\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "If-Range: \"r\"\r\n"
        "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "if-match: W/\"n\"\r\n"
        "Range: bytes=5-9\r\n"
        "\r\n";
    for (std::size_t piece : {request.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(piece);
        RequestParser parser;
        Fed fed = feed(parser, request, piece);
        ASSERT_FALSE(fed.error) << fed.error.message();
        ASSERT_TRUE(parser.is_done());
        const RequestHead head = parser.head(fed.message.data());
        // Lines of a list field join with ", " (the folded second line with
        // a space); Range stays the first line's value only.
        EXPECT_EQ(head.if_none_match, "\"a\", W/\"b\", \"c\"");
        EXPECT_EQ(head.if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(head.if_range, "\"r\"");
        EXPECT_EQ(head.if_match, "\"m\", W/\"n\"");
        EXPECT_EQ(head.if_unmodified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(head.accept_encoding, "gzip;q=0.5, br");
        EXPECT_EQ(head.range, "bytes=0-1");
        // Single unfolded values are views into the message.
        EXPECT_EQ(head.if_range->data(), fed.message.data() + fed.message.find("\"r\""));
    }
    RequestParser plain;
    Fed fed =
        feed(plain, "GET / HTTP/1.1\r\nIf-Modified-Since: x\r\nIf-Modified-Since: y\r\n\r\n", 4);
    ASSERT_TRUE(plain.is_done());
    const RequestHead head = plain.head(fed.message.data());
    EXPECT_EQ(head.if_modified_since, "x, y");
    EXPECT_FALSE(head.if_none_match);
    EXPECT_FALSE(head.if_match);
    EXPECT_FALSE(head.if_unmodified_since);
    EXPECT_FALSE(head.if_range);
    EXPECT_FALSE(head.range);
    EXPECT_FALSE(head.accept_encoding);
}

TEST(RequestParser, TransferEncodingMustEndWithChunked) {
    struct Case {
        std::string fields;
        bool accepted;
    };
    const Case cases[] = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: gzip, Chunked\r\n", true},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: chunked, identity\r\n", false},
        {"Transfer-Encoding: gzip\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
        {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        RequestParser parser;
        Fed fed = feed(parser, "POST / HTTP/1.1\r\n" + c.fields + "\r\n0\r\n\r\n", 1000);
        if (c.accepted) {
            EXPECT_FALSE(fed.error) << fed.error.message();
            EXPECT_TRUE(parser.is_done());
            EXPECT_EQ(fed.rest(), "");
        } else {
            ASSERT_TRUE(fed.error);
            EXPECT_EQ(classify_parse_error(fed.error, fed.rest()).status, 400u);
        }
    }
}

TEST(RequestParser, PersistenceIsKnownOnceTheHeadIsRead) {
    struct Case {
        std::string head;
        bool keep_alive;
        std::string connection_field;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, ""},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, "close"},
        {"GET / HTTP/1.0\r\n\r\n", false, ""},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, ""},
        // A body that is never asked for with 100 (Continue) is not waited for.
        {"GET / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, "close"},
        {"GET / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         "close"},
        {"GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", true, ""},
        {"GET / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", true, ""},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: "
         "1\r\n\r\n",
         false, "close"},
        // Transfer-Encoding in HTTP/1.0: its framing is not trusted.
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         "close"},
        {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false, "close"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        RequestParser parser;
        Fed fed = feed(parser, c.head, c.head.size());
        ASSERT_FALSE(fed.error) << fed.error.message();
        ASSERT_TRUE(parser.is_header_done());
        Persistence after = parser.persistence();
        EXPECT_EQ(after.keep_alive, c.keep_alive);
        EXPECT_EQ(after.connection_field, c.connection_field);
    }
}

TEST(RequestParser, Http2PrefaceIsToldOnlyOnceItsRequestLineIsWhole) {
    const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
    for (std::size_t piece = 1; piece <= preface.size(); ++piece) {
        SCOPED_TRACE(piece);
        RequestParser parser;
        Fed fed = feed(parser, preface, piece);
        ASSERT_TRUE(fed.error);
        ParseFailure failure = classify_parse_error(fed.error, fed.rest());
        EXPECT_EQ(failure.status, 0u);
        EXPECT_EQ(failure.text, "invalid HTTP version parsed (found HTTP2 preface)");
    }
    // Starts that leave the preface are parsed at once.
    RequestParser other;
    Fed fed = feed(other, "PRI * HTTP/2.1", 1);
    ASSERT_TRUE(fed.error);
    EXPECT_EQ(classify_parse_error(fed.error, fed.rest()).status, 400u);
    RequestParser post;
    fed = feed(post, "POST / HTTP/1.1\r\n\r\n", 1);
    EXPECT_FALSE(fed.error);
    EXPECT_TRUE(post.is_done());
}

TEST(RequestParser, ChunkedBodiesInTinyPiecesEndWhereTheyShould) {
    // Every split of these bodies, down to single bytes, must end the body at
    // its last byte (a Debug build also checks Beast's assertions on the way).
    const std::string bodies[] = {
        "0\r\n\r\n",
        "3\r\nabc\r\n0\r\n\r\n",
        "1;ext=v\r\nx\r\n0\r\n\r\n",
        "0\r\nTrailer: t\r\n\r\n",
        "A\r\n0123456789\r\n2\r\nab\r\n00;last\r\nX: 1\r\nY: 2\r\n\r\n",
    };
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    for (const std::string& body : bodies) {
        for (std::size_t piece = 1; piece <= 6; ++piece) {
            SCOPED_TRACE(body + " in pieces of " + std::to_string(piece));
            RequestParser parser;
            Fed fed =
                feed(parser, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body + next,
                     piece);
            ASSERT_FALSE(fed.error) << fed.error.message();
            EXPECT_TRUE(parser.is_done());
            EXPECT_EQ(fed.rest(), next);
        }
    }
}

}  // namespace
}  // namespace orvane
