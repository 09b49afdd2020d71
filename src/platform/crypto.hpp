// The system's cryptography: random bytes, HMAC-SHA256 and PBKDF2-HMAC-SHA256.
// OpenSSL's libcrypto and getrandom(2) on Linux, CNG (bcrypt.dll) on Windows.
// Each function is safe on any thread and keeps no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace orvane::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills out with bytes from the system's cryptographic random source.
std::error_code random_bytes(std::span<std::uint8_t> out);

// HMAC-SHA256 of data under key (RFC 2104).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// PBKDF2 with HMAC-SHA256 (RFC 8018 section 5.2): derives out.size() bytes
// from password and salt in iterations rounds. Costs time in proportion to
// iterations: run it away from an event loop.
std::error_code pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations, std::span<std::uint8_t> out);

}  // namespace orvane::platform
