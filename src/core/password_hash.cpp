/*
 * Makes, parses and checks stored password texts. make_password_hash draws a salt, derives the
 * hash and serialises both through password_hash_text; read_stored_password turns such a text back
 * into a PasswordHash, which verify_password uses to derive again with the same salt and count and
 * compare. Nothing is shared between calls, and failures come back as values.
 */
#include "core/password_hash.hpp"

#include <charconv>

#include "platform/crypto.hpp"
#include "text/base64.hpp"

namespace orvane {

namespace {

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The problem is kept as a view, so its text must outlive the result; the callers here pass string
// literals.
StoredPassword malformed(std::string_view problem) {
    return {StoredPasswordKind::Malformed, {}, problem};
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differing bits pile up in difference and are never cleared, so it ends at zero only if
        // every pair of bytes matched.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // Read through a volatile so the loop is not turned into an early exit.
    volatile unsigned char result = difference;
    return result == 0;
}

StoredPassword read_stored_password(std::string_view text) {
    const std::string prefix = std::string(password_hash_scheme) + "$";
    if (!text.starts_with(prefix)) return {};
    text.remove_prefix(prefix.size());
    const std::size_t first = text.find('$');
    const std::size_t second = first == std::string_view::npos ? first : text.find('$', first + 1);
    // Exactly two separators must remain after the scheme: "10000$AA$BB" has them at 5 and 8 and
    // splits into "10000", "AA" and "BB", while a third one is rejected.
    if (second == std::string_view::npos || text.find('$', second + 1) != std::string_view::npos)
        return malformed("expected three parts after the scheme");
    const std::string_view parts[] = {
        text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
    StoredPassword stored{StoredPasswordKind::Hash, {}, {}};
    const auto [end, ec] =
        std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), stored.hash.iterations);
    // from_chars stops at the first non-digit, so the end check is what refuses "10000x". A
    // leading zero, as in "010000", is refused too, and a count too large for 32 bits fails
    // through ec and gets this message rather than the range one.
    if (ec != std::errc() || end != parts[0].data() + parts[0].size() ||
        (parts[0].size() > 1 && parts[0][0] == '0')) {
        return malformed("the iteration count is not a number");
    }
    if (stored.hash.iterations < min_password_iterations ||
        stored.hash.iterations > max_password_iterations) {
        return malformed("the iteration count is out of range (10000 to 10000000)");
    }
    const std::optional<std::string> salt = decode_base64(parts[1]);
    if (!salt || salt->size() < 8 || salt->size() > 64)
        return malformed("the salt is not 8 to 64 bytes of base64");
    const std::optional<std::string> hash = decode_base64(parts[2]);
    if (!hash || hash->size() != password_hash_bytes)
        return malformed("the hash is not 32 bytes of base64");
    stored.hash.salt = bytes_of(*salt);
    stored.hash.hash = bytes_of(*hash);
    return stored;
}

std::string password_hash_text(const PasswordHash& hash) {
    std::string text(password_hash_scheme);
    text += '$';
    text += std::to_string(hash.iterations);
    text += '$';
    append_base64(text, hash.salt);
    text += '$';
    append_base64(text, hash.hash);
    return text;
}

std::optional<std::string> make_password_hash(std::string_view password, std::error_code& error) {
    PasswordHash made;
    made.iterations = default_password_iterations;
    made.salt.resize(password_salt_bytes);
    made.hash.resize(password_hash_bytes);
    // The assignment is the condition: a non-zero code ends the function with the cause already in
    // error, and success leaves error cleared.
    if ((error = platform::random_bytes(made.salt))) return std::nullopt;
    if ((error = platform::pbkdf2_sha256(password, made.salt, made.iterations, made.hash)))
        return std::nullopt;
    return password_hash_text(made);
}

bool verify_password(std::string_view password, const PasswordHash& stored) {
    std::vector<std::uint8_t> derived(stored.hash.size());
    // A failed derivation counts as a mismatch, so the caller cannot tell it from a wrong
    // password.
    if (platform::pbkdf2_sha256(password, stored.salt, stored.iterations, derived)) return false;
    return equal_in_constant_time(as_text(derived), as_text(stored.hash));
}

}  // namespace orvane
