// Stored passwords: the text a configuration holds for a user, made and
// checked here. The form is
//   pbkdf2-sha256$ITERATIONS$SALT$HASH
// with SALT and HASH in padded base64: PBKDF2-HMAC-SHA256 of the password's
// UTF-8 bytes with that salt and count, 32 bytes. Only this form is accepted;
// a password itself is never stored, logged or shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane {

inline constexpr std::string_view password_hash_scheme = "pbkdf2-sha256";
// What a new hash uses: one check of 100000 rounds costs about 60 ms of
// processor time on the development machine (and about 95 ms of wall time
// with its two cores shared and busy).
inline constexpr std::uint32_t default_password_iterations = 100000;
// The bounds a stored text may give: fewer rounds make guessing cheap, more
// make every check a denial of service.
inline constexpr std::uint32_t min_password_iterations = 10000;
inline constexpr std::uint32_t max_password_iterations = 10000000;
inline constexpr std::size_t password_salt_bytes = 16;
inline constexpr std::size_t password_hash_bytes = 32;

struct PasswordHash {
    std::uint32_t iterations = 0;
    std::vector<std::uint8_t> salt;  // 8 to 64 bytes
    std::vector<std::uint8_t> hash;  // password_hash_bytes
};

// How a stored text reads: a hash, something in the hash's form that is
// broken, or not in that form at all (a password written in the clear).
enum class StoredPasswordKind { Hash, Malformed, NotAHash };
struct StoredPassword {
    StoredPasswordKind kind = StoredPasswordKind::NotAHash;
    PasswordHash hash;         // Hash only
    std::string_view problem;  // Malformed only: what is wrong, without the text
};
StoredPassword read_stored_password(std::string_view text);

// The text to store for password: a fresh random salt, the default rounds.
// Fails only when the system gives no random bytes or cannot derive.
std::optional<std::string> make_password_hash(std::string_view password, std::error_code& error);
// The stored text of a given hash.
std::string password_hash_text(const PasswordHash& hash);

// True when password derives stored's hash; the comparison of the derived
// bytes takes the same time wherever they differ. Costs stored.iterations
// rounds, so run it away from an event loop.
bool verify_password(std::string_view password, const PasswordHash& stored);

// Compares two byte strings of equal length in time that does not depend on
// where they differ; different lengths compare unequal at once.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace orvane
