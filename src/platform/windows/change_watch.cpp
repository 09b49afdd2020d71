// Change notification on Windows: not offered to the open-file cache, which
// therefore stays off and every request opens its file afresh.
// (ReadDirectoryChangesW reports changes of names below a folder, but not
// reliably for changes made through another hard link, nor on every file
// system; the cache needs exact notification or none.)
#include "platform/change_watch.hpp"

#include <windows.h>

#include "platform/windows/system_error.hpp"

namespace orvane::platform {

Result<ChangeWatch> ChangeWatch::open() {
    return {ChangeWatch{}, windows::system_error(ERROR_NOT_SUPPORTED)};
}
Result<WatchId> ChangeWatch::watch(Handle, WatchSubject) {
    return {0, windows::system_error(ERROR_NOT_SUPPORTED)};
}
void ChangeWatch::unwatch(WatchId) {}
bool ChangeWatch::collect(std::vector<WatchEvent>&) {
    return false;
}
bool reports_every_change(Handle) {
    return false;
}

}  // namespace orvane::platform
