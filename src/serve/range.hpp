// Range processing: reads the first Range field leniently against a file's
// length. One range at most, unit "bytes" only; anything unreadable degrades
// to the whole file. All arithmetic is unsigned 64-bit, modulo 2^64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace orvane {

// Bounds are inclusive: [lower_bound, upper_bound]. No consistency is
// promised: lower_bound may exceed upper_bound or lie beyond the file.
struct ProcessedRange {
    std::uint64_t lower_bound = 0;
    std::uint64_t upper_bound = 0;
    bool full_file = false;
    bool operator==(const ProcessedRange&) const = default;
};

// "ProcessedRange { lower_bound: 500, upper_bound: 999, full_file: false }"
std::string debug_text(const ProcessedRange& range);

// True when every byte is a tab or visible ASCII (32..126).
bool is_visible_ascii(std::string_view value);

// Nothing when the request has no usable Range field (send the whole file).
std::optional<ProcessedRange> process_range(const RequestHead& headers, std::uint64_t file_length);

}  // namespace orvane
