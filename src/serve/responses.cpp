/*
 * Turns facts the caller has already decided, such as a status, an open file, a range or a
 * location, into a Response value. Nothing here reads a file or checks a condition, so lengths and
 * ranges must be right on arrival. Error and redirect answers start from status_response and then
 * gain their fields, while file answers move the open source into a FileBody with an offset and a
 * byte count. The functions share no state.
 */
#include "serve/responses.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

namespace orvane {

namespace {

// Writes the decimal digits of value at out, returning the end.
char* put_number(char* out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot fail as long as the caller
    // leaves 20 bytes at out. No terminating NUL is written.
    return std::to_chars(out, out + 20, value).ptr;
}

// The reason phrase doubles as the body, so a 404 shows "Not Found" as its text.
Response status_response(std::uint16_t status) {
    Response response;
    response.status = status;
    response.body = reason_phrase(status);
    return response;
}

}  // namespace

Response not_found_response() {
    return status_response(404);
}
Response not_found_page_response(FileSource page, std::uint64_t page_length) {
    Response response;
    response.status = 404;
    response.mark_content_length();
    response.body = FileBody{std::move(page), 0, page_length};
    return response;
}
Response forbidden_response() {
    return status_response(403);
}

Response page_response(std::shared_ptr<const std::string> page) {
    Response response;
    response.body = std::move(page);
    return response;
}

Response builtin_response(std::string_view bytes) {
    Response response;
    response.body = bytes;
    return response;
}

Response full_file_response(FileSource file, std::uint64_t file_length) {
    Response response;
    response.add_header("Accept-Ranges", "bytes");
    response.mark_content_length();
    response.body = FileBody{std::move(file), 0, file_length};
    return response;
}

Response partial_file_response(FileSource file, std::uint64_t file_length,
                               const ProcessedRange& range) {
    Response response;
    response.status = 206;
    // Both bounds are inclusive, hence the + 1: 0 to 499 is 500 bytes. The subtraction is
    // unsigned, so lower_bound must not exceed upper_bound.
    const std::uint64_t count = range.upper_bound - range.lower_bound + 1;
    // The longest text is 6 + 20 + 1 + 20 + 1 + 20 = 68 bytes. Bounds 0 and 499 of a 1000-byte
    // file give "bytes 0-499/1000".
    char text[72] = "bytes ";
    char* end = put_number(text + 6, range.lower_bound);
    *end++ = '-';
    end = put_number(end, range.upper_bound);
    *end++ = '/';
    end = put_number(end, file_length);
    response.add_header("Accept-Ranges", "bytes");
    response.add_header("Content-Range", std::string_view(text, end - text));
    response.mark_content_length();
    response.body = FileBody{std::move(file), range.lower_bound, count};
    return response;
}

Response range_not_satisfiable_response(std::uint64_t file_length) {
    Response response = status_response(416);
    // The prefix is 8 bytes, so the digits start at text + 8 and end by byte 28.
    char text[32] = "bytes */";
    response.add_header("Content-Range",
                        std::string_view(text, put_number(text + 8, file_length) - text));
    return response;
}

Response moved_permanently_response(std::string_view location) {
    Response response = status_response(301);
    response.add_header("Location", location);
    return response;
}

Response not_modified_response() {
    // Not built by status_response, which would put the reason phrase in the body.
    Response response;
    response.status = 304;
    return response;
}

Response precondition_failed_response() {
    return status_response(412);
}

Response unauthorized_response(std::string_view challenge) {
    Response response = status_response(401);
    response.add_lasting_field("WWW-Authenticate", challenge);
    return response;
}

Response too_many_requests_response(std::uint64_t retry_after_seconds) {
    Response response = status_response(429);
    char text[24];
    // put_number fills text while the view's length is being worked out, before add_header runs.
    response.add_header("Retry-After",
                        std::string_view(text, put_number(text, retry_after_seconds) - text));
    return response;
}

}  // namespace orvane
