// The program's identity, fixed when it is built.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr std::string_view product_name = "OrvaneHTTP";
inline constexpr std::string_view program_version = "0.8.0";
inline constexpr std::string_view build_date = "2025-07-13";

}  // namespace orvane
