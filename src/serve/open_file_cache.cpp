/*
 * Keeps recently served files open, so a later request for the same name skips opening and reading
 * metadata, and drops each one once a change notification touches the file or a folder on its
 * path. A list ordered by last use holds the entries, an index finds them by binding and relative
 * name, and numbered slots count how many entries share a watch. Lookups and insertions first take
 * in pending notifications, which move slot versions on; an entry is good only while the versions
 * it recorded still stand. There is no locking: each thread builds its own instance on first use,
 * and a scheduled sweep closes idle entries.
 */
#include "serve/open_file_cache.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "platform/paths.hpp"

namespace orvane {

namespace {

// The components of a plain name: no empty component, no "." or "..".
bool split_plain_name(std::string_view relative, std::vector<std::string>& components) {
    components.clear();
    if (relative.empty()) return false;
    std::size_t start = 0;
    // Runs one step past the end so that the last component is closed as well: "a/b" gives "a" and
    // "b", while "a/", "/a" and "a//b" each meet an empty part and are refused.
    for (std::size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && !platform::is_separator(relative[i])) continue;
        std::string_view part = relative.substr(start, i - start);
        if (part.empty() || part == "." || part == "..") return false;
        components.emplace_back(part);
        start = i + 1;
    }
    return true;
}

// An identity is unique only within its device, so both must agree.
bool same_object(const platform::FileInfo& a, const platform::FileInfo& b) {
    return a.device == b.device && a.identity == b.identity;
}

// Reads the whole file of length bytes; false when it holds another count now.
bool read_whole(platform::Handle file, std::uint64_t length, std::string& out) {
    out.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < out.size()) {
        auto got = platform::read_at(file, out.data() + done, out.size() - done, done);
        if (!got || got.value == 0) return false;
        done += got.value;
    }
    // Asks for one byte beyond the expected length: a file that shrank ends the loop above early,
    // and one that grew is caught here. For a length of 0 this is the only read.
    char probe;
    auto after = platform::read_at(file, &probe, 1, done);
    return after && after.value == 0;
}

}  // namespace

// The binding counts by address, so one relative name under two bindings makes two keys.
std::size_t OpenFileCache::KeyHash::operator()(const KeyView& key) const {
    return std::hash<std::string_view>()(key.relative) ^
           (std::hash<const void*>()(key.binding) * 31);
}

OpenFileCache::OpenFileCache(OpenFileCacheLimits limits, ClockReading now)
    : limits_(limits), now_(now) {
    auto opened = platform::ChangeWatch::open();
    if (opened) watch_ = std::move(opened.value);
}

// The pointer returned leads into the entry's list node, so it holds only until that entry is
// dropped, which a later find, keep, sweep or clear may do.
const CachedFile* OpenFileCache::find(const SafePath& binding, std::string_view relative) {
    // Only a name that is kept needs the pending notifications read.
    const KeyView key{&binding, relative};
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    // Looked up again only when the notifications dropped anything.
    if (synchronise()) {
        // The notifications may have erased the very entry found above, leaving its iterator
        // dangling.
        found = index_.find(key);
        if (found == index_.end()) return nullptr;
    }
    // Relinking the node keeps the iterators stored in the index valid. The front is the latest
    // used and the back the oldest, an order that eviction and sweep rely on.
    entries_.splice(entries_.begin(), entries_, found->second);
    found->second->last_used = now_();
    return &found->second->value;
}

void OpenFileCache::keep(const SafePath& binding, std::string_view relative) {
    if (!active() || limits_.entries == 0 || !binding.base_folder()) return;
    thread_local std::vector<std::string> components;
    if (!split_plain_name(relative, components)) return;
    // A base folder on a network or FUSE file system keeps nothing: asked
    // once, so that its misses cost no watch placed only to be taken back.
    auto [trusted, first_time] = trusted_bases_.try_emplace(&binding, false);
    if (first_time) trusted->second = platform::reports_every_change(binding.base_folder().get());
    if (!trusted->second) return;
    // Done before the test for an existing entry, so that a stale one is dropped first and the
    // name can be kept anew.
    synchronise();
    if (index_.contains(KeyView{&binding, relative})) return;
    while (entries_.size() >= limits_.entries) drop(std::prev(entries_.end()));

    // Each folder is watched before a name is looked up in it, and the file
    // is opened again once its own watch is in place: whatever changes after
    // a watch is placed is reported, and what is kept was seen after that.
    std::vector<WatchRef> watches;
    // This handle only borrows, first from the binding and then from opened_folder, so it must be
    // set again whenever opened_folder takes over the next folder.
    platform::Handle folder = binding.base_folder().get();
    platform::File opened_folder;
    bool kept = false;
    Entry entry{&binding, std::string(relative), {}, {}, 0, {}};
    // Runs once; each break leaves kept false, so the watches placed so far are given back in one
    // place below.
    do {
        if (!add_watch(folder, platform::WatchSubject::Folder, watches)) break;
        bool folders_watched = true;
        // Walks all components but the last. For "a/b/c.txt" the base, a and b are watched here
        // and the file later, four watches in all.
        for (std::size_t i = 0; i + 1 < components.size() && folders_watched; ++i) {
            auto next = platform::open_beneath(folder, components[i]);
            auto info = next ? platform::file_info(next.value.get())
                             : platform::Result<platform::FileInfo>{};
            folders_watched = next && info && info.value.kind == platform::FileKind::Directory &&
                              add_watch(next.value.get(), platform::WatchSubject::Folder, watches);
            if (folders_watched) {
                opened_folder = std::move(next.value);
                folder = opened_folder.get();
            }
        }
        if (!folders_watched) break;

        auto first = platform::open_beneath(folder, components.back());
        if (!first) break;
        auto first_info = platform::file_info(first.value.get());
        if (!first_info || first_info.value.kind != platform::FileKind::Regular) break;
        if (!platform::reports_every_change(folder) ||
            !platform::reports_every_change(first.value.get()))
            break;
        if (!add_watch(first.value.get(), platform::WatchSubject::File, watches)) break;
        auto file = platform::open_beneath(folder, components.back());
        if (!file) break;
        auto info = platform::file_info(file.value.get());
        // If the name was replaced between the two opens, the watch sits on the former file and
        // would miss changes to this one.
        if (!info || !same_object(info.value, first_info.value)) break;

        auto shared = std::make_shared<SharedFile>();
        // Contents are copied only if the file is small enough and the total stays within the
        // budget; otherwise it is mapped and the entry's held_bytes stays 0, so drop subtracts
        // just what was added.
        if (info.value.length <= limits_.held_file_limit &&
            held_bytes_ + info.value.length <= limits_.held_bytes) {
            shared->contents.emplace();
            if (!read_whole(file.value.get(), info.value.length, *shared->contents)) break;
            entry.held_bytes = static_cast<std::size_t>(info.value.length);
        } else {
            shared->mapping = platform::map_for_sending(file.value.get(), info.value.length);
        }
        shared->file = std::move(file.value);
        entry.value.file = std::move(shared);
        entry.value.info = info.value;
        entry.value.canonical = binding.canonical_base();
        platform::append_lexically(entry.value.canonical, relative, entry.value.canonical.size());

        // Anything that happened while the watches were being placed counts.
        synchronise();
        // An event since a watch was placed has moved its slot's version past the recorded one,
        // and a restart has emptied the slots; either way the entry is not kept.
        kept = active() && unchanged(watches);
    } while (false);

    if (!kept) {
        release(watches);
        return;
    }
    entry.watches = std::move(watches);
    entry.last_used = now_();
    held_bytes_ += entry.held_bytes;
    entries_.push_front(std::move(entry));
    // The key views the name inside the list node, so it can be made only after the entry has been
    // moved there.
    index_.emplace(KeyView{entries_.front().binding, entries_.front().relative}, entries_.begin());
    if (!sweep_due_ && scheduler_.schedule != nullptr) {
        sweep_due_ = true;
        scheduler_.schedule(scheduler_.context, entries_.front().last_used + limits_.idle);
    }
}

void OpenFileCache::sweep() {
    sweep_due_ = false;
    synchronise();
    const Clock::time_point now = now_();
    // The back is the oldest, so the first entry still fresh ends the search.
    while (!entries_.empty() && now - entries_.back().last_used >= limits_.idle) {
        drop(std::prev(entries_.end()));
    }
    if (entries_.empty() || scheduler_.schedule == nullptr) return;
    sweep_due_ = true;
    // Aims at the moment the oldest remaining entry falls idle: with a limit of 60 s and a last
    // use at 100 s, a sweep at 130 s asks for the next at 160 s. With nothing left none is asked
    // for, and the next keep starts the chain again.
    scheduler_.schedule(scheduler_.context, entries_.back().last_used + limits_.idle);
}

void OpenFileCache::clear() {
    while (!entries_.empty()) drop(std::prev(entries_.end()));
}

// Returns true whenever events arrived or were lost, even if no entry fell, so callers must then
// treat the iterators they hold as stale.
bool OpenFileCache::synchronise() {
    events_.clear();
    if (!watch_.collect(events_)) {
        start_afresh();
        return true;
    }
    if (events_.empty()) return false;
    for (const platform::WatchEvent& event : events_) {
        auto slot = slots_.find(event.id);
        if (slot == slots_.end()) continue;
        if (event.ended) {
            // The system has dropped the watch: its id is no longer ours.
            slots_.erase(slot);
        } else {
            // Versions come from one counter for the whole cache, so a new one never equals a
            // recorded one: an entry that noted 7 fails once its slot stands at 12.
            slot->second.version = ++next_version_;
        }
    }
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        auto next = std::next(entry);
        if (!unchanged(entry->watches)) drop(entry);
        entry = next;
    }
    return true;
}

// A missing slot means the watch ended, another serial that its id was given out again, and
// another version that something changed.
bool OpenFileCache::unchanged(const std::vector<WatchRef>& watches) const {
    for (const WatchRef& ref : watches) {
        auto slot = slots_.find(ref.id);
        if (slot == slots_.end() || slot->second.serial != ref.serial ||
            slot->second.version != ref.version) {
            return false;
        }
    }
    return true;
}

bool OpenFileCache::add_watch(platform::Handle object, platform::WatchSubject subject,
                              std::vector<WatchRef>& watches) {
    // Room for one more watch, made by letting the oldest entries go.
    while (slots_.size() >= limits_.watches && !entries_.empty()) drop(std::prev(entries_.end()));
    if (slots_.size() >= limits_.watches) return false;
    auto id = watch_.watch(object, subject);
    if (!id) return false;
    // An object already watched under this id shares its slot, and the user count keeps that slot
    // alive when an older entry sharing it is evicted.
    auto [slot, created] = slots_.try_emplace(id.value, Slot{++next_serial_, ++next_version_});
    ++slot->second.users;
    watches.push_back({id.value, slot->second.serial, slot->second.version});
    return true;
}

void OpenFileCache::release(const std::vector<WatchRef>& watches) {
    for (const WatchRef& ref : watches) {
        auto slot = slots_.find(ref.id);
        // A reference from before its watch ended must not lower the count of a newer slot with
        // the same id.
        if (slot == slots_.end() || slot->second.serial != ref.serial) continue;
        if (--slot->second.users == 0) {
            watch_.unwatch(ref.id);
            slots_.erase(slot);
        }
    }
}

void OpenFileCache::drop(Lru::iterator entry) {
    release(entry->watches);
    held_bytes_ -= entry->held_bytes;
    // Must come before the node is erased, since the index key views the name stored in it.
    index_.erase(KeyView{entry->binding, entry->relative});
    entries_.erase(entry);
}

void OpenFileCache::start_afresh() {
    // Events were lost: nothing kept can be vouched for. A new instance
    // replaces the old one, whose watches end with it.
    index_.clear();
    entries_.clear();
    slots_.clear();
    held_bytes_ = 0;
    // Emptied first, so that a failed open does not leave the instance that lost events in use.
    // The serial counter runs on, so references taken earlier cannot match new slots.
    watch_ = platform::ChangeWatch{};
    auto opened = platform::ChangeWatch::open();
    if (opened) watch_ = std::move(opened.value);
}

namespace {

// Written once at start-up, before any worker serves.
std::optional<std::size_t> descriptors_per_thread;

thread_local SweepScheduler thread_scheduler;
// Lets the functions below leave a thread without a cache as it is, instead of building one just
// to sweep or clear it.
thread_local bool thread_cache_made = false;

}  // namespace

void limit_file_cache_descriptors(std::optional<std::uint64_t> process_limit, unsigned workers) {
    if (!process_limit) {
        descriptors_per_thread.reset();
        return;
    }
    // A quarter of the process limit, split among the workers: 1024 descriptors and 4 workers
    // allow 64 entries each. With 300 workers the share rounds down to 0, and thread_file_cache
    // then makes no cache.
    descriptors_per_thread = static_cast<std::size_t>(*process_limit / 4 / std::max(workers, 1u));
}

// The initialiser runs once per thread and a null result is remembered too, so a thread whose
// cache is disabled or could not start does not try again.
OpenFileCache* thread_file_cache() {
    thread_local std::unique_ptr<OpenFileCache> cache = []() -> std::unique_ptr<OpenFileCache> {
        thread_cache_made = true;
        const OpenFileCacheConfig& settings = config().open_file_cache;
        OpenFileCacheLimits limits;
        limits.entries = static_cast<std::size_t>(settings.entries);
        // Every entry holds a descriptor, which connections need more.
        if (descriptors_per_thread)
            limits.entries = std::min(limits.entries, *descriptors_per_thread);
        if (!settings.enabled || limits.entries == 0) return nullptr;
        limits.watches = static_cast<std::size_t>(settings.watches);
        limits.idle = std::chrono::seconds(settings.idle);
        auto made = std::make_unique<OpenFileCache>(limits);
        if (!made->active()) return nullptr;
        made->set_sweep_scheduler(thread_scheduler);
        return made;
    }();
    return cache.get();
}

void set_thread_sweep_scheduler(SweepScheduler scheduler) {
    // Remembered even when no cache exists yet; thread_file_cache hands it over when it builds
    // one.
    thread_scheduler = scheduler;
    if (thread_cache_made) {
        if (OpenFileCache* cache = thread_file_cache()) cache->set_sweep_scheduler(scheduler);
    }
}

void sweep_thread_file_cache() {
    if (!thread_cache_made) return;
    if (OpenFileCache* cache = thread_file_cache()) cache->sweep();
}

void clear_thread_file_cache() {
    if (!thread_cache_made) return;
    if (OpenFileCache* cache = thread_file_cache()) cache->clear();
}

}  // namespace orvane
