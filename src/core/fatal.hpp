// The fatal stop: an unrecoverable start-up failure. Its report goes to
// standard error and the process ends at once with fatal_exit_status.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr int fatal_exit_status = 2;

[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace orvane
