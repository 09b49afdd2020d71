// The two texts of a listing row: a byte count with a power-of-two unit, and a
// modification time as "{dd}-{Mon}-{yyyy} {HH}:{MM}" in UTC. Pure functions,
// safe to call from any thread; the one piece of state is the process-wide
// unit table, chosen once from the configuration at the first call that asks
// for it.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// Long units read "1.5 kiB", short units "1.5K"; small sizes are "5 bytes" or "5".
enum class SizeUnits { Long, Short };

// Appends the size text: "0" for no bytes, a whole number of bytes below 1024,
// otherwise the value in the largest unit not above it with one decimal
// (rounded to nearest, ties to even), e.g. 1048575 -> "1024.0 kiB".
void append_size(std::string& out, std::uint64_t size, SizeUnits units);
std::string format_size(std::uint64_t size, SizeUnits units);

// The unit table of this process, read from config().short_size_units on the
// first call and kept for the rest of the run.
SizeUnits process_size_units();
void append_size(std::string& out, std::uint64_t size);
std::string format_size(std::uint64_t size);

// Appends the UTC date text of seconds since 1970-01-01 00:00:00, e.g.
// "14-Nov-2023 22:13". Years have at least four digits ("0999", "-0001");
// outside the years -262143..262142 the text is "(unknown)".
void append_date(std::string& out, std::int64_t seconds);
std::string format_date(std::int64_t seconds);

}  // namespace orvane
