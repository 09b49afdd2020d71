/*
 * Checks password hashing from both sides: a freshly made text is parsed, rendered again and
 * verified, a fixed vector pins the derivation, and a table of texts pins the parser. A stored
 * text has four fields parted by dollar signs: scheme, iteration count, base64 salt and base64
 * hash. The tests assert that the kind is Hash before they use the parsed hash.
 */
#include "core/password_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// A made text reads back as a hash of the default cost, verifies its own
// password only, and two texts of one password differ (fresh salts).
TEST(PasswordHash, MadeTextVerifiesItsPasswordOnly) {
    std::error_code error;
    const std::optional<std::string> text = make_password_hash("pa:ss wörd", error);
    ASSERT_TRUE(text) << error.message();
    EXPECT_TRUE(text->starts_with("pbkdf2-sha256$100000$")) << *text;
    const StoredPassword stored = read_stored_password(*text);
    ASSERT_EQ(stored.kind, StoredPasswordKind::Hash);
    EXPECT_EQ(stored.hash.salt.size(), password_salt_bytes);
    // Rendering the parsed fields must give back the same text, so parsing loses nothing.
    EXPECT_EQ(password_hash_text(stored.hash), *text);
    EXPECT_TRUE(verify_password("pa:ss wörd", stored.hash));
    EXPECT_FALSE(verify_password("pa:ss word", stored.hash));
    EXPECT_FALSE(verify_password("", stored.hash));
    EXPECT_NE(make_password_hash("pa:ss wörd", error), text);
}

// A vector made by another implementation (Python's hashlib.pbkdf2_hmac
// ("sha256", b"password", b"saltsalt", 10000)): the derivation is the
// standard one, so stored texts move between machines and systems.
TEST(PasswordHash, DerivesAnIndependentImplementationsVector) {
    const StoredPassword stored = read_stored_password(
        "pbkdf2-sha256$10000$c2FsdHNhbHQ=$8AsC4H/147lFlEEMCnL1JMziEIWaSGvXLB7jM4MIJaM=");
    ASSERT_EQ(stored.kind, StoredPasswordKind::Hash);
    EXPECT_TRUE(verify_password("password", stored.hash));
    EXPECT_FALSE(verify_password("Password", stored.hash));
}

TEST(PasswordHash, ReadsWhatIsAHashAndTellsTheRest) {
    const std::string salt = "c2FsdHNhbHQ=";                                  // 8 bytes
    const std::string hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes
    struct Case {
        std::string text;
        StoredPasswordKind kind;
    };
    using enum StoredPasswordKind;
    // The exact lower-case scheme prefix decides between the two failures: without it a text is
    // NotAHash, with it any later error is Malformed. The count is plain decimal from 10000 to
    // 10000000 with no leading zero, so 9999 and 10000001 fall just outside.
    const Case cases[] = {
        {"pbkdf2-sha256$10000$" + salt + "$" + hash, Hash},
        {"pbkdf2-sha256$10000000$" + salt + "$" + hash, Hash},
        {"hunter2", NotAHash},
        {"", NotAHash},
        {"PBKDF2-SHA256$10000$" + salt + "$" + hash, NotAHash},
        {"pbkdf2-sha256$", Malformed},
        {"pbkdf2-sha256$10000$" + salt, Malformed},
        {"pbkdf2-sha256$10000$" + salt + "$" + hash + "$", Malformed},
        {"pbkdf2-sha256$9999$" + salt + "$" + hash, Malformed},
        {"pbkdf2-sha256$10000001$" + salt + "$" + hash, Malformed},
        {"pbkdf2-sha256$010000$" + salt + "$" + hash, Malformed},
        {"pbkdf2-sha256$1e5$" + salt + "$" + hash, Malformed},
        {"pbkdf2-sha256$99999999999999999999$" + salt + "$" + hash, Malformed},
        {"pbkdf2-sha256$10000$c2FsdA==$" + hash, Malformed},   // a 4-byte salt
        {"pbkdf2-sha256$10000$" + salt + "$AAAA", Malformed},  // a 3-byte hash
        {"pbkdf2-sha256$10000$" + salt + "$not base64!", Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const StoredPassword stored = read_stored_password(c.text);
        EXPECT_EQ(stored.kind, c.kind);
        // A problem text comes with Malformed alone.
        EXPECT_EQ(stored.problem.empty(), c.kind != Malformed);
    }
}

TEST(PasswordHash, ConstantTimeComparisonIsAnEquality) {
    EXPECT_TRUE(equal_in_constant_time("", ""));
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    // The texts differ in the last byte, then the first, then in length alone, so a comparison
    // that skips either end or stops at the shorter text fails here.
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_in_constant_time("xbc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abcd"));
}

}  // namespace
}  // namespace orvane
