#include "core/fatal.hpp"

#include <string>

#include "core/logging.hpp"
#include "platform/platform.hpp"

namespace orvane {

void fatal_stop(std::string_view message) {
    std::string report = "Fatal error: ";
    report.append(message);
    report.push_back('\n');
    // Lines the workers have gathered in their current turn are not lost.
    log::flush_all_lines();
    platform::write_all(platform::standard_error(), report);
    platform::exit_now(fatal_exit_status);
}

}  // namespace orvane
