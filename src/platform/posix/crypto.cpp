/*
 * Fills buffers with random bytes from the kernel and wraps OpenSSL's HMAC and PBKDF2, both over
 * SHA-256; the functions share no state, so they can be called in any order.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace orvane::platform {

std::error_code random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        // A signal that arrives before any byte was copied only repeats the call; other errors end
        // the fill, leaving out partly written.
        if (got < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
    return digest;
}

std::error_code pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations, std::span<std::uint8_t> out) {
    // OpenSSL takes these four as int, so a larger value would turn negative in the casts below.
    if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX ||
        iterations > INT_MAX) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    const int done =
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data());
    // OpenSSL returns 1 on success; any other result is reported under this one code.
    if (done != 1) return std::make_error_code(std::errc::not_enough_memory);
    return {};
}

}  // namespace orvane::platform
