/*
 * Stores rendered pages in a map for look-up, beside a queue of pointers to the map's own keys
 * that gives the order of eviction. An insert stamps the page with an expiry worked out from the
 * caller's clock reading; a look-up compares that stamp with its own reading and leaves a stale
 * entry where it is. Map and queue change together under the exclusive lock, so both hold the same
 * keys whenever it is released. The process-wide instance has to be installed before
 * listing_cache() is called.
 */
#include "serve/listing_cache.hpp"

#include <limits>
#include <mutex>

#include "core/logging.hpp"

std::size_t std::hash<orvane::ListingKey>::operator()(
    const orvane::ListingKey& key) const noexcept {
    std::size_t seed = std::hash<std::string>{}(key.folder);
    // Boost's hash_combine mix, so that ("a", "b") and ("b", "a") differ.
    seed ^=
        std::hash<std::string>{}(key.relative) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed ^ static_cast<std::size_t>(key.relative_links);
}

namespace orvane {

namespace {

ListingCache::Clock::duration saturated_ttl(std::uint64_t ttl_seconds) {
    using Duration = ListingCache::Clock::duration;
    // Cut down to whole seconds, so a ttl below it converts to clock ticks without overflow. With
    // 64-bit nanosecond ticks it is 9223372036.
    constexpr auto longest_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    if (ttl_seconds >= static_cast<std::uint64_t>(longest_seconds)) return Duration::max();
    return std::chrono::seconds(static_cast<std::int64_t>(ttl_seconds));
}

// now + ttl, or the latest representable instant when that would overflow.
ListingCache::Clock::time_point expiry(ListingCache::Clock::time_point now,
                                       ListingCache::Clock::duration ttl) {
    using TimePoint = ListingCache::Clock::time_point;
    // The sign is tested first because max() - now would itself overflow for a negative reading;
    // for such a reading now + ttl cannot pass the maximum.
    if (now.time_since_epoch().count() > 0 && ttl > TimePoint::max() - now) return TimePoint::max();
    return now + ttl;
}

std::unique_ptr<ListingCache> process_cache;

}  // namespace

ListingCache::ListingCache(std::uint64_t capacity, std::uint64_t ttl_seconds)
    : capacity_(capacity), ttl_(saturated_ttl(ttl_seconds)) {}

std::shared_ptr<const std::string> ListingCache::get_from_cache(const ListingKey& key,
                                                                Clock::time_point now) const {
    ORVANE_LOG(LogLevel::Debug, log::cache_target,
               "get_from_cache: ", log::debug_quoted(key.folder));
    std::shared_lock lock(mutex_);
    auto found = entries_.find(key);
    // The comparison is strict: with a ttl of 0 a page is a miss even at the instant it was
    // stored.
    if (found == entries_.end() || !(found->second.expires_at > now)) return nullptr;
    // The returned pointer shares ownership, so the page outlives an eviction that happens after
    // the lock is released.
    return found->second.page;
}

void ListingCache::insert_into_cache(const ListingKey& key, std::shared_ptr<const std::string> page,
                                     Clock::time_point now) {
    ORVANE_LOG(LogLevel::Debug, log::cache_target,
               "insert_into_cache: ", log::debug_quoted(key.folder));
    // This also protects the eviction loop below, whose condition would hold for an empty-capacity
    // cache at any queue length.
    if (capacity_ == 0) return;
    const Clock::time_point expires_at = expiry(now, ttl_);
    // The key is copied before the lock, which is then held as briefly as possible.
    ListingKey owned_key = key;
    std::unique_lock lock(mutex_);
    auto found = entries_.find(owned_key);
    if (found != entries_.end()) {
        // A refreshed page keeps the key's place in the queue: it may be the next to go.
        found->second.page = std::move(page);
        found->second.expires_at = expires_at;
        return;
    }
    while (!queue_.empty() && queue_.size() >= capacity_) {
        // The queue's pointer aims at the key inside the entry, so it is followed and popped
        // before the erase destroys that key.
        auto oldest = entries_.find(*queue_.front());
        queue_.pop_front();
        entries_.erase(oldest);
    }
    auto inserted =
        entries_.emplace(std::move(owned_key), CachedPage{std::move(page), expires_at}).first;
    queue_.push_back(&inserted->first);
}

std::size_t ListingCache::size() const {
    std::shared_lock lock(mutex_);
    return queue_.size();
}

bool ListingCache::holds(const ListingKey& key) const {
    std::shared_lock lock(mutex_);
    return entries_.contains(key);
}

void install_listing_cache(std::uint64_t capacity, std::uint64_t ttl_seconds) {
    ORVANE_LOG(LogLevel::Debug, log::cache_target, "Creating cache with ", capacity,
               " entries and TTL ", ttl_seconds, " seconds");
    // A second call would destroy the earlier cache and leave references to it dangling.
    process_cache = std::make_unique<ListingCache>(capacity, ttl_seconds);
}

ListingCache& listing_cache() {
    return *process_cache;
}

}  // namespace orvane
