#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace orvane {
namespace {

std::string encoded(std::string_view bytes) {
    std::string out;
    append_base64(out,
                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return out;
}

// RFC 4648 section 10's vectors, both ways, and a byte of every high bit.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00:", 4), "//4AOg=="},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encoded(bytes), text);
        EXPECT_EQ(decode_base64(text), bytes);
    }
}

TEST(Base64, RefusesWhatIsNotCanonicalPaddedBase64) {
    const std::string refused[] = {
        "Zg",        // no padding
        "Zg=",       // a length that is not a multiple of four
        "Zg==Zg==",  // padding inside
        "Z===",      // three padding characters
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set, one padding character
        "Zm9v!A==",  // a character outside the alphabet
        "Zm9-",      // the URL alphabet
        "Zm9 v",     // a space
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_base64(text).has_value());
    }
}

}  // namespace
}  // namespace orvane
