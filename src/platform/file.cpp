// The owner of an open handle and the result of opening one, the same on
// every platform; the system calls behind them come from each platform's
// implementation (os.hpp).
#include <utility>

#include "platform/os.hpp"
#include "platform/platform.hpp"

namespace orvane::platform {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != invalid_handle) os::close(handle_);
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (handle_ != invalid_handle) os::close(handle_);
}

Handle File::release() {
    return std::exchange(handle_, invalid_handle);
}

Result<File> os::opened(Handle handle) {
    if (handle == invalid_handle) return {File{}, last_error()};
    return {File{handle}, {}};
}

}  // namespace orvane::platform
