// Win32 and Winsock codes as std::error_code. The layer makes them in
// std::system_category(); Boost.System on MinGW converts its own system codes
// (Asio's) into a category of its own, since the C++ library's system
// category there speaks errno. Both carry the same Win32 numbers.
#pragma once

#include <boost/system/error_code.hpp>
#include <system_error>

namespace orvane::platform::windows {

inline std::error_code system_error(unsigned long code) {
    return {static_cast<int>(code), std::system_category()};
}

// True when error holds a Win32 or Winsock code.
inline bool is_system_error(const std::error_code& error) {
    static const std::error_category& from_boost =
        std::error_code(boost::system::error_code(1, boost::system::system_category())).category();
    return error.category() == std::system_category() || error.category() == from_boost;
}

}  // namespace orvane::platform::windows
