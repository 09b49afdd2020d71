/*
 * Exercises a cache of rendered pages that is bounded by a number of entries and a time to live in
 * seconds. The tests pass the current time to each insertion and look-up, so expiry can be checked
 * to the nanosecond without sleeping. Most of them build a cache of their own; the logging test
 * instead installs the process-wide one and reads what it prints.
 */
#include "serve/listing_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "core/logging.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = ListingCache::Clock;

// An arbitrary fixed instant; the tests count from it instead of reading the clock.
const Clock::time_point t0 = Clock::time_point{} + 1h;

std::shared_ptr<const std::string> page(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// The page text served for key at now, or "(miss)".
std::string served(const ListingCache& cache, const ListingKey& key, Clock::time_point now) {
    // A null pointer means a miss, whether the key is absent or its page has expired.
    auto found = cache.get_from_cache(key, now);
    return found ? *found : "(miss)";
}

const ListingKey p{"/srv/p", "p"};
const ListingKey q{"/srv/q", "q"};
const ListingKey r{"/srv/r", "r"};

TEST(ListingCache, ServesStoredPageUntilStrictExpiry) {
    ListingCache cache(10, 60);
    EXPECT_EQ(served(cache, p, t0), "(miss)");
    cache.insert_into_cache(p, page("old"), t0);
    EXPECT_EQ(served(cache, p, t0), "old");
    EXPECT_EQ(served(cache, p, t0 + 59900ms), "old");
    EXPECT_EQ(served(cache, p, t0 + 60s - 1ns), "old");
    EXPECT_EQ(served(cache, p, t0 + 60s), "(miss)");  // expiry is strict
    EXPECT_TRUE(cache.holds(p));                      // a look-up does not remove it
    // Storing again starts a new lifetime from the time passed in, so this page lasts until t0 +
    // 120s.
    cache.insert_into_cache(p, page("new"), t0 + 60s);
    EXPECT_EQ(served(cache, p, t0 + 61s), "new");
}

TEST(ListingCache, EvictsInOrderOfFirstInsertion) {
    ListingCache cache(2, 60);
    cache.insert_into_cache(p, page("P"), t0);
    cache.insert_into_cache(q, page("Q"), t0);
    EXPECT_EQ(served(cache, p, t0), "P");  // use does not protect from eviction
    cache.insert_into_cache(r, page("R"), t0);
    EXPECT_EQ(served(cache, p, t0), "(miss)");
    EXPECT_EQ(served(cache, q, t0), "Q");
    EXPECT_EQ(served(cache, r, t0), "R");
    // P was evicted, so it returns as a new key at the back of the queue. That leaves Q as the
    // oldest, and Q goes next.
    cache.insert_into_cache(p, page("P2"), t0);
    EXPECT_EQ(served(cache, q, t0), "(miss)");
    EXPECT_EQ(served(cache, r, t0), "R");
    EXPECT_EQ(served(cache, p, t0), "P2");
    EXPECT_EQ(cache.size(), 2u);
}

TEST(ListingCache, ReplacedPageKeepsItsPlaceInTheQueue) {
    ListingCache cache(2, 60);
    cache.insert_into_cache(p, page("P"), t0);
    cache.insert_into_cache(q, page("Q"), t0 + 10s);
    // Replacement renews the lifetime but not the position: P2 would last until t0 + 120s, yet R
    // pushes it out a second later. Q, stored at t0 + 10s, is valid until t0 + 70s and stays.
    cache.insert_into_cache(p, page("P2"), t0 + 60s);  // P expired: replaced in place
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(served(cache, p, t0 + 61s), "P2");
    cache.insert_into_cache(r, page("R"), t0 + 61s);  // P is still the oldest key
    EXPECT_FALSE(cache.holds(p));
    EXPECT_EQ(served(cache, q, t0 + 61s), "Q");
    EXPECT_EQ(served(cache, r, t0 + 61s), "R");
}

TEST(ListingCache, ZeroTtlNeverServesButStillQueues) {
    // With no lifetime, the expiry equals the insertion time and the page is already stale at that
    // instant. Stale entries still take up room, so R evicts P as usual.
    ListingCache cache(2, 0);
    cache.insert_into_cache(p, page("P"), t0);
    EXPECT_EQ(served(cache, p, t0), "(miss)");
    cache.insert_into_cache(q, page("Q"), t0);
    cache.insert_into_cache(r, page("R"), t0);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.holds(p));
    EXPECT_TRUE(cache.holds(q));
    EXPECT_TRUE(cache.holds(r));
    EXPECT_EQ(served(cache, r, t0), "(miss)");
}

TEST(ListingCache, ZeroCapacityKeepsNothing) {
    // An insertion must cope with having no room even for its own entry: the size is still zero
    // after two of them.
    ListingCache cache(0, 60);
    cache.insert_into_cache(p, page("P"), t0);
    cache.insert_into_cache(q, page("Q"), t0);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(served(cache, q, t0), "(miss)");
}

TEST(ListingCache, HugeTtlSaturatesInsteadOfOverflowing) {
    ListingCache cache(2, std::numeric_limits<std::uint64_t>::max());
    // One second before the last time the clock can express, adding nearly any lifetime would
    // overflow. The expiry has to stop at the maximum instead, which leaves the page valid one
    // nanosecond before it.
    const auto late = Clock::time_point::max() - 1s;
    cache.insert_into_cache(p, page("P"), late);
    EXPECT_EQ(served(cache, p, Clock::time_point::max() - 1ns), "P");
    cache.insert_into_cache(q, page("Q"), t0);
    EXPECT_EQ(served(cache, q, t0 + 24h * 365 * 200), "Q");
}

TEST(ListingCache, KeyIsFolderAndRelativePathTogether) {
    ListingCache cache(10, 60);
    const ListingKey lower{"/srv/docs", "docs"};
    // The same folder reached under another spelling needs its own page, because the links in a
    // page follow the requested path.
    const ListingKey upper{"/srv/docs", "Docs"};
    const ListingKey other_binding{"/srv/other/docs", "docs"};
    cache.insert_into_cache(lower, page("links for /docs"), t0);
    EXPECT_EQ(served(cache, lower, t0), "links for /docs");
    EXPECT_EQ(served(cache, upper, t0), "(miss)");
    EXPECT_EQ(served(cache, other_binding, t0), "(miss)");
    // The hash must depend on which member holds which text; simply XORing the two member hashes
    // would make these keys collide.
    EXPECT_NE(std::hash<ListingKey>{}({"a", "b"}), std::hash<ListingKey>{}({"b", "a"}));
}

TEST(ListingCache, HitSharesTheStoredPage) {
    ListingCache cache(10, 60);
    auto stored = page(std::string(100000, 'x'));
    // The address is taken before the move, which leaves the local pointer empty. Comparing it
    // later proves that hits hand out the stored object and not a copy.
    const std::string* address = stored.get();
    cache.insert_into_cache(p, std::move(stored), t0);
    auto first = cache.get_from_cache(p, t0);
    auto second = cache.get_from_cache(p, t0 + 1s);
    EXPECT_EQ(first.get(), address);
    EXPECT_EQ(second.get(), address);
    // A replaced page stays alive for whoever still holds it.
    cache.insert_into_cache(p, page("new"), t0 + 2s);
    EXPECT_EQ(first->size(), 100000u);
}

TEST(ListingCache, LogsDebugLinesWithQuotedFolder) {
    const LogLevel saved = log::max_level;
    // Its own destination: a test before it may have sent the log elsewhere.
    LoggingConfig settings;
    settings.level = LogLevel::Debug;
    ASSERT_FALSE(log::setup_logging(settings));
    testing::internal::CaptureStdout();
    // Installing the cache writes the "Creating cache" line, so the capture has to be running by
    // now.
    install_listing_cache(3, 7);
    const ListingKey key{"/srv/a \"b\"\\c", "x"};
    // This look-up comes before the insertion: the debug line is written for a miss too.
    listing_cache().get_from_cache(key, t0);
    listing_cache().insert_into_cache(key, page("page"), t0);
    const std::string output = testing::internal::GetCapturedStdout();
    // The level is shared by the whole process, so it is put back before the checks and for the
    // tests that follow.
    log::max_level = saved;

    EXPECT_NE(output.find("DEBUG] Creating cache with 3 entries and TTL 7 seconds\n"),
              std::string::npos)
        << output;
    // The folder is logged in double quotes, with a backslash before each quote and backslash
    // inside it.
    EXPECT_NE(output.find("DEBUG] get_from_cache: \"/srv/a \\\"b\\\"\\\\c\"\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("DEBUG] insert_into_cache: \"/srv/a \\\"b\\\"\\\\c\"\n"),
              std::string::npos)
        << output;
    // The installed cache took 7 as its lifetime in seconds: a hit at six, a miss at exactly
    // seven.
    EXPECT_EQ(served(listing_cache(), key, t0 + 6s), "page");
    EXPECT_EQ(served(listing_cache(), key, t0 + 7s), "(miss)");
}

}  // namespace
}  // namespace orvane
