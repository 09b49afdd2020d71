// What each platform's implementation supplies to the code the platforms
// share (file.cpp), and what that code gives back to them: closing a handle,
// the error the last failed system call left, and the one way an opened
// handle becomes a Result. For this layer's own files only; nothing above the
// platform layer includes it. Each function acts on the calling thread only.
#pragma once

#include <system_error>

#include "platform/platform.hpp"

namespace orvane::platform::os {

// Closes handle (close(2), CloseHandle). An owner that lets a handle go has
// no use for an error, so none is returned.
void close(Handle handle);

// The error the calling thread's last failed system call left (errno,
// GetLastError()), as a code of std::system_category().
std::error_code last_error();

// The outcome of a call that opens: a File owning handle, or, when handle is
// invalid_handle, the calling thread's last error. Called right after that
// call, before anything else can change the last error.
Result<File> opened(Handle handle);

}  // namespace orvane::platform::os
