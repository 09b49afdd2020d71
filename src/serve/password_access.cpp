/*
 * Turns an Authorization value into an admission or a finished refusal. The constructor draws the
 * random key and digests the configured names under it, so later lookups compare digests of equal
 * length. begin parses the value and passes its result to verify and finish in an Attempt, which
 * owns its strings. Failures are counted in failures_; verified values sit in a map for lookup and
 * a list for age, which change together under remembered_mutex_. finish must get the same Attempt
 * that verify judged.
 */
#include "serve/password_access.hpp"

#include <cstring>
#include <system_error>

#include "core/logging.hpp"
#include "serve/responses.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"

namespace orvane {

namespace {

// The view borrows the digest's bytes, so the digest must outlive it.
std::string_view digest_text(const platform::Sha256Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The credentials of an Authorization value: "Basic" in any case, spaces,
// then the base64 of "user:password" (RFC 7617 section 2).
enum class CredentialsKind : std::uint8_t { NotBasic, Malformed, Found };
struct Credentials {
    CredentialsKind kind = CredentialsKind::NotBasic;
    std::string user;
    std::string password;
};

// "Basic" with no space after it counts as NotBasic. user and password are filled only when the
// kind is Found.
Credentials read_basic_credentials(std::string_view value) {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos ||
        !equals_ignoring_ascii_case(value.substr(0, space), "Basic"))
        return {};
    std::string_view token = value.substr(space);
    while (token.starts_with(' ')) token.remove_prefix(1);
    while (token.ends_with(' ') || token.ends_with('\t')) token.remove_suffix(1);
    const std::optional<std::string> decoded = decode_base64(token);
    // An undecodable token and a missing colon end the same way. The first colon splits, so
    // "ann:a:b" gives user "ann" and password "a:b".
    const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) return {CredentialsKind::Malformed, {}, {}};
    return {CredentialsKind::Found, decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

std::size_t PasswordAccess::DigestHash::operator()(const platform::Sha256Digest& digest) const {
    // HMAC output is already evenly spread, so its leading bytes serve as the hash.
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

PasswordAccess::PasswordAccess(const BasicAuthConfig& settings)
    : challenge_("Basic realm=\"" + settings.realm + "\", charset=\"UTF-8\"") {
    // The key must be filled before the loop below digests the names: a name digested under
    // another key would not match in verify.
    if (std::error_code error = platform::random_bytes(key_)) throw std::system_error(error);
    for (const auto& [name, stored] : settings.users) {
        users_.push_back({keyed_digest(name), read_stored_password(stored).hash});
    }
    // An unknown user's password is checked against this, at the cost of a
    // real user's check; its hash is random, so nothing derives it.
    dummy_.iterations = default_password_iterations;
    dummy_.salt.resize(password_salt_bytes);
    dummy_.hash.resize(password_hash_bytes);
    std::error_code error = platform::random_bytes(dummy_.salt);
    if (!error) error = platform::random_bytes(dummy_.hash);
    if (error) throw std::system_error(error);
}

platform::Sha256Digest PasswordAccess::keyed_digest(std::string_view text) const {
    return platform::hmac_sha256(key_, text);
}

Response PasswordAccess::unauthorized() const {
    return unauthorized_response(challenge_);
}

PasswordAccess::Attempt PasswordAccess::begin(const RequestHead& request, std::string_view peer_ip,
                                              Clock::time_point now) {
    Attempt attempt;
    // Asked before anything is parsed, so a client with too many failures gets 429 even for a
    // remembered value. The early refusals leave step at its default, Refuse.
    if (const auto seconds = failures_.refused_for(peer_ip, now)) {
        attempt.refusal = too_many_requests_response(*seconds);
        return attempt;
    }
    if (!request.authorization) {
        LOG_WARN("Unauthorized request from ", peer_ip, ": no credentials");
        attempt.refusal = unauthorized();
        return attempt;
    }
    Credentials credentials = read_basic_credentials(*request.authorization);
    if (credentials.kind == CredentialsKind::NotBasic) {
        LOG_WARN("Unauthorized request from ", peer_ip, ": not Basic credentials");
        attempt.refusal = unauthorized();
        return attempt;
    }
    if (credentials.kind == CredentialsKind::Malformed) {
        LOG_WARN("Unauthorized request from ", peer_ip, ": malformed Basic credentials");
        // Malformed credentials count as a failed attempt; a missing value or another scheme does
        // not.
        if (failures_.record_failure(peer_ip, now)) {
            LOG_WARN("Too many failed password attempts from ", peer_ip,
                     ": refused until a minute has passed since the first");
        }
        attempt.refusal = unauthorized();
        return attempt;
    }
    // The digest covers the whole value as sent, so "basic" and "Basic" before the same token are
    // remembered separately.
    attempt.remembered_key = keyed_digest(*request.authorization);
    if (is_remembered(attempt.remembered_key, now)) {
        attempt.step = Attempt::Step::Admit;
        return attempt;
    }
    attempt.step = Attempt::Step::Verify;
    attempt.user = std::move(credentials.user);
    attempt.password = std::move(credentials.password);
    return attempt;
}

bool PasswordAccess::verify(const Attempt& attempt) const {
    const platform::Sha256Digest presented = keyed_digest(attempt.user);
    const User* match = nullptr;
    // No early exit, so the time does not show where in the list a name stands.
    for (const User& user : users_) {
        if (equal_in_constant_time(digest_text(user.name_digest), digest_text(presented)))
            match = &user;
    }
    // Computed before match is tested: putting the test first in the && below would skip the slow
    // check for unknown names.
    const bool password_matches = verify_password(attempt.password, match ? match->hash : dummy_);
    return match != nullptr && password_matches;
}

// Expects an attempt whose step is Verify, so that user and remembered_key are both set. A success
// leaves earlier failures counted.
std::optional<Response> PasswordAccess::finish(const Attempt& attempt, bool verified,
                                               std::string_view peer_ip, Clock::time_point now) {
    if (verified) {
        remember(attempt.remembered_key, now);
        return std::nullopt;
    }
    LOG_WARN("Unauthorized request from ", peer_ip, ": wrong user name or password for user \"",
             log::escaped(attempt.user), "\"");
    if (failures_.record_failure(peer_ip, now)) {
        LOG_WARN("Too many failed password attempts from ", peer_ip,
                 ": refused until a minute has passed since the first");
    }
    return unauthorized();
}

std::optional<Response> PasswordAccess::check(const RequestHead& request, std::string_view peer_ip,
                                              Clock::time_point now) {
    Attempt attempt = begin(request, peer_ip, now);
    switch (attempt.step) {
        case Attempt::Step::Admit: return std::nullopt;
        case Attempt::Step::Refuse: return std::move(attempt.refusal);
        case Attempt::Step::Verify: break;
    }
    return finish(attempt, verify(attempt), peer_ip, now);
}

bool PasswordAccess::is_remembered(const platform::Sha256Digest& key, Clock::time_point now) {
    const std::lock_guard lock(remembered_mutex_);
    const auto found = remembered_.find(key);
    if (found == remembered_.end()) return false;
    // A hit does not extend the expiry: a value stored at 10:00 is admitted until just before
    // 10:05, then must be verified again.
    if (now < found->second.expires) return true;
    // The list node goes first, because its iterator is held in the map entry erased next.
    remembered_order_.erase(found->second.place);
    remembered_.erase(found);
    return false;
}

void PasswordAccess::remember(const platform::Sha256Digest& key, Clock::time_point now) {
    const std::lock_guard lock(remembered_mutex_);
    // Two requests with the same value can both be verified before either is remembered. Removing
    // the earlier entry keeps one list node per key and lets emplace below store the new expiry.
    if (const auto found = remembered_.find(key); found != remembered_.end()) {
        remembered_order_.erase(found->second.place);
        remembered_.erase(found);
    }
    // At 1024 entries the oldest goes, leaving 1023 before the new one is added. The map is erased
    // first, while front() still holds the key.
    if (remembered_.size() >= max_remembered) {
        remembered_.erase(remembered_order_.front());
        remembered_order_.pop_front();
    }
    remembered_order_.push_back(key);
    remembered_.emplace(key, Remembered{now + remember_time, std::prev(remembered_order_.end())});
}

}  // namespace orvane
