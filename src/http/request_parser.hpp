// The request-head parser: Beast's HTTP/1 parser with our limits (head at
// most max_read_buffer bytes, target at most 65,534 bytes, at most 100
// fields), keeping only what the handler and the connection need. Bodies
// are parsed to stay in step with the stream and dropped.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/read_buffer.hpp"
#include "http/request.hpp"

namespace orvane {

inline constexpr std::size_t max_target_length = 65534;
inline constexpr std::size_t max_header_fields = 100;

// The errors of our own limits, reported through the parser's error channel.
boost::system::error_code uri_too_long_error();
boost::system::error_code too_many_fields_error();

// True when the comma-separated list holds token (ignoring ASCII case).
bool has_token(std::string_view list, std::string_view token);

// True when bytes, the start of a request, may still turn out to be the
// HTTP/2 connection preface: more bytes are needed to tell.
bool may_become_http2_preface(std::string_view bytes);

// How the connection goes on after the answer to a request.
struct Persistence {
    bool keep_alive = true;             // another request is read afterwards
    std::string_view connection_field;  // the connection field the answer carries, or empty
};

// Parts of the head are kept as offsets from the message start: the buffer
// may move between the pieces the parser reads.
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(max_read_buffer));
        body_limit(boost::none);  // bodies are discarded, never stored
    }

    // Parses the next bytes of the message that starts at message; returns
    // how many were used. Bytes that Beast cannot take yet are left unused
    // with need_more (see the definition).
    std::size_t put_bytes(const char* message, std::string_view bytes,
                          boost::system::error_code& ec);

    // The head as views into the message, valid while the message does not
    // move and this parser lives.
    RequestHead head(const char* message) const {
        RequestHead out;
        out.method = method_.in(message);
        out.target = target_.in(message);
        out.version = version_;
        out.range = range_.in(message);
        out.referer = referer_.in(message);
        out.user_agent = user_agent_.in(message);
        out.if_match = if_match_.in(message);
        out.if_unmodified_since = if_unmodified_since_.in(message);
        out.if_none_match = if_none_match_.in(message);
        out.if_modified_since = if_modified_since_.in(message);
        out.if_range = if_range_.in(message);
        out.accept_encoding = accept_encoding_.in(message);
        out.authorization = authorization_.in(message);
        return out;
    }

    // Once the head is complete: whether the connection stays open after the
    // answer, and the connection field that says so.
    Persistence persistence() const;

    bool close_requested = false;       // a Connection field with the token close
    bool keep_alive_requested = false;  // a Connection field with the token keep-alive
    bool expects_continue = false;
    bool has_transfer_encoding = false;

private:
    // A message is at most max_read_buffer bytes, so 32 bits place a part:
    // the parser lives in the frame of every request, which stays small.
    struct Part {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        std::string_view in(const char* message) const { return {message + offset, size}; }
    };
    Part part(std::string_view text) const {
        return {static_cast<std::uint32_t>(text.data() - message_),
                static_cast<std::uint32_t>(text.size())};
    }
    bool in_message(std::string_view text) const;

    const char* message_ = nullptr;
    const char* message_end_ = nullptr;  // the end of the bytes being parsed
    // A field value that is kept: a part of the message while it is one line
    // as received, else a copy (a folded value, which Beast joins outside
    // the message, or the lines of a list field joined).
    struct KeptValue {
        Part part;
        bool present = false;
        std::unique_ptr<std::string> copy;  // the value when it is not a part (rare)
        std::optional<std::string_view> in(const char* message) const {
            if (!present) return std::nullopt;
            return copy ? std::string_view(*copy) : part.in(message);
        }
    };
    // The first line's value only (later lines of the field are ignored).
    void keep_first(KeptValue& kept, std::string_view value);
    // Every line's value, joined by ", " (RFC 9110 section 5.3).
    void keep_joined(KeptValue& kept, std::string_view value);

    Part method_, target_;
    KeptValue range_, referer_, user_agent_, if_match_, if_unmodified_since_, if_none_match_,
        if_modified_since_, if_range_, accept_encoding_, authorization_;
    bool request_line_done_ = false;
    unsigned version_ = 11;
    std::size_t field_count_ = 0;

    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                         boost::beast::string_view target_text, int version,
                         boost::system::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                       boost::beast::string_view value_text,
                       boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code& ec) override;
    void on_body_init_impl(boost::optional<std::uint64_t> const&,
                           boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// The automatic answer to a head that cannot be parsed (status 0: close
// without answering) and the text of the connection error.
struct ParseFailure {
    unsigned status;
    std::string_view text;
};
// unread: the bytes that could not be parsed, to tell the HTTP/2 preface.
ParseFailure classify_parse_error(const boost::system::error_code& ec, std::string_view unread);

}  // namespace orvane
