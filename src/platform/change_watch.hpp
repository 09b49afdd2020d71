// Change notification: a watch on open files and folders that reports, without
// waiting, which of them changed since it was last asked, and whether the
// process's mount table changed (a mount placed over a watched folder changes
// what a name leads to without any change to the folder). The open-file cache
// keeps what it learnt of a file only while every object on its path is
// watched, and asks before each use. Where the system offers no notification
// (or refuses one), open() fails and the cache stays off.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.hpp"

namespace orvane::platform {

// What a watch reports. A folder: an entry renamed, moved in or out, or
// removed, and the folder's own metadata, renaming and removal. A file: its
// contents written or truncated, its metadata (permissions, link count,
// times), its renaming and removal.
enum class WatchSubject { File, Folder };

using WatchId = std::int64_t;

struct WatchEvent {
    WatchId id;
    bool ended;  // the system dropped the watch (its object was removed)
};

// One per thread: not shared between threads.
class ChangeWatch {
public:
    ChangeWatch() = default;

    // A new watch instance; an error where the system has none to give.
    static Result<ChangeWatch> open();

    // Watches the object an open handle refers to (never a name looked up
    // again, so the watch is on exactly what was opened). The system may give
    // the same id for the same object twice. Fails when the system's watch
    // limit is reached.
    Result<WatchId> watch(Handle object, WatchSubject subject);
    void unwatch(WatchId id);

    // Appends every pending event to events without waiting; when nothing
    // is pending this costs one system call. False when the system's queue
    // overflowed and events were lost, or when a file system was mounted or
    // unmounted anywhere in the process's view: what every watched name leads
    // to is then unknown, and the instance should be replaced.
    bool collect(std::vector<WatchEvent>& events);

    explicit operator bool() const { return static_cast<bool>(instance_); }

private:
    ChangeWatch(File instance, File mounts, File poller)
        : instance_(std::move(instance)), mounts_(std::move(mounts)), poller_(std::move(poller)) {}
    File instance_;  // the watches
    File mounts_;    // the mount table, which reports its changes
    File poller_;    // asked once for both
};

// True when every change to the file system holding object is reported to a
// ChangeWatch: false for network and user-space (FUSE) file systems, where a
// change made on another machine or by the file system itself goes unseen.
bool reports_every_change(Handle object);

}  // namespace orvane::platform
