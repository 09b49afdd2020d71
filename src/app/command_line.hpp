// The command line. A first argument "--help" or "-h" asks for the help text,
// "--version" or "-V" for the banner line, "--hash-password" for the stored
// text of a password read from standard input; any other first argument is the
// configuration file's name (a file named like an option is reached as
// ./--help), and later arguments are ignored.
#pragma once

#include <string>
#include <vector>

namespace orvane {

enum class CommandLineRequest { Serve, Help, Version, HashPassword };

// arguments: the program's name, then its arguments.
CommandLineRequest command_line_request(const std::vector<std::string>& arguments);

// Usage, every configuration key with its type and default, and where the
// manual is; lines of at most 80 columns.
std::string help_text();

}  // namespace orvane
