// Which stored encodings of a file a client accepts, by its Accept-Encoding
// field (RFC 9110 section 12.5.3). The field is a list of codings, each with
// an optional weight ";q=" from 0 to 1 with at most three decimals (1 when
// absent); names and "q" ignore case, "x-gzip" is "gzip" (section 8.4.1.3).
// q=0 refuses a coding; "*" gives its weight to every coding the list does
// not name; "identity" named with a weight puts the original before every
// coding weighted below it. An element that is not a token with parameters
// (a stray character, an empty name) or whose weight is malformed is ignored
// as though absent, and of a coding named twice the first element counts.
// Without the field no coding is accepted (the original is sent, as servers
// commonly do). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/config.hpp"

namespace orvane {

// The codings a client accepts, best first.
struct AcceptedCodings {
    std::array<ContentCoding, 3> codings{};
    std::uint8_t count = 0;
    std::span<const ContentCoding> view() const& { return {codings.data(), count}; }
    // A view of a temporary would dangle (a range-for over a call's result
    // keeps only the span alive): name the result first.
    std::span<const ContentCoding> view() const&& = delete;
};

// Of the configured codings (the server's order of preference, each at most
// once), those accept_encoding accepts, ordered by weight, highest first,
// ties in the configured order.
AcceptedCodings accepted_codings(std::optional<std::string_view> accept_encoding,
                                 std::span<const ContentCoding> configured);

// The suffix of the file that holds a file's content in that coding: ".br",
// ".zst" or ".gz" (the names the compressing tools give).
std::string_view sibling_suffix(ContentCoding coding);

}  // namespace orvane
