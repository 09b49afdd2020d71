/*
 * Tests how a file's validators, its entity tag and Last-Modified date, are derived and how the
 * conditional fields of a request are judged against them. One fixed file description and one
 * fixed clock keep tags and dates the same on each run. Tag lists, tag-only preconditions and
 * If-Range are put to their functions directly, while the order of all the fields together is
 * observed from outside, through the status of the answer that serve_open_file makes.
 */
#include "serve/conditional.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "serve/file_responder.hpp"

namespace orvane {
namespace {

constexpr std::int64_t now = 1782864000;  // 2026-07-01T00:00:00Z

platform::FileInfo file_info() {
    platform::FileInfo info;
    info.kind = platform::FileKind::Regular;
    info.length = 1000;
    // The date strings in the tests below are this second or one second to either side of it, so
    // they have to change together with it.
    info.modified_seconds = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    info.modified_nanoseconds = 123456789;
    info.device = 0x803;
    info.identity = 0x2a3b;
    return info;
}

TEST(Validators, LastModifiedIsTheModificationTimeButNeverLaterThanNow) {
    EXPECT_EQ(validators_of(file_info(), now).last_modified_value(),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    platform::FileInfo future = file_info();
    // An hour ahead of the clock, as a wrong system time or a copied file can leave it. The date
    // sent must then be now itself.
    future.modified_seconds = now + 3600;
    const Validators capped = validators_of(future, now);
    EXPECT_EQ(capped.last_modified, now);
    EXPECT_EQ(capped.last_modified_value(), "Wed, 01 Jul 2026 00:00:00 GMT");
}

TEST(Validators, EntityTagIsStrongAndChangesWithLengthTimeAndIdentity) {
    const std::string tag(validators_of(file_info(), now).etag());
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // The search starts behind the opening quote and must reach the last character first, so the
    // tag holds no quote inside. Beginning with a quote and not with W/ is what makes it strong.
    EXPECT_EQ(tag.find('"', 1), tag.size() - 1);
    // The clock caps only the date. If it entered the tag, an unchanged file would look new to a
    // cache on each request.
    EXPECT_EQ(validators_of(file_info(), now + 100).etag(), tag) << "the tag depends on the clock";

    // Starts with the tag of the unchanged file. Each of the five changes below must add one more,
    // so a size under 6 means that two descriptions share a tag.
    std::set<std::string> tags{tag};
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

    platform::FileInfo largest = file_info();
    // Extreme values give the widest numbers a tag can have to carry. It must still stay within 4
    // * 16 + 5 = 69 characters, and the closing quote shows that it was not cut off.
    largest.length = largest.device = largest.identity = UINT64_MAX;
    largest.modified_seconds = INT64_MAX;
    largest.modified_nanoseconds = 999999999;
    const Validators big = validators_of(largest, now);
    EXPECT_LE(big.etag().size(), 4 * 16 + 5u);  // fits a header value stored inline
    EXPECT_EQ(big.etag().back(), '"');
}

TEST(Validators, TagListsCompareWeaklyForNoneMatchAndStronglyForMatch) {
    const std::string_view tag = "\"3e8-abc\"";
    struct Case {
        std::string_view list;
        bool none_match, match;
    };
    // A W/ prefix spoils only the strong comparison, and a strong copy of the same tag later in
    // the list makes up for it. Empty elements between commas are skipped. A missing quote, a
    // missing comma, a lower-case w/ or a star that does not stand alone gives no match in either
    // comparison.
    const Case cases[] = {
        {"\"3e8-abc\"", true, true},
        {"W/\"3e8-abc\"", true, false},
        {"*", true, true},
        {" * ", true, true},
        {"\"x\", \"3e8-abc\"", true, true},
        {"\"x\",W/\"3e8-abc\" ,\"y\"", true, false},
        {"W/\"3e8-abc\", \"3e8-abc\"", true, true},
        {" ,\"3e8-abc\",", true, true},
        {"\"x\"", false, false},
        {"\"3e8-ab\"", false, false},
        {"3e8-abc", false, false},
        {"\"3e8-abc", false, false},
        {"w/\"3e8-abc\"", false, false},
        {"\"x\" \"3e8-abc\"", false, false},
        {"\"x\", *", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(none_match_list_matches(c.list, tag), c.none_match);
        EXPECT_EQ(match_list_matches(c.list, tag), c.match);
    }
}

// The conditional fields together, decided where a file answer is made, so
// that the order of RFC 9110 section 13.2.2 shows, Range last: every request
// asks for bytes 0-1, and the status says which step decided (412 and 304
// by the preconditions, 200 when If-Range does not hold, else 206).
TEST(Validators, PreconditionsAreEvaluatedInTheOrderOfRfc9110) {
    const platform::FileInfo info = file_info();
    // serve_open_file is not given this clock, yet its tag agrees with this one, because the tag
    // does not depend on the time of the request.
    const std::string tag(validators_of(info, now).etag());
    const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";  // Last-Modified
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
    using Field = std::optional<std::string>;
    struct Case {
        std::string name;
        // An absent field and an empty one differ: without If-Match the request goes on, while an
        // empty If-Match names no tag and gives 412.
        Field match, unmodified_since, none_match, modified_since, if_range;
        unsigned expected;
    };
    const Field none;
    FileAnswerOptions options;
    options.validators = true;
    // A date field that cannot be read as one date is treated as if absent: "yesterday" or two
    // dates in If-Unmodified-Since leave 206, where a readable earlier date gives 412. The
    // obsolete date forms count as readable. In the rows with both a tag field and its date field
    // the tag alone decides, so a matching If-Match with an earlier If-Unmodified-Since is still
    // 206.
    const Case cases[] = {
        {"no field", none, none, none, none, none, 206},
        // If-Match, compared strongly
        {"match: the tag", tag, none, none, none, none, 206},
        {"match: star", "*", none, none, none, none, 206},
        {"match: a list holding the tag", "\"x\", " + tag, none, none, none, none, 206},
        {"match: other tag", "\"other\"", none, none, none, none, 412},
        {"match: weak form of the tag", "W/" + tag, none, none, none, none, 412},
        {"match: not a tag", "bytes=0-1", none, none, none, none, 412},
        {"match: empty", "", none, none, none, none, 412},
        // If-Unmodified-Since, only without If-Match
        {"unmodified since: same date", none, same, none, none, none, 206},
        {"unmodified since: later date", none, after, none, none, none, 206},
        {"unmodified since: obsolete form", none, "Sunday, 06-Nov-94 08:49:37 GMT", none, none,
         none, 206},
        {"unmodified since: earlier date", none, before, none, none, none, 412},
        {"unmodified since: not a date", none, "yesterday", none, none, none, 206},
        {"unmodified since: two dates", none, same + ", " + same, none, none, none, 206},
        {"matching tag, earlier unmodified since", tag, before, none, none, none, 206},
        {"other tag, later unmodified since", "\"other\"", after, none, none, none, 412},
        // A failed precondition beats the fields that give 304
        {"match fails, none match matches", "\"other\"", none, tag, none, none, 412},
        {"unmodified since fails, modified since holds", none, before, none, after, none, 412},
        {"match holds, none match matches", tag, none, tag, none, none, 304},
        {"unmodified since holds, modified since holds", none, same, none, same, none, 304},
        // If-None-Match, compared weakly, and If-Modified-Since only without it
        {"none match: the tag", none, none, tag, none, none, 304},
        {"none match: weak form of the tag", none, none, "W/" + tag, none, none, 304},
        {"none match: star", none, none, "*", none, none, 304},
        {"none match: other tag", none, none, "\"other\"", none, none, 206},
        {"modified since: same date", none, none, none, same, none, 304},
        {"modified since: later date", none, none, none, after, none, 304},
        {"modified since: asctime form", none, none, none, "Sun Nov  6 08:49:37 1994", none, 304},
        {"modified since: earlier date", none, none, none, before, none, 206},
        {"modified since: not a date", none, none, none, "yesterday", none, 206},
        {"modified since: two dates", none, none, none, same + ", " + same, none, 206},
        {"other tag with a matching date", none, none, "\"other\"", same, none, 206},
        {"matching tag with an earlier date", none, none, tag, "Thu, 01 Jan 1970 00:00:00 GMT",
         none, 304},
        // If-Range last
        {"match holds, if-range holds", tag, none, none, none, tag, 206},
        {"match holds, if-range weak", "*", none, none, none, "W/" + tag, 200},
        {"unmodified since holds, if-range other date", none, same, none, none, before, 200},
        {"unmodified since fails, if-range holds", none, before, none, none, same, 412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead request;
        request.range = "bytes=0-1";
        // Only fields present in the row are assigned; the others stay as a new RequestHead has
        // them. The strings belong to cases and outlive the request.
        if (c.match) request.if_match = *c.match;
        if (c.unmodified_since) request.if_unmodified_since = *c.unmodified_since;
        if (c.none_match) request.if_none_match = *c.none_match;
        if (c.modified_since) request.if_modified_since = *c.modified_since;
        if (c.if_range) request.if_range = *c.if_range;
        // A default FileSource is enough, because the checks look at the status and, for 412, at
        // the fixed text and header count, but not at file contents.
        const Response response = serve_open_file(FileSource(), info, &request, options);
        EXPECT_EQ(response.status, c.expected);
        if (response.status == 412) {
            // Like the server's other status answers, without validators.
            EXPECT_EQ(response.memory_body(), "Precondition Failed");
            EXPECT_EQ(response.header_count, 0u);
        }
    }
}

// An answer whose one validator is a tag: the tag fields decide as for a
// file, and the date fields, having no date to compare with, change nothing.
TEST(Validators, TagOnlyPreconditionsIgnoreTheDateFields) {
    const std::string tag = "\"0123456789abcdef\"";
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    using Field = std::optional<std::string>;
    struct Case {
        std::string name;
        // since is written to both date fields, so one row covers both of them.
        Field match, none_match, since;  // since: both date fields
        Precondition expected;
    };
    const Field none;
    // The row with a failing If-Match and a matching If-None-Match fixes the order: the result is
    // Failed and not NotModified.
    const Case cases[] = {
        {"no field", none, none, none, Precondition::Proceed},
        {"none match: the tag", none, tag, none, Precondition::NotModified},
        {"none match: weak form", none, "W/" + tag, none, Precondition::NotModified},
        {"none match: star", none, "*", none, Precondition::NotModified},
        {"none match: other tag", none, "\"other\"", none, Precondition::Proceed},
        {"match: the tag", tag, none, none, Precondition::Proceed},
        {"match: other tag", "\"other\"", none, none, Precondition::Failed},
        {"match: weak form", "W/" + tag, none, none, Precondition::Failed},
        {"match fails before none match", "\"other\"", tag, none, Precondition::Failed},
        {"date fields alone", none, none, date, Precondition::Proceed},
        {"other tag with a date", none, "\"other\"", date, Precondition::Proceed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestHead request;
        if (c.match) request.if_match = *c.match;
        if (c.none_match) request.if_none_match = *c.none_match;
        // With a date to compare, an equal one would make If-Modified-Since answer NotModified.
        // Here the result must stay Proceed, as a tag is the only validator.
        if (c.since) request.if_modified_since = request.if_unmodified_since = *c.since;
        EXPECT_EQ(evaluate_tag_preconditions(request, tag), c.expected);
    }
}

TEST(Validators, IfRangeHoldsOnlyForTheStrongTagOrTheExactDate) {
    const Validators validators = validators_of(file_info(), now);
    const std::string tag(validators.etag());
    // Without the field nothing restricts the range, so it holds. A date must name the very second
    // of the file: one second later fails too, although If-Unmodified-Since would accept it. The
    // obsolete form holds since the dates are compared as times and not as text. Two tags fail
    // even if both are right, because the field takes a single validator.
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
        // Keeps the row without the field apart from the last row, whose value is present but
        // empty; the first expects true and the other false.
        SCOPED_TRACE(value.value_or("(absent)"));
        RequestHead request;
        // If-Range has a meaning only beside a Range field, so each request carries one.
        request.range = "bytes=0-1";
        if (value) request.if_range = *value;
        EXPECT_EQ(if_range_holds(request, validators, now), expected);
    }
}

}  // namespace
}  // namespace orvane
