// The request parser over a stream of pipelined requests, fed the way the
// connection feeds it: a fresh parser per message, the unread bytes offered
// again after "need more", the head taken as soon as it is complete, the body
// skipped. The stream is parsed twice, once whole and once in pieces, and the
// two runs must see the same requests and end the same way (but for a fault
// that the pieces run is still waiting to read to the end of its head).
//
// Input layout: byte 0 holds the number of piece-length bytes that follow
// (low three bits, 0..7); each of those bytes gives a piece length (value+1,
// used in turn); the rest is the byte stream. With no piece lengths the
// pieces are 1 to 4 bytes long, taken from the stream's own bytes.
//
// Each piece arrives in a new buffer (the old one freed), as when the read
// buffer compacts or grows, so a head part kept as a pointer into an earlier
// buffer shows as a use after free (and one into a parser's stack frame as a
// stack use after return, with ASAN_OPTIONS=detect_stack_use_after_return=1
// as scripts/fuzz.sh sets it). Method and target lie inside the current
// message; a Range value, which may be a folded one joined elsewhere, holds
// no CR or LF.
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.hpp"

namespace {

constexpr std::size_t max_messages = 4;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "request_head_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// What the connection reads from a complete head.
struct SeenHead {
    std::string method;
    std::string target;
    unsigned version = 0;
    std::optional<std::string> range;
    bool close_requested = false;
    bool keep_alive_requested = false;
    bool expects_continue = false;
    bool operator==(const SeenHead&) const = default;
};

// Complete: max_messages requests read; StreamEnded: the bytes ran out.
enum class End { Complete, Failed, StreamEnded };

struct Run {
    std::vector<SeenHead> heads;
    End end = End::StreamEnded;
    unsigned failure_status = 0;  // classify_parse_error's status of a failed head
    bool failed_in_head = false;
    std::size_t consumed = 0;  // bytes taken by the parsers in all
};

bool within(std::string_view part, const char* begin, std::size_t size) {
    return part.data() >= begin && part.data() + part.size() <= begin + size;
}

// Copies the head out of the message at buffer + message_start, checking
// that method and target lie inside the bytes received so far.
SeenHead take_head(const orvane::RequestParser& parser, const char* message,
                   std::size_t available) {
    const orvane::RequestHead head = parser.head(message);
    if (!within(head.method, message, available)) fail("method outside the message");
    if (!within(head.target, message, available)) fail("target outside the message");
    if (head.range && head.range->find_first_of("\r\n") != std::string_view::npos) {
        fail("range value holds a line break", *head.range);
    }
    if (head.method.empty() || head.target.empty()) fail("empty method or target");
    if (head.version != 10 && head.version != 11) fail("version neither 1.0 nor 1.1");
    if (head.target.size() > orvane::max_target_length) fail("target over the limit");

    SeenHead seen;
    seen.method = head.method;
    seen.target = head.target;
    seen.version = head.version;
    if (head.range) seen.range = std::string(*head.range);
    seen.close_requested = parser.close_requested;
    seen.keep_alive_requested = parser.keep_alive_requested;
    seen.expects_continue = parser.expects_continue;
    return seen;
}

// Feeds stream in pieces of the given lengths (the last piece takes the
// rest). Each piece is appended to a fresh copy of the unconsumed bytes.
Run parse(std::string_view stream, const std::vector<std::size_t>& pieces) {
    Run run;
    std::unique_ptr<char[]> buffer;
    std::size_t message_start = 0;  // offsets into the current buffer
    std::size_t read_at = 0;
    std::size_t received = 0;
    std::size_t delivered = 0;  // of stream
    std::size_t piece = 0;

    auto parser = std::make_unique<orvane::RequestParser>();
    bool head_done = false;
    for (;;) {
        // Parse what is there, as read_head and discard_body do.
        bool need_more = read_at == received;
        while (!need_more) {
            boost::system::error_code ec;
            const char* message = buffer.get() + message_start;
            std::size_t used = parser->put_bytes(
                message, std::string_view(buffer.get() + read_at, received - read_at), ec);
            if (used > received - read_at) fail("parser consumed more than it was given");
            read_at += used;
            run.consumed += used;
            if (ec && ec != boost::beast::http::error::need_more) {
                run.end = End::Failed;
                run.failed_in_head = !head_done;
                if (!head_done) {
                    std::string_view unread(buffer.get() + read_at, received - read_at);
                    run.failure_status = orvane::classify_parse_error(ec, unread).status;
                }
                return run;
            }
            if (!head_done && parser->is_header_done()) {
                head_done = true;
                run.heads.push_back(take_head(*parser, message, received - message_start));
                message_start = read_at;  // the head is no longer needed
            }
            if (head_done) message_start = read_at;  // body bytes are dropped as they are read
            if (parser->is_done()) {
                if (run.heads.size() == max_messages) {
                    run.end = End::Complete;
                    return run;
                }
                parser = std::make_unique<orvane::RequestParser>();
                head_done = false;
                message_start = read_at;
            }
            need_more =
                ec == boost::beast::http::error::need_more || used == 0 || read_at == received;
        }

        if (delivered == stream.size()) return run;  // End::StreamEnded
        std::size_t length = stream.size() - delivered;
        if (piece < pieces.size()) length = std::min(length, pieces[piece++]);

        // A new buffer holding the kept message bytes and the new piece.
        std::size_t kept = received - message_start;
        auto grown = std::make_unique<char[]>(kept + length);
        if (kept != 0) std::memcpy(grown.get(), buffer.get() + message_start, kept);
        std::memcpy(grown.get() + kept, stream.data() + delivered, length);
        buffer = std::move(grown);
        read_at -= message_start;
        message_start = 0;
        received = kept + length;
        delivered += length;
    }
}

// Beast reads a head that arrives in pieces again only once its end is
// there, so a fault that the whole stream shows at once may still be waiting
// for more bytes in pieces; everything else must agree.
void compare(const Run& whole, const Run& pieces, std::string_view stream) {
    if (pieces.end == End::StreamEnded && whole.end == End::Failed) {
        if (pieces.heads.size() > whole.heads.size() ||
            !std::equal(pieces.heads.begin(), pieces.heads.end(), whole.heads.begin())) {
            fail("pieces see heads that the whole stream does not", stream);
        }
        return;
    }
    if (whole.end != pieces.end) fail("whole and pieces end differently", stream);
    if (whole.heads != pieces.heads) fail("whole and pieces see different heads", stream);
    if (whole.failed_in_head != pieces.failed_in_head ||
        whole.failure_status != pieces.failure_status) {
        fail("whole and pieces fail differently", stream);
    }
    if (whole.end == End::Complete && whole.consumed != pieces.consumed) {
        fail("whole and pieces take different lengths", stream);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t count = data[0] & 7u;
    if (size < 1 + count) return 0;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < count; ++i) lengths.push_back(std::size_t{data[1 + i]} + 1);
    std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
    if (lengths.empty()) {
        for (char c : stream) lengths.push_back((static_cast<unsigned char>(c) & 3u) + 1);
    }

    // Piece lengths used in turn until the stream is delivered.
    std::vector<std::size_t> pieces;
    for (std::size_t total = 0, i = 0; total < stream.size(); ++i) {
        pieces.push_back(lengths[i % lengths.size()]);
        total += pieces.back();
    }

    const Run whole = parse(stream, {});
    const Run split = parse(stream, pieces);
    compare(whole, split, stream);
    return 0;
}
