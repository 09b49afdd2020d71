#include "platform/crypto.hpp"

// bcrypt.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/windows/system_error.hpp"

namespace orvane::platform {

namespace {

// An NTSTATUS as an error: CNG's codes are not Win32 codes, so the ones that
// matter are mapped and the rest reported as a failed function.
std::error_code status_error(NTSTATUS status) {
    if (status == static_cast<NTSTATUS>(0xC0000017L))  // STATUS_NO_MEMORY
        return windows::system_error(ERROR_NOT_ENOUGH_MEMORY);
    if (status == static_cast<NTSTATUS>(0xC000000DL))  // STATUS_INVALID_PARAMETER
        return windows::system_error(ERROR_INVALID_PARAMETER);
    return windows::system_error(ERROR_GEN_FAILURE);
}

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// The HMAC-SHA256 algorithm provider, opened once for the process (CNG's
// providers are safe to share between threads).
BCRYPT_ALG_HANDLE hmac_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                   BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
            return BCRYPT_ALG_HANDLE{};
        }
        return opened;
    }();
    return provider;
}

}  // namespace

std::error_code random_bytes(std::span<std::uint8_t> out) {
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return succeeded(status) ? std::error_code() : status_error(status);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
    Sha256Digest digest{};
    // BCryptHash hashes in one call with a key (Windows 10 and later).
    BCryptHash(hmac_provider(), const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()),
               reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
               static_cast<ULONG>(data.size()), digest.data(), static_cast<ULONG>(digest.size()));
    return digest;
}

std::error_code pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations, std::span<std::uint8_t> out) {
    const BCRYPT_ALG_HANDLE provider = hmac_provider();
    if (provider == nullptr) return windows::system_error(ERROR_GEN_FAILURE);
    const NTSTATUS status = BCryptDeriveKeyPBKDF2(
        provider, reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
        static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt.data()),
        static_cast<ULONG>(salt.size()), iterations, out.data(), static_cast<ULONG>(out.size()), 0);
    return succeeded(status) ? std::error_code() : status_error(status);
}

}  // namespace orvane::platform
