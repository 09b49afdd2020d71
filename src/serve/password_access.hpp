// Password access (basicAuth): whether a request carries the name and
// password of a configured user (HTTP Basic, RFC 7617), decided in three
// steps so that the slow one can run away from the event loop:
//   begin   cheap: refuses a client with too many recent failures (429,
//           failed_attempts.hpp) and a request without Basic credentials
//           (401), admits a remembered Authorization value, or asks for
//   verify  slow, any thread: exactly one PBKDF2 check, for an unknown user
//           too (against a dummy hash), so its time does not tell names;
//   finish  cheap: remembers a verified value, or counts the failure and
//           refuses (401).
// User names are compared as keyed digests against every user. Every 401
// is logged as a warning naming the client's address and the user name
// (escaped), never the password. Verified values are remembered, keyed by
// HMAC-SHA256 of the Authorization value under a per-process random key: at
// most max_remembered, each for remember_time, so a page of many requests
// costs one slow check. The time is handed in; safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/password_hash.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "platform/crypto.hpp"
#include "serve/failed_attempts.hpp"

namespace orvane {

class PasswordAccess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t max_remembered = 1024;
    static constexpr Clock::duration remember_time = std::chrono::minutes(5);

    // settings' users must hold hashes (the configuration reader checks).
    // Fails (std::system_error) only when the system gives no random bytes.
    explicit PasswordAccess(const BasicAuthConfig& settings);

    struct Attempt {
        enum class Step : std::uint8_t { Admit, Refuse, Verify };
        Step step = Step::Refuse;
        std::optional<Response> refusal;  // Refuse
        // Verify: the credentials presented, and the digest that remembers them.
        std::string user;
        std::string password;
        platform::Sha256Digest remembered_key{};
    };
    Attempt begin(const RequestHead& request, std::string_view peer_ip, Clock::time_point now);
    // True when attempt's user exists and its password matches.
    bool verify(const Attempt& attempt) const;
    // The refusal of a failed attempt, or nothing for a verified one.
    std::optional<Response> finish(const Attempt& attempt, bool verified, std::string_view peer_ip,
                                   Clock::time_point now);

    // The three steps in a row on the calling thread: nothing when the
    // request may be answered, else the refusal.
    std::optional<Response> check(const RequestHead& request, std::string_view peer_ip,
                                  Clock::time_point now);

private:
    struct User {
        platform::Sha256Digest name_digest;
        PasswordHash hash;
    };
    struct DigestHash {
        std::size_t operator()(const platform::Sha256Digest& digest) const;
    };
    struct Remembered {
        Clock::time_point expires;
        std::list<platform::Sha256Digest>::iterator place;
    };

    platform::Sha256Digest keyed_digest(std::string_view text) const;
    Response unauthorized() const;
    bool is_remembered(const platform::Sha256Digest& key, Clock::time_point now);
    void remember(const platform::Sha256Digest& key, Clock::time_point now);

    std::string challenge_;  // the WWW-Authenticate value
    std::array<std::uint8_t, 32> key_{};
    std::vector<User> users_;
    PasswordHash dummy_;
    FailedAttempts failures_;
    std::mutex remembered_mutex_;
    std::unordered_map<platform::Sha256Digest, Remembered, DigestHash> remembered_;
    std::list<platform::Sha256Digest> remembered_order_;  // oldest first
};

}  // namespace orvane
