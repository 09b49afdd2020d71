// The configuration reader on arbitrary text. Besides not crashing (or
// recursing without bound), the reader must answer every text with a Config or
// an error in its debug form whose position lies inside the text, and its
// verdict must not depend on whitespace after the document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/config.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "config_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// Reads the decimal number that follows key in text ("line: 3").
std::size_t number_after(std::string_view text, std::string_view key) {
    std::size_t at = text.rfind(key);
    if (at == std::string_view::npos) fail("no position in error", text);
    std::size_t value = 0;
    bool any = false;
    for (at += key.size(); at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<std::size_t>(text[at] - '0');
        any = true;
    }
    if (!any) fail("position without digits", text);
    return value;
}

// Error("message", line: L, column: C) with L a line of text and C within it.
void check_error(std::string_view text, std::string_view error) {
    if (!error.starts_with("Error(\"") || !error.ends_with(")"))
        fail("error not in debug form", error);
    std::size_t line = number_after(error, ", line: ");
    std::size_t column = number_after(error, ", column: ");
    std::size_t lines = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        ++lines;
        if (lines == line) line_start = i + 1;
    }
    if (line < 1 || line > lines) fail("error line outside the text", error);
    std::size_t line_end = text.find('\n', line_start);
    std::size_t line_length =
        (line_end == std::string_view::npos ? text.size() : line_end) - line_start;
    // A column counts the bytes consumed on the line, the line feed included
    // when the problem is the line's end.
    if (column > line_length + 1) fail("error column outside its line", error);
}

void check_config(const orvane::Config& config) {
    using orvane::LogOutput;
    if (config.log.output.kind == LogOutput::Kind::File && config.log.output.path.empty()) {
        fail("file output without a path", "");
    }
    if (config.log.output.kind != LogOutput::Kind::File && !config.log.output.path.empty()) {
        fail("path for a console output", config.log.output.path);
    }
    if (static_cast<int>(config.log.level) > static_cast<int>(orvane::LogLevel::Trace)) {
        fail("log level out of range", "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::variant<orvane::Config, std::string> result = orvane::parse_config(text);

    if (const auto* error = std::get_if<std::string>(&result)) {
        check_error(text, *error);
        return 0;
    }
    const auto& config = std::get<orvane::Config>(result);
    check_config(config);

    // Whitespace after a document changes nothing; anything else after it is
    // trailing characters.
    const std::variant<orvane::Config, std::string> padded = orvane::parse_config(text + " \r\n\t");
    if (const auto* error = std::get_if<std::string>(&padded))
        fail("trailing whitespace refused", *error);
    if (!(std::get<orvane::Config>(padded) == config))
        fail("trailing whitespace changed the result", text);
    const std::variant<orvane::Config, std::string> trailed = orvane::parse_config(text + "\n0");
    const auto* trailing_error = std::get_if<std::string>(&trailed);
    if (trailing_error == nullptr ||
        trailing_error->find("trailing characters") == std::string::npos) {
        fail("a value after the document was accepted", text);
    }
    return 0;
}
