/*
 * Fills a Response's fields and gives the writer its body's text and length, and the phrase for
 * its status. add_header stores each value as a FieldValue, inline or in a shared string depending
 * on its length. body_length takes a file's count and leaves other bodies to memory_body.
 */
#include "http/response.hpp"

#include <algorithm>
#include <cassert>

namespace orvane {

FieldValue::FieldValue(std::string_view text) {
    // 55 characters still fit inline; from 56 on, size_ stays 0 and view() goes by long_.
    if (text.size() > data_.size()) {
        long_ = std::make_shared<const std::string>(text);
        return;
    }
    size_ = static_cast<std::uint8_t>(text.size());
    std::copy_n(text.data(), size_, data_.data());
}

void Response::add_header(std::string_view name, std::string_view value) {
    assert(header_count < headers.size());
    // The value is copied but the name is only viewed, so its text must outlive the Response.
    headers[header_count++] = HeaderField{name, FieldValue(value)};
}

std::string_view Response::memory_body() const {
    if (auto* text = std::get_if<std::string_view>(&body)) return *text;
    if (auto* page = std::get_if<std::shared_ptr<const std::string>>(&body)) {
        // A null page counts as an empty body.
        return *page ? std::string_view(**page) : std::string_view();
    }
    return {};
}

std::uint64_t Response::body_length() const {
    // The stretch to send, not the file's size.
    if (auto* file = std::get_if<FileBody>(&body)) return file->count;
    return memory_body().size();
}

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 412: return "Precondition Failed";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

bool status_has_no_content(unsigned status) {
    return status == 304;
}

}  // namespace orvane
