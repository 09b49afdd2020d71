// The open-file cache: what serving a file learnt of it (the open file, its
// metadata, its canonical path, a small file's bytes or a larger file's
// mapping, from which small parts are sent), kept between requests
// by each worker thread for as long as change notification vouches for it.
//
// Freshness is exact, not a time window: every object on the file's path,
// from the base folder down to the file, is watched, and the pending
// notifications are read before every lookup, so a change that completed
// before a request arrived is seen by that request (a write, truncation,
// renaming, removal, a permission change, a change through another hard link,
// a folder on the path renamed or removed). Only files reached by plain names
// (no link, no "." or "..") are kept; everything else takes the uncached path.
// Where notification is unavailable, refused (a watch limit), lost (a queue
// overflow drops everything kept) or not trustworthy (network and FUSE file
// systems), requests take the uncached path too. A change of the mount table
// (a mount placed over a folder on a kept path, an unmount) drops everything.
//
// One instance per thread, used by that thread only: no locks. Bounded in
// entries (and so in descriptors: the workers' caches together hold at most a
// quarter of the process's descriptor limit), watches and held bytes; the
// least recently used entry goes first. An entry not used for the idle time is
// closed by a sweep that the worker's event loop runs, as is a kept file that
// was deleted, so the cache pins no deleted file's space and no mount (an
// unmount would find it busy) for longer than that.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "serve/responses.hpp"
#include "serve/safe_path.hpp"

namespace orvane {

// What a request for a kept file is answered from.
struct CachedFile {
    std::shared_ptr<const SharedFile> file;  // shared with answers in flight
    platform::FileInfo info;
    std::string canonical;  // for the "Full path" line and the content type
};

struct OpenFileCacheLimits {
    std::size_t entries = 1000;
    std::size_t watches = 8192;
    std::size_t held_bytes = 8 << 20;           // small files' bytes kept in memory, in all
    std::uint64_t held_file_limit = 16 * 1024;  // files up to this length are kept in memory
    std::chrono::steady_clock::duration idle =
        std::chrono::seconds(60);  // unused this long: closed
};

// How a cache gets its sweeps: schedule(context, at) must arrange one call of
// the cache's sweep() on the cache's thread at about `at`; a later call
// replaces an earlier one.
struct SweepScheduler {
    void (*schedule)(void* context, std::chrono::steady_clock::time_point at) = nullptr;
    void* context = nullptr;
};

class OpenFileCache {
public:
    using Clock = std::chrono::steady_clock;
    using ClockReading = Clock::time_point (*)();

    // now: the monotonic clock, which tests replace.
    explicit OpenFileCache(OpenFileCacheLimits limits, ClockReading now = &Clock::now);
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // False where the system gives no change notification: nothing is kept.
    bool active() const { return static_cast<bool>(watch_); }

    // The kept file for a decoded, trimmed request path of a binding, still
    // exactly as it was when kept; nullptr otherwise. For a kept name the
    // pending notifications are read first (one system call).
    const CachedFile* find(const SafePath& binding, std::string_view relative);

    // Called after relative was answered as a regular file opened by a plain
    // name: opens it again under watches and keeps it, unless a limit, the
    // file system, a name that is not plain or a change meanwhile forbids.
    void keep(const SafePath& binding, std::string_view relative);

    // Sweeps are asked of scheduler from now on: when an entry is kept while
    // none is due, and by each sweep that leaves entries (for when the least
    // recently used one falls idle). Without one, nothing is swept.
    void set_sweep_scheduler(SweepScheduler scheduler) { scheduler_ = scheduler; }
    // Reads the pending notifications (dropping what changed, a deleted file
    // too), then closes every entry unused for the idle time.
    void sweep();
    // Closes everything kept (the process ran out of descriptors).
    void clear();

    std::size_t size() const { return entries_.size(); }
    std::size_t watch_count() const { return slots_.size(); }

private:
    struct Slot {
        std::uint64_t serial;   // tells a reused watch id from the one before
        std::uint64_t version;  // changes with every event of the watch
        std::uint32_t users = 0;
    };
    struct WatchRef {
        platform::WatchId id;
        std::uint64_t serial;
        std::uint64_t version;
    };
    struct Entry {
        const SafePath* binding;
        std::string relative;
        CachedFile value;
        std::vector<WatchRef> watches;
        std::size_t held_bytes = 0;
        Clock::time_point last_used;
    };
    using Lru = std::list<Entry>;

    struct KeyView {
        const SafePath* binding;
        std::string_view relative;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& key) const;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const KeyView& a, const KeyView& b) const {
            return a.binding == b.binding && a.relative == b.relative;
        }
    };

    // Applies pending notifications: entries whose watches saw an event are
    // dropped; after an overflow everything is, and the watch starts afresh.
    // False when there was nothing to apply (every entry is still there).
    bool synchronise();
    bool unchanged(const std::vector<WatchRef>& watches) const;
    bool add_watch(platform::Handle object, platform::WatchSubject subject,
                   std::vector<WatchRef>& watches);
    void release(const std::vector<WatchRef>& watches);
    void drop(Lru::iterator entry);
    void start_afresh();

    OpenFileCacheLimits limits_;
    ClockReading now_;
    platform::ChangeWatch watch_;
    Lru entries_;  // most recently used first
    std::unordered_map<KeyView, Lru::iterator, KeyHash, KeyEqual> index_;
    std::unordered_map<platform::WatchId, Slot> slots_;
    std::unordered_map<const SafePath*, bool>
        trusted_bases_;  // on a file system that reports every change
    std::vector<platform::WatchEvent> events_;
    std::uint64_t next_serial_ = 0;
    std::uint64_t next_version_ = 0;
    std::size_t held_bytes_ = 0;
    SweepScheduler scheduler_;
    bool sweep_due_ = false;  // the scheduler was asked for a sweep that has not run
};

// The calling thread's cache, made on first use from the configuration;
// nullptr while the configuration turns the cache off or the system gives no
// notification. A worker hands it to the handler with each request it answers.
OpenFileCache* thread_file_cache();

// The descriptors each worker's cache may hold: a quarter of the process's
// descriptor limit shared among the workers. Set once at start-up, before
// any request; without it only openFileCache.entries bounds a cache.
void limit_file_cache_descriptors(std::optional<std::uint64_t> process_limit, unsigned workers);

// A worker thread's sweeps: the scheduler its cache will use (set before it
// serves, reset with {} before what context names goes away), and the call
// that scheduler arranges.
void set_thread_sweep_scheduler(SweepScheduler scheduler);
void sweep_thread_file_cache();
// Closes everything the calling thread's cache keeps.
void clear_thread_file_cache();

}  // namespace orvane
