/*
 * Chooses what the program does from its first argument alone, and builds the help text from the
 * list that config_keys() returns, so a key added there shows up without a change here. The key
 * list is read twice: the first pass finds the widest key and type, which the second needs before
 * it can pad any row. Both functions only return a value, so printing and exiting are left to the
 * caller.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "serve/builtin_resources.hpp"

// ORVANE_INSTALLED_MANUAL: where installing puts the manual, set by the build.

namespace orvane {

CommandLineRequest command_line_request(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return CommandLineRequest::Serve;
    const std::string_view first = arguments[1];
    if (first == "--help" || first == "-h") return CommandLineRequest::Help;
    if (first == "--version" || first == "-V") return CommandLineRequest::Version;
    if (first == "--hash-password") return CommandLineRequest::HashPassword;
    return CommandLineRequest::Serve;
}

namespace {

// Columns of UTF-8 text: one per character (every byte but continuation bytes).
std::size_t columns(std::string_view text) {
    // The bytes C3 A9 form one character and count once, since A9 & C0 is 80.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A line already at width or beyond stays as it is, with no space added.
void pad_to(std::string& line, std::size_t width) {
    std::size_t used = columns(line);
    if (used < width) line.append(width - used, ' ');
}

}  // namespace

std::string help_text() {
    std::string text =
        "Usage: orvane_http [CONFIG]    serve as CONFIG says (default: config.json)\n"
        "       orvane_http --help      this text (also -h)\n"
        "       orvane_http --version   the version line (also -V)\n"
        "       orvane_http --hash-password\n"
        "                               reads one password line from standard input and\n"
        "                               prints the text to store in basicAuth.users\n"
        "A configuration file whose name starts like an option is given as ./NAME.\n"
        "\n"
        "Configuration keys, with type and default (other keys are ignored):\n";
    const std::vector<ConfigKeyHelp> keys = config_keys();
    std::size_t key_width = 0;
    std::size_t type_width = 0;
    for (const ConfigKeyHelp& key : keys) {
        key_width = std::max(key_width, columns(key.key));
        type_width = std::max(type_width, columns(key.type));
    }
    for (const ConfigKeyHelp& key : keys) {
        std::string line = "  " + key.key;
        // With a widest key of 20 columns and a widest type of 7, types start at column 24 and
        // defaults at column 32, counted from 0.
        pad_to(line, 2 + key_width + 2);
        line.append(key.type);
        pad_to(line, 2 + key_width + 2 + type_width + 1);
        line.append(key.default_text).push_back('\n');
        text += line;
    }
    // The macro must expand to a string literal, as it is joined to its neighbours at compile
    // time.
    text += "\nManual: " ORVANE_INSTALLED_MANUAL "\n        ";
    text.append(manual_resource).append(" in the source tree\n        http://ADDRESS");
    text.append(manual_url).append(" while showServerSignature is not 0\n");
    return text;
}

}  // namespace orvane
