#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>

#include "http/connection_failure.hpp"

namespace orvane {

namespace http = boost::beast::http;

namespace {

enum class LimitError { uri_too_long = 1, too_many_fields };

class LimitCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "request limits"; }
    std::string message(int value) const override {
        switch (static_cast<LimitError>(value)) {
            case LimitError::uri_too_long: return "URI too long";
            case LimitError::too_many_fields: return "too many header fields";
        }
        return "request limit";
    }
};

const LimitCategory limit_category;
boost::system::error_code make_error(LimitError value) {
    return {static_cast<int>(value), limit_category};
}

}  // namespace

boost::system::error_code uri_too_long_error() {
    return make_error(LimitError::uri_too_long);
}
boost::system::error_code too_many_fields_error() {
    return make_error(LimitError::too_many_fields);
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The request line of the HTTP/2 client connection preface (with prior
// knowledge), which is told from a request by that line alone.
constexpr std::string_view http2_preface_line = "PRI * HTTP/2.0\r\n";

bool may_become_http2_preface(std::string_view bytes) {
    return bytes.size() < http2_preface_line.size() && http2_preface_line.starts_with(bytes);
}

std::size_t RequestParser::put_bytes(const char* message, std::string_view bytes,
                                     boost::system::error_code& ec) {
    // Beast refuses "PRI * HTTP/2" as a bad version before the line ends,
    // while only the whole line tells the preface (closed without an answer)
    // from a request with a bad version (400): wait for it.
    if (!request_line_done_ && may_become_http2_preface(bytes)) {
        ec = http::error::need_more;
        return 0;
    }
    // Beast parses a last chunk it has begun again from its start and
    // asserts that at least 5 bytes are offered then (the shortest last
    // chunk after the line end of a chunk before it), which fails for a body
    // of only "0\r\n" offered again with one more byte. Every unfinished
    // chunked body has at least 5 bytes to go ("0\r\n\r\n"), so waiting for 5
    // never stalls a message.
    if (is_header_done() && chunked() && bytes.size() < 5) {
        ec = http::error::need_more;
        return 0;
    }
    message_ = message;
    message_end_ = bytes.data() + bytes.size();
    return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
}

Persistence RequestParser::persistence() const {
    // The server's own reasons to close, said with connection: close. A body
    // announced with Expect: 100-continue may be held back until a 100
    // (Continue) that is never sent, so where the next request starts is
    // unknown. An HTTP/1.0 request with Transfer-Encoding has framing that
    // cannot be trusted (RFC 9112 section 6.1).
    const bool body_announced = !is_done();
    const bool server_closes =
        (body_announced && expects_continue) || (version_ == 10 && has_transfer_encoding);
    if (server_closes || (version_ == 11 && close_requested)) return {false, "close"};
    if (version_ == 11) return {true, {}};
    if (keep_alive_requested && !close_requested) return {true, "keep-alive"};
    return {false, {}};
}

bool RequestParser::in_message(std::string_view text) const {
    return std::less_equal<const char*>{}(message_, text.data()) &&
           std::less_equal<const char*>{}(text.data() + text.size(), message_end_);
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_text,
                                    boost::beast::string_view target_text, int version,
                                    boost::system::error_code& ec) {
    std::string_view method = method_text, target = target_text;
    if (target.size() > max_target_length) {
        ec = uri_too_long_error();
        return;
    }
    method_ = part(method);
    target_ = part(target);
    version_ = static_cast<unsigned>(version);
    request_line_done_ = true;
}

void RequestParser::keep_joined(KeptValue& kept, std::string_view value) {
    if (!kept.present) {
        keep_first(kept, value);
        return;
    }
    // A second line: the value becomes the list of both (RFC 9110 section
    // 5.3). The first is still in the message, whose start message_ is now.
    if (!kept.copy) kept.copy = std::make_unique<std::string>(kept.part.in(message_));
    kept.copy->append(", ");
    kept.copy->append(value);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view,
                                  boost::beast::string_view value_text,
                                  boost::system::error_code& ec) {
    std::string_view value = value_text;
    if (++field_count_ > max_header_fields) {
        ec = too_many_fields_error();
        return;
    }
    switch (name) {
        case http::field::range: keep_first(range_, value); break;
        case http::field::referer: keep_first(referer_, value); break;
        case http::field::user_agent: keep_first(user_agent_, value); break;
        case http::field::if_match: keep_joined(if_match_, value); break;
        case http::field::if_unmodified_since: keep_joined(if_unmodified_since_, value); break;
        case http::field::if_none_match: keep_joined(if_none_match_, value); break;
        case http::field::if_modified_since: keep_joined(if_modified_since_, value); break;
        case http::field::if_range: keep_joined(if_range_, value); break;
        case http::field::accept_encoding: keep_joined(accept_encoding_, value); break;
        // Two lines join into a value no scheme reads, and are refused.
        case http::field::authorization: keep_joined(authorization_, value); break;
        case http::field::connection:
            close_requested = close_requested || has_token(value, "close");
            keep_alive_requested = keep_alive_requested || has_token(value, "keep-alive");
            break;
        case http::field::expect:
            expects_continue = expects_continue || has_token(value, "100-continue");
            break;
        case http::field::transfer_encoding: has_transfer_encoding = true; break;
        default: break;
    }
}

void RequestParser::keep_first(KeptValue& kept, std::string_view value) {
    if (kept.present) return;
    kept.present = true;
    if (in_message(value)) {
        kept.part = part(value);
    } else {
        // Beast joins the lines of a folded value with single spaces in a
        // buffer of its own that lives only during this call (RFC 9112
        // section 5.2 lets a server replace obs-fold with SP); keep a copy.
        kept.copy = std::make_unique<std::string>(value);
    }
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
    // Beast frames a body by Transfer-Encoding only when chunked is the final
    // coding, and reads anything else as no body at all; the body's end, and
    // so the next request's start, is unknown then (RFC 9112 section 6.3: 400
    // and close).
    if (has_transfer_encoding && !chunked()) ec = http::error::bad_transfer_encoding;
}

ParseFailure classify_parse_error(const boost::system::error_code& ec, std::string_view unread) {
    // Versions other than 1.0 and 1.1 are refused by the parser itself.
    if (ec == http::error::bad_version && unread.starts_with(http2_preface_line)) {
        return {0, "invalid HTTP version parsed (found HTTP2 preface)"};
    }
    if (ec.category() == limit_category) {
        switch (static_cast<LimitError>(ec.value())) {
            case LimitError::uri_too_long: return {414, "URI too long"};
            case LimitError::too_many_fields: return {431, failure_text::head_too_large};
        }
    }
    if (ec == http::error::header_limit) return {431, failure_text::head_too_large};
    if (ec == http::error::bad_method) return {400, "invalid HTTP method parsed"};
    if (ec == http::error::bad_target) return {400, "invalid URI"};
    if (ec == http::error::bad_version) return {400, "invalid HTTP version parsed"};
    return {400, "invalid HTTP header parsed"};
}

}  // namespace orvane
