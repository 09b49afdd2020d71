// Base64 in the standard alphabet with padding (RFC 4648 section 4), as HTTP
// Basic credentials and the stored password texts carry it. Pure functions,
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// Appends the encoding of bytes to out.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// The bytes text encodes, or nothing when it is not canonical padded base64:
// a length that is not a multiple of four, a character outside the alphabet,
// padding anywhere but at the end, or set bits in the unused low bits of the
// last character (so each byte string has exactly one accepted text).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace orvane
