#include "serve/content_coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// The accepted codings as text, best first: "br zstd".
std::string accepted_text(std::optional<std::string_view> field,
                          const std::vector<ContentCoding>& configured) {
    std::string text;
    const AcceptedCodings accepted = accepted_codings(field, configured);
    for (ContentCoding coding : accepted.view()) {
        if (!text.empty()) text += ' ';
        text += coding_name(coding);
    }
    return text;
}

TEST(ContentCoding, AcceptedCodingsFollowTheWeightsThenTheConfiguredOrder) {
    using enum ContentCoding;
    const std::vector<ContentCoding> all = {Brotli, Zstd, Gzip};
    const std::vector<ContentCoding> gzip_first = {Gzip, Zstd, Brotli};
    struct Case {
        std::optional<std::string_view> field;
        std::vector<ContentCoding> configured;
        std::string expected;
    };
    const Case cases[] = {
        // No field, or an empty one: the original only.
        {std::nullopt, all, ""},
        {"", all, ""},
        // Equal weights keep the server's order.
        {"gzip, deflate, br, zstd", all, "br zstd gzip"},
        {"gzip, deflate, br, zstd", gzip_first, "gzip zstd br"},
        {"gzip, br", {Zstd, Gzip}, "gzip"},
        {"br", {}, ""},
        // Weights order the codings; q=0 refuses one.
        {"br;q=0.5, gzip;q=0.8, zstd;q=0.7", all, "gzip zstd br"},
        {"br;q=0, gzip", all, "gzip"},
        {"br;q=0.000, gzip;q=0.001", all, "gzip"},
        {"gzip;q=1.000, br;q=1.", all, "br gzip"},
        {"br;q=0., gzip;q=0.0", all, ""},
        // "*" covers the codings the list does not name, not those it does.
        {"*", all, "br zstd gzip"},
        {"*;q=0.5, gzip", all, "gzip br zstd"},
        {"br;q=0, *", all, "zstd gzip"},
        {"*;q=0, gzip;q=0.2", all, "gzip"},
        {"identity", all, ""},
        // identity weighted above a coding keeps the original before it; its
        // refusal changes nothing when no coding is accepted.
        {"identity;q=1, br;q=0.5, gzip", all, "gzip"},
        {"identity;q=0.5, br;q=0.5, zstd;q=0.4", all, "br"},
        {"identity;q=0, *;q=0", all, ""},
        {"identity;q=0, br", all, "br"},
        // Names and "q" ignore case; x-gzip is gzip; whitespace around
        // elements and separators is optional.
        {"BR;Q=0.5,GZip", all, "gzip br"},
        {"x-gzip", all, "gzip"},
        {"  br ;  q=0.5 ,\tzstd\t", all, "zstd br"},
        {",, ,br,,", all, "br"},
        // Parameters other than q and empty ones are passed over.
        {"br;level=5;q=0.5, zstd;;q=0.9", all, "zstd br"},
        {"br;", all, "br"},
        // A malformed element is ignored as though absent, a later element
        // for the same coding then counts; otherwise the first one counts.
        {"br;q=2, gzip", all, "gzip"},
        {"br;q=1.5, br;q=0.4, gzip;q=0.5", all, "gzip br"},
        {"br;q=0.5000", all, ""},
        {"br;q = 0.5", all, ""},
        {"br;q=, gzip", all, "gzip"},
        {"br;q=-1", all, ""},
        {"br;q=0x1", all, ""},
        {"br;=1, zstd;q", all, ""},
        {"b r, gz/ip, \"br\"", all, ""},
        {"gzip;q=0, gzip", all, ""},
        {"gzip;q=0.3, *;q=0.9", all, "br zstd gzip"},
        // Codings the server does not store are of no concern.
        {"deflate, compress, dcb", all, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field ? std::string("field \"").append(*c.field).append("\"") : "no field");
        EXPECT_EQ(accepted_text(c.field, c.configured), c.expected);
    }
}

TEST(ContentCoding, SiblingSuffixesAreTheToolsOwn) {
    EXPECT_EQ(sibling_suffix(ContentCoding::Brotli), ".br");
    EXPECT_EQ(sibling_suffix(ContentCoding::Zstd), ".zst");
    EXPECT_EQ(sibling_suffix(ContentCoding::Gzip), ".gz");
}

}  // namespace
}  // namespace orvane
