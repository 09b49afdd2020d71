// The program's identity, fixed when it is built.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view product_name = "OrvaneHTTP";
inline constexpr std::string_view program_version = "0.8.0";
inline constexpr std::string_view build_date = "2025-07-13";

// The banner: the first line of start-up, and all that --version prints.
inline std::string banner_line() {
    return std::string(product_name)
        .append(" version ")
        .append(program_version)
        .append(" (")
        .append(build_date)
        .append(")");
}

}  // namespace orvane
