#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

// Shared by both platforms: the Windows build runs it under Wine against CNG.

namespace orvane::platform {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 4231 test case 2, and a key longer than the hash's block (hashed first).
TEST(Crypto, HmacSha256MatchesTheStandardVectors) {
    EXPECT_EQ(hex(hmac_sha256(bytes_of("Jefe"), "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::string long_key(131, '\xaa');
    EXPECT_EQ(hex(hmac_sha256(bytes_of(long_key),
                              "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Vectors from another implementation (Python's hashlib.pbkdf2_hmac), one
// with a UTF-8 password holding a colon and a space.
TEST(Crypto, Pbkdf2Sha256MatchesAnIndependentImplementation) {
    struct Case {
        std::string password;
        std::string expected;
    };
    const Case cases[] = {
        {"password", "f00b02e07ff5e3b94594410c0a72f524cce210859a486bd72c1ee333830825a3"},
        {"pa:ss w\xc3\xb6rt", "c6eca841474e13f6bd4e07c7a04bff51c988f32dfd95efb7b870983d7e6428b2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        std::vector<std::uint8_t> derived(32);
        ASSERT_FALSE(pbkdf2_sha256(c.password, bytes_of("saltsalt"), 10000, derived));
        EXPECT_EQ(hex(derived), c.expected);
    }
}

TEST(Crypto, RandomBytesDifferFromCallToCall) {
    std::vector<std::uint8_t> first(32), second(32);
    ASSERT_FALSE(random_bytes(first));
    ASSERT_FALSE(random_bytes(second));
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::vector<std::uint8_t>(32));
}

}  // namespace
}  // namespace orvane::platform
