/*
 * Gives names and answers to the ways a request head can fail to parse, and searches
 * comma-separated field values. The two limit errors travel as ordinary error codes in a category
 * of their own, by which classify_parse_error recognises them again and picks a status and
 * message.
 */
#include "request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace orvane {

namespace http = boost::beast::http;

namespace {

// Starts at 1 because an error code of value 0 means success.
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

// Error codes keep a pointer to their category, so this one instance has to outlive them, and it
// is what the category comparison below relies on.
const LimitCategory limit_category;
boost::system::error_code make_error(LimitError value) {
    return {static_cast<int>(value), limit_category};
}

}  // namespace

boost::system::error_code uri_too_long_error() { return make_error(LimitError::uri_too_long); }
boost::system::error_code too_many_fields_error() { return make_error(LimitError::too_many_fields); }

// Compares whole elements without regard to case: "keep-alive, Upgrade" holds "upgrade" but not
// "keep".
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The client connection preface of HTTP/2 with prior knowledge.
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

ParseFailure classify_parse_error(const boost::system::error_code& ec, std::string_view unread) {
    // Versions other than 1.0 and 1.1 are refused by the parser itself.
    if (ec == http::error::bad_version && unread.starts_with(http2_preface.substr(0, 16))) {
        // The first 16 bytes are the preface's request line with its line break. This test must
        // precede the general bad_version case, which would answer 400; here the status is 0, not
        // an HTTP status.
        return {0, "invalid HTTP version parsed (found HTTP2 preface)"};
    }
    if (ec.category() == limit_category) {
        switch (static_cast<LimitError>(ec.value())) {
            case LimitError::uri_too_long: return {414, "URI too long"};
            case LimitError::too_many_fields: return {431, "message head is too large"};
        }
    }
    // Shares its answer with too_many_fields, so both ways of exceeding the head's limits look
    // alike to the client.
    if (ec == http::error::header_limit) return {431, "message head is too large"};
    if (ec == http::error::bad_method) return {400, "invalid HTTP method parsed"};
    if (ec == http::error::bad_target) return {400, "invalid URI"};
    if (ec == http::error::bad_version) return {400, "invalid HTTP version parsed"};
    return {400, "invalid HTTP header parsed"};
}


}  // namespace orvane
