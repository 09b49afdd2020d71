/*
 * Checks how a Range field and a file length become a pair of inclusive bounds with a whole-file
 * flag, and how that result prints. One table runs through process_range, covering odd spellings,
 * overflow and empty files; a second test fixes the debug text, which failure messages also use.
 */
#include "serve/range.hpp"

#include <gtest/gtest.h>

namespace orvane {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// ProcessedRange and not in the unnamed one below.
void PrintTo(const ProcessedRange& range, std::ostream* out) {
    *out << debug_text(range);
}

namespace {

struct RangeCase {
    // nullopt stands for a request without the field.
    std::optional<std::string_view> value;
    std::uint64_t length;
    // nullopt means that the field counts as absent; a field that is merely malformed gives the
    // whole file instead.
    std::optional<ProcessedRange> expected;
};

TEST(ProcessRange, LenientSingleRangeTable) {
    constexpr std::uint64_t max = UINT64_MAX;
    // The lower bound may exceed the upper one: "bytes=1000-" of 1000 gives 1000 to 999.
    // "bytes=-200" gives 1000 - 200 = 800 to 999. In "bytes=100-199,300-399" the piece after the
    // first dash, "199,300", is no number, so the end falls back to 999. An unreadable start
    // becomes 0, as in "bytes= 100-199", whereas an empty one asks for a suffix.
    const RangeCase cases[] = {
        {std::nullopt, 1000, std::nullopt},
        {"bytes=0-499", 1000, ProcessedRange{0, 499, false}},
        {"bytes=500-", 1000, ProcessedRange{500, 999, false}},
        {"bytes=-200", 1000, ProcessedRange{800, 999, false}},
        {"bytes=0-0", 1000, ProcessedRange{0, 0, false}},
        {"bytes=0-999", 1000, ProcessedRange{0, 999, true}},
        {"bytes=0-", 1000, ProcessedRange{0, 999, true}},
        {"bytes=0-5000", 1000, ProcessedRange{0, 999, true}},
        {"bytes=-2000", 1000, ProcessedRange{0, 999, true}},
        {"bytes=-0", 1000, ProcessedRange{1000, 999, false}},
        {"bytes=1000-", 1000, ProcessedRange{1000, 999, false}},
        {"bytes=1000-2000", 1000, ProcessedRange{1000, 999, false}},
        {"bytes=600-500", 1000, ProcessedRange{600, 500, false}},
        {"bytes=0-99,200-299", 1000, ProcessedRange{0, 999, true}},
        {"bytes=100-199,300-399", 1000, ProcessedRange{100, 999, false}},
        {"bytes=5-5-5", 1000, ProcessedRange{5, 5, false}},
        {"bytes=+5-+10", 1000, ProcessedRange{5, 10, false}},
        {"bytes= 100-199", 1000, ProcessedRange{0, 199, false}},
        {"bytes=100 - 199", 1000, ProcessedRange{0, 999, true}},
        {"Bytes=0-10", 1000, ProcessedRange{0, 999, true}},
        {"items=0-10", 1000, ProcessedRange{0, 999, true}},
        {"bytes=", 1000, ProcessedRange{0, 999, true}},
        {"bytes=5", 1000, ProcessedRange{0, 999, true}},
        {"bytes=-", 1000, ProcessedRange{0, 999, true}},
        {"bytes=++5-", 1000, ProcessedRange{0, 999, true}},
        {"bytes=-5-", 1000, ProcessedRange{995, 999, false}},  // the third piece is ignored
        {"bytes=18446744073709551615-", 1000, ProcessedRange{max, 999, false}},
        {"bytes=18446744073709551616-", 1000, ProcessedRange{0, 999, true}},  // overflow: invalid
        {"bytes=0-1\x80", 1000, std::nullopt},                                // not visible ASCII
        {"bytes=0-1\x01", 1000, std::nullopt},
        {"bytes=\t0-1", 1000, ProcessedRange{0, 1, false}},  // tab allowed, "\t0" is not a number
        // An empty file: last wraps to 2^64 - 1.
        {std::nullopt, 0, std::nullopt},
        {"bytes=0-", 0, ProcessedRange{0, max, true}},
        {"bytes=-5", 0, ProcessedRange{0, max, true}},
        {"bytes=0-0", 0, ProcessedRange{0, 0, false}},
    };
    for (const RangeCase& c : cases) {
        // Names the field and the length in a failure, as the rows have no names of their own.
        SCOPED_TRACE(std::string(c.value.value_or("(absent)")) + " of " + std::to_string(c.length));
        RequestHead head;
        head.range = c.value;
        EXPECT_EQ(process_range(head, c.length), c.expected);
    }
}

TEST(ProcessRange, DebugText) {
    // The text is compared in full, spacing included.
    EXPECT_EQ(debug_text({500, 999, false}),
              "ProcessedRange { lower_bound: 500, upper_bound: 999, full_file: false }");
    // The largest 64-bit value, which an empty file yields as its last position, must print
    // unsigned and not as -1.
    EXPECT_EQ(
        debug_text({0, 18446744073709551615u, true}),
        "ProcessedRange { lower_bound: 0, upper_bound: 18446744073709551615, full_file: true }");
}

}  // namespace
}  // namespace orvane
