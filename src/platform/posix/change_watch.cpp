// Change notification on Linux: inotify, with the watch placed through the
// handle's /proc entry so that it lands on the object that was opened, and
// /proc/self/mountinfo, which reports a change of the mount table as a
// priority event. One epoll instance holds both, so asking costs one call.
#include "platform/change_watch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace orvane::platform {

#if defined(__linux__)

namespace {

int fd_of(Handle handle) {
    return static_cast<int>(handle.native());
}
using os::last_error;

constexpr std::uint32_t folder_events = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB |
                                        IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
constexpr std::uint32_t file_events = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

Result<ChangeWatch> ChangeWatch::open() {
    const int watches = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watches < 0) return {ChangeWatch{}, last_error()};
    File instance{Handle{watches}};
    const int mount_table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mount_table < 0) return {ChangeWatch{}, last_error()};
    File mounts{Handle{mount_table}};
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return {ChangeWatch{}, last_error()};
    File poller{Handle{epoll}};
    epoll_event watch_events{};
    watch_events.events = EPOLLIN;
    watch_events.data.fd = watches;
    // The mount table is always readable; a change shows as EPOLLPRI.
    epoll_event mount_events{};
    mount_events.events = EPOLLPRI;
    mount_events.data.fd = mount_table;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, watches, &watch_events) != 0 ||
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, mount_table, &mount_events) != 0) {
        return {ChangeWatch{}, last_error()};
    }
    return {ChangeWatch(std::move(instance), std::move(mounts), std::move(poller)), {}};
}

Result<WatchId> ChangeWatch::watch(Handle object, WatchSubject subject) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_of(object));
    // The /proc entry is followed to the open object itself.
    int id = ::inotify_add_watch(fd_of(instance_.get()), link,
                                 subject == WatchSubject::Folder ? folder_events : file_events);
    if (id < 0) return {0, last_error()};
    return {id, {}};
}

void ChangeWatch::unwatch(WatchId id) {
    ::inotify_rm_watch(fd_of(instance_.get()), static_cast<int>(id));
}

bool ChangeWatch::collect(std::vector<WatchEvent>& events) {
    epoll_event ready[2];
    int count;
    do {
        count = ::epoll_wait(fd_of(poller_.get()), ready, 2, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return false;
    bool watch_ready = false;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.fd == fd_of(mounts_.get())) return false;  // mounted or unmounted
        watch_ready = true;
    }
    if (!watch_ready) return true;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd_of(instance_.get()), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;  // EAGAIN: nothing more is pending
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) return false;
            if (event.wd >= 0) events.push_back({event.wd, (event.mask & IN_IGNORED) != 0});
        }
    }
}

bool reports_every_change(Handle object) {
    struct statfs info {};
    if (::fstatfs(fd_of(object), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs, virtiofs, ...)
        case 0x01021997:  // 9P (virtual machine and WSL shares)
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x73757245:  // Coda
        case 0x7461636F:  // OCFS2
        case 0x01161970:  // GFS2
        case 0x786F4256:  // VirtualBox shared folders
        case 0x47504653:  // GPFS
        case 0x0BD00BD0:  // Lustre
            return false;
        default: return true;
    }
}

#else

Result<ChangeWatch> ChangeWatch::open() {
    return {ChangeWatch{}, std::make_error_code(std::errc::not_supported)};
}
Result<WatchId> ChangeWatch::watch(Handle, WatchSubject) {
    return {0, std::make_error_code(std::errc::not_supported)};
}
void ChangeWatch::unwatch(WatchId) {}
bool ChangeWatch::collect(std::vector<WatchEvent>&) {
    return false;
}
bool reports_every_change(Handle) {
    return false;
}

#endif

}  // namespace orvane::platform
