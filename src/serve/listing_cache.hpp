// A cache of rendered listing pages (start-up installs one for the process and
// hands it to every binding's handler): a bounded first-in-first-out store
// with a time to live. At most `capacity` keys are held; a page is served
// while its expiry instant lies strictly after the caller's `now`; when room is
// needed the key stored earliest goes first, however often it was used. An
// expired page is not removed by a look-up; a later insert of the same key
// replaces it in place, keeping the key's place in the queue.
//
// A capacity of 0 keeps no page at all: every insert is dropped.
//
// Thread safety: one reader-writer lock; look-ups share it, inserts hold it
// alone, and nothing done under it can fail. Pages are immutable and shared,
// so a hit copies no text. Time is passed in by the caller (a monotonic clock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace orvane {

// A page depends on the folder listed and on the request path it was rendered
// for (its title and links), so both make up the key.
struct ListingKey {
    std::string folder;           // canonical path of the folder
    std::string relative;         // the request's cleaned relative path
    bool relative_links = false;  // the page's links are relative to it
    bool operator==(const ListingKey&) const = default;
};

}  // namespace orvane

template <>
struct std::hash<orvane::ListingKey> {
    std::size_t operator()(const orvane::ListingKey& key) const noexcept;
};

namespace orvane {

class ListingCache {
public:
    using Clock = std::chrono::steady_clock;

    // An empty cache; no memory is reserved ahead. A ttl too large for the
    // clock saturates to the latest representable instant.
    ListingCache(std::uint64_t capacity, std::uint64_t ttl_seconds);

    // The page stored for key if it has not expired at now, else nullptr.
    std::shared_ptr<const std::string> get_from_cache(const ListingKey& key,
                                                      Clock::time_point now) const;

    // Stores page for key until now + ttl, evicting the oldest keys when full.
    void insert_into_cache(const ListingKey& key, std::shared_ptr<const std::string> page,
                           Clock::time_point now);

    // Number of keys held, expired or not.
    std::size_t size() const;
    // Whether key is held, expired or not.
    bool holds(const ListingKey& key) const;

private:
    struct CachedPage {
        std::shared_ptr<const std::string> page;
        Clock::time_point expires_at;
    };

    std::uint64_t capacity_;
    Clock::duration ttl_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<ListingKey, CachedPage> entries_;
    // Every key of entries_, oldest first; each points at its key inside entries_
    // (node-based map: the address stays valid until that entry is erased).
    std::deque<const ListingKey*> queue_;
};

// Creates the process-wide cache; called once by start-up before any request.
// Logs "Creating cache with {size} entries and TTL {ttl} seconds" first.
void install_listing_cache(std::uint64_t capacity, std::uint64_t ttl_seconds);
// The process-wide cache; install_listing_cache must have run.
ListingCache& listing_cache();

}  // namespace orvane
