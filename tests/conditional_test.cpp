/*
 * Checks how a file's length, times and identity become HTTP validators, and how a request's
 * conditions are judged against them. validators_of turns a FileInfo and a clock reading into an
 * entity tag and a Last-Modified second; evaluate_preconditions and if_range_holds then weigh
 * those against fields of a request, and none_match_list_matches compares one list with one tag.
 * Where a file is needed the tests start from file_info() and the constant now, so no result
 * depends on the machine's clock or disk. If-None-Match accepts the weak form of a tag, while
 * If-Range needs the strong tag or the exact date.
 */
#include "conditional.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvane {
namespace {

constexpr std::int64_t now = 1782864000;  // 2026-07-01T00:00:00Z

// Each call returns a fresh value, so a test can alter one field without disturbing the others.
// The length of 1000 is 3e8 in hexadecimal.
platform::FileInfo file_info() {
    platform::FileInfo info;
    info.kind = platform::FileKind::Regular;
    info.length = 1000;
    info.modified_seconds = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    info.modified_nanoseconds = 123456789;
    info.device = 0x803;
    info.identity = 0x2a3b;
    return info;
}

// A modification time ahead of the clock is cut back to it: now + 3600 gives now, printed as
// midnight and not as one o'clock.
TEST(Validators, LastModifiedIsTheModificationTimeButNeverLaterThanNow) {
    EXPECT_EQ(validators_of(file_info(), now).last_modified_value(),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    platform::FileInfo future = file_info();
    future.modified_seconds = now + 3600;
    const Validators capped = validators_of(future, now);
    EXPECT_EQ(capped.last_modified, now);
    EXPECT_EQ(capped.last_modified_value(), "Wed, 01 Jul 2026 00:00:00 GMT");
}

// The quote checks together demand an opening quote with no W/ before it, a closing quote, and
// none between them.
TEST(Validators, EntityTagIsStrongAndChangesWithLengthTimeAndIdentity) {
    const std::string tag(validators_of(file_info(), now).etag());
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(tag.find('"', 1), tag.size() - 1);
    EXPECT_EQ(validators_of(file_info(), now + 100).etag(), tag) << "the tag depends on the clock";

    std::set<std::string> tags{tag};
    // Applies one change to a fresh copy, so the set should hold the first tag and five variants,
    // 1 + 5 = 6. Two equal tags would shrink it.
    auto changed = [&](auto change) {
        platform::FileInfo info = file_info();
        change(info);
        return std::string(validators_of(info, now).etag());
    };
    tags.insert(changed([](platform::FileInfo& i) { i.length += 1; }));
    tags.insert(changed([](platform::FileInfo& i) { i.modified_seconds += 1; }));
    tags.insert(changed([](platform::FileInfo& i) { i.modified_nanoseconds += 1; }));
    tags.insert(changed([](platform::FileInfo& i) { i.device += 1; }));
    tags.insert(changed([](platform::FileInfo& i) { i.identity += 1; }));
    EXPECT_EQ(tags.size(), 6u) << "some change of the file left its tag as it was";

    // With the 64-bit fields at their largest the tag may take at most 4 * 16 + 5 = 69 bytes, and
    // its closing quote shows that it was not cut off.
    platform::FileInfo largest = file_info();
    largest.length = largest.device = largest.identity = UINT64_MAX;
    largest.modified_seconds = INT64_MAX;
    largest.modified_nanoseconds = 999999999;
    const Validators big = validators_of(largest, now);
    EXPECT_LE(big.etag().size(), 4 * 16 + 5u);  // fits a header value stored inline
    EXPECT_EQ(big.etag().back(), '"');
}

// A star counts only as the sole member, the W/ prefix only in capitals, and empty members are
// passed over. A missing comma ends the match even when the right tag follows.
TEST(Validators, NoneMatchListsCompareWeakly) {
    const std::string_view tag = "\"3e8-abc\"";
    const std::pair<std::string_view, bool> cases[] = {
        {"\"3e8-abc\"", true},
        {"W/\"3e8-abc\"", true},
        {"*", true},
        {" * ", true},
        {"\"x\", \"3e8-abc\"", true},
        {"\"x\",W/\"3e8-abc\" ,\"y\"", true},
        {" ,\"3e8-abc\",", true},
        {"\"x\"", false},
        {"\"3e8-ab\"", false},
        {"3e8-abc", false},
        {"\"3e8-abc", false},
        {"w/\"3e8-abc\"", false},
        {"\"x\" \"3e8-abc\"", false},
        {"\"x\", *", false},
        {"", false},
    };
    for (const auto& [list, expected] : cases) {
        SCOPED_TRACE(list);
        EXPECT_EQ(none_match_list_matches(list, tag), expected);
    }
}

// Once If-None-Match is given, the date is not consulted: another tag proceeds despite an equal
// date, and a matching tag gives NotModified despite an earlier one.
TEST(Validators, NoneMatchTakesPrecedenceOverModifiedSince) {
    const Validators validators = validators_of(file_info(), now);
    const std::string tag(validators.etag());
    struct Case {
        std::string name;
        std::optional<std::string> none_match, modified_since;
        Precondition expected;
    };
    const Case cases[] = {
        {"no field", {}, {}, Precondition::Proceed},
        {"tag matches", tag, {}, Precondition::NotModified},
        {"weak form of the tag", "W/" + tag, {}, Precondition::NotModified},
        {"other tag", "\"other\"", {}, Precondition::Proceed},
        {"star", "*", {}, Precondition::NotModified},
        {"same date", {}, "Sun, 06 Nov 1994 08:49:37 GMT", Precondition::NotModified},
        {"later date", {}, "Sun, 06 Nov 1994 08:49:38 GMT", Precondition::NotModified},
        {"asctime date", {}, "Sun Nov  6 08:49:37 1994", Precondition::NotModified},
        {"earlier date", {}, "Sun, 06 Nov 1994 08:49:36 GMT", Precondition::Proceed},
        {"not a date", {}, "yesterday", Precondition::Proceed},
        {"two dates",
         {},
         "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT",
         Precondition::Proceed},
        {"other tag with a matching date", "\"other\"", "Sun, 06 Nov 1994 08:49:37 GMT",
         Precondition::Proceed},
        {"matching tag with an earlier date", tag, "Thu, 01 Jan 1970 00:00:00 GMT",
         Precondition::NotModified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead request;
        if (c.none_match) request.if_none_match = *c.none_match;
        if (c.modified_since) request.if_modified_since = *c.modified_since;
        EXPECT_EQ(evaluate_preconditions(request, validators, now), c.expected);
    }
}

// Unlike If-Modified-Since, a later date fails here: 08:49:38 does not hold for a file of
// 08:49:37. An absent field sets no condition, and a list of tags is refused.
TEST(Validators, IfRangeHoldsOnlyForTheStrongTagOrTheExactDate) {
    const Validators validators = validators_of(file_info(), now);
    const std::string tag(validators.etag());
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {tag, true},
        {" " + tag + " ", true},
        {"W/" + tag, false},
        {"\"other\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {tag + ", " + tag, false},
        {"bytes=0-1", false},
        {"", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        RequestHead request;
        request.range = "bytes=0-1";
        if (value) request.if_range = *value;
        EXPECT_EQ(if_range_holds(request, validators, now), expected);
    }
}

}  // namespace
}  // namespace orvane
