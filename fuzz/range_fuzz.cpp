// Range handling on arbitrary Range values and file lengths, through
// process_range and the answer serve_open_file builds from it (no file is
// read: the answer only names offsets of the open file).
//
// Checked for every value: the ProcessedRange promises of the header (upper
// bound within the file, full_file exactly when the span is the whole file),
// and the answer: 200 sends the whole file, 206 sends a non-empty span that
// lies inside the file with Content-Range and Content-Length that describe it,
// 416 sends no file and names the length. For the standard forms
// "bytes=A-B" (A <= B), "bytes=A-" and "bytes=-N" (N > 0) on a non-empty file,
// the span must be exactly the one RFC 9110 gives.
//
// Input layout: the last eight bytes (fewer for a short input) are the file
// length, little-endian; the bytes before them are the Range value.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "serve/file_responder.hpp"
#include "serve/range.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view value, std::uint64_t length) {
    std::fprintf(stderr, "range_fuzz: %s: value \"%.*s\", file length %llu\n", what,
                 static_cast<int>(value.size()), value.data(),
                 static_cast<unsigned long long>(length));
    std::abort();
}

std::optional<std::string_view> field(const orvane::Response& response, std::string_view name) {
    for (std::size_t i = 0; i < response.header_count; ++i) {
        if (response.headers[i].name == name) return response.headers[i].value.view();
    }
    return std::nullopt;
}

// Plain decimal digits (no sign) that fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The span [first, last] RFC 9110 gives a standard single range on a
// non-empty file, or nothing when the value is not of a standard form.
// first > last means "not satisfiable".
struct Span {
    std::uint64_t first;
    std::uint64_t last;
};
std::optional<Span> standard_span(std::string_view value, std::uint64_t length) {
    if (length == 0 || !value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first_text = value.substr(0, dash);
    std::string_view last_text = value.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = decimal(last_text);
        if (!suffix || *suffix == 0) return std::nullopt;
        return Span{*suffix >= length ? 0 : length - *suffix, length - 1};
    }
    auto first = decimal(first_text);
    if (!first) return std::nullopt;
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
        last = decimal(last_text);
        if (!last || *last < *first) return std::nullopt;
    }
    if (*first >= length) return Span{1, 0};
    return Span{*first, last ? std::min(*last, length - 1) : length - 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint64_t length = input.ConsumeIntegral<std::uint64_t>();
    const std::string value = input.ConsumeRemainingBytesAsString();

    orvane::RequestHead head;
    head.method = "GET";
    head.target = "/file";
    head.range = value;

    const std::optional<orvane::ProcessedRange> range = orvane::process_range(head, length);
    if (range.has_value() != orvane::is_visible_ascii(value)) {
        fail("Range used though not visible ASCII, or the reverse", value, length);
    }
    if (range) {
        const std::uint64_t last = length - 1;  // wraps for an empty file, as in process_range
        if (range->upper_bound > last) fail("upper bound beyond the file", value, length);
        if (range->full_file != (range->upper_bound - range->lower_bound == last)) {
            fail("full_file disagrees with the bounds", value, length);
        }
    }

    orvane::platform::FileInfo info;
    info.kind = orvane::platform::FileKind::Regular;
    info.length = length;
    orvane::Response response = orvane::serve_open_file(orvane::platform::File{}, info, &head);
    const auto* body = std::get_if<orvane::FileBody>(&response.body);
    switch (response.status) {
        case 200:
            if (!body || body->offset != 0 || body->count != length)
                fail("200 without the whole file", value, length);
            if (!field(response, "Content-Length") || response.body_length() != length) {
                fail("200 with a wrong Content-Length", value, length);
            }
            break;
        case 206: {
            if (!body || body->count == 0) fail("206 without a span", value, length);
            if (body->offset >= length || body->count > length - body->offset) {
                fail("206 span outside the file", value, length);
            }
            const std::uint64_t end = body->offset + body->count - 1;
            const std::string content_range = "bytes " + std::to_string(body->offset) + "-" +
                                              std::to_string(end) + "/" + std::to_string(length);
            if (field(response, "Content-Range") != content_range) {
                fail("206 with a wrong Content-Range", value, length);
            }
            if (!field(response, "Content-Length") || response.body_length() != body->count) {
                fail("206 with a wrong Content-Length", value, length);
            }
            if (body->offset == 0 && body->count == length)
                fail("206 for the whole file", value, length);
            break;
        }
        case 416:
            if (body) fail("416 with a file body", value, length);
            if (field(response, "Content-Range") != "bytes */" + std::to_string(length)) {
                fail("416 with a wrong Content-Range", value, length);
            }
            break;
        default: fail("unexpected status", value, length);
    }

    if (auto expected = standard_span(value, length)) {
        if (expected->first > expected->last) {
            if (response.status != 416)
                fail("an unsatisfiable range not answered 416", value, length);
        } else if (expected->first == 0 && expected->last == length - 1) {
            if (response.status != 200)
                fail("a range of the whole file not answered 200", value, length);
        } else if (response.status != 206 || body->offset != expected->first ||
                   body->count != expected->last - expected->first + 1) {
            fail("a standard range answered with another span", value, length);
        }
    }
    return 0;
}
