// The builders of every status and file response. No response carries a
// content-type, last-modified, etag, cache-control or server field unless the
// configuration turns it on; none ever carries cache-control or server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "serve/range.hpp"

namespace orvane {

Response not_found_response();                                    // 404 "Not Found"
Response forbidden_response();                                    // 403 "Forbidden"
Response page_response(std::shared_ptr<const std::string> page);  // 200, no fields
Response builtin_response(std::string_view bytes);                // 200, no fields
// 404 with Content-Length and a page's bytes, the whole file.
Response not_found_page_response(FileSource page, std::uint64_t page_length);

// 200 with Accept-Ranges and Content-Length, the whole file.
Response full_file_response(FileSource file, std::uint64_t file_length);
// 206 with Accept-Ranges, Content-Range and Content-Length for [lower, upper].
Response partial_file_response(FileSource file, std::uint64_t file_length,
                               const ProcessedRange& range);
// 416 with Content-Range "bytes */{length}".
Response range_not_satisfiable_response(std::uint64_t file_length);

// 301 "Moved Permanently" with Location.
Response moved_permanently_response(std::string_view location);
// 304 with no content; the caller adds the validators.
Response not_modified_response();
// 412 "Precondition Failed", without validators.
Response precondition_failed_response();

// 401 "Unauthorized" with the WWW-Authenticate challenge, whose text must
// outlive the answer.
Response unauthorized_response(std::string_view challenge);
// 429 "Too Many Requests" with Retry-After in seconds.
Response too_many_requests_response(std::uint64_t retry_after_seconds);

}  // namespace orvane
