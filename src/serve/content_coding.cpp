/*
 * Works out from an Accept-Encoding value which configured codings a client takes, best first.
 * accepted_codings splits the list at commas, weight_of and qvalue turn each q parameter into
 * thousandths, and the weights are stored by Slot. A second pass over the configured codings then
 * sorts them by weight. Malformed elements are skipped without rejecting the rest of the list.
 */
#include "serve/content_coding.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace orvane {

namespace {

bool is_whitespace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_whitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

// tchar of RFC 9110 section 5.6.2.
bool is_token(std::string_view text) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               marks.find(c) != std::string_view::npos;
    });
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> qvalue(std::string_view text) {
    // Integers in thousandths make the comparisons exact: "0.75" is 7 * 100 + 5 * 10 = 750. The
    // length limit of 5 allows three decimals, and "0." is accepted as 0.
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (char digit : text.substr(2)) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value += (digit - '0') * scale;
        scale /= 10;
    }
    // Catches a one with nonzero decimals, such as "1.001", which adds up to 1001.
    if (value > 1000) return std::nullopt;
    return value;
}

// The weight of one list element from the text after its name's ";": 1000
// without a q parameter; nothing when the element is malformed. Empty
// parameters (RFC 9110 section 5.6.6) and parameters other than q are
// passed over.
std::optional<int> weight_of(std::string_view parameters) {
    int weight = 1000;
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        if (parameter.empty()) continue;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !is_token(parameter.substr(0, equals)))
            return std::nullopt;
        if (!equals_ignoring_ascii_case(parameter.substr(0, equals), "q")) continue;
        const std::optional<int> q = qvalue(parameter.substr(equals + 1));
        if (!q) return std::nullopt;
        // A later q replaces an earlier one, so "q=0.5;q=0.8" weighs 800.
        weight = *q;
    }
    return weight;
}

// Slots of the names that matter here: the three codings, identity and "*".
enum Slot : std::size_t { brotli, zstd, gzip, identity, any, slot_count };

std::optional<Slot> slot_named(std::string_view name) {
    if (equals_ignoring_ascii_case(name, "br")) return brotli;
    if (equals_ignoring_ascii_case(name, "zstd")) return zstd;
    if (equals_ignoring_ascii_case(name, "gzip") || equals_ignoring_ascii_case(name, "x-gzip"))
        return gzip;
    if (equals_ignoring_ascii_case(name, "identity")) return identity;
    if (name == "*") return any;
    return std::nullopt;
}

Slot slot_of(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Brotli: return brotli;
        case ContentCoding::Zstd: return zstd;
        case ContentCoding::Gzip: return gzip;
    }
    return gzip;
}

}  // namespace

AcceptedCodings accepted_codings(std::optional<std::string_view> accept_encoding,
                                 std::span<const ContentCoding> configured) {
    AcceptedCodings accepted;
    if (!accept_encoding || configured.empty()) return accepted;

    std::array<std::optional<int>, slot_count> weights{};  // by Slot; empty: not named
    std::string_view list = *accept_encoding;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const std::size_t semicolon = element.find(';');
        const std::string_view name = trimmed(element.substr(0, semicolon));
        if (!is_token(name)) continue;  // also skips the empty elements a list may hold
        const std::optional<Slot> slot = slot_named(name);
        // The first usable weight for a slot wins, and "x-gzip" shares the slot of "gzip". A
        // malformed weight leaves the slot empty, so in "gzip;q=2, gzip;q=0.5" the second element
        // counts.
        if (!slot || weights[*slot]) continue;
        weights[*slot] = semicolon == std::string_view::npos
                             ? std::optional<int>(1000)
                             : weight_of(element.substr(semicolon + 1));
    }

    // A coding weighted below an explicitly weighted identity is not preferred
    // to the original.
    const int least = std::max(weights[identity].value_or(0), 1);
    // Runs parallel to accepted.codings: each weight belongs to the coding at the same position,
    // so both are shifted together.
    std::array<int, 3> weight_in_order{};
    for (ContentCoding coding : configured) {
        if (accepted.count == accepted.codings.size()) break;
        // "*" covers just the codings not named: with "br;q=0, *;q=0.5" Brotli stays at 0 while
        // gzip gets 500. A coding covered by neither gets 0.
        const int weight = weights[slot_of(coding)].value_or(weights[any].value_or(0));
        // The threshold is never below 1, so weight 0 always excludes a coding. With "gzip;q=0.5,
        // identity;q=0.8" it is 800, and gzip at 500 is dropped.
        if (weight < least) continue;
        // Insertion keeps ties in the configured order.
        std::size_t at = accepted.count;
        // With Brotli, Zstd and Gzip configured in that order, "gzip, br;q=0.5, zstd" gives Zstd,
        // Gzip, Brotli: Gzip moves past Brotli's 500 but stops at Zstd's equal 1000.
        while (at > 0 && weight_in_order[at - 1] < weight) {
            accepted.codings[at] = accepted.codings[at - 1];
            weight_in_order[at] = weight_in_order[at - 1];
            --at;
        }
        accepted.codings[at] = coding;
        weight_in_order[at] = weight;
        ++accepted.count;
    }
    return accepted;
}

std::string_view sibling_suffix(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Brotli: return ".br";
        case ContentCoding::Zstd: return ".zst";
        case ContentCoding::Gzip: return ".gz";
    }
    return ".gz";
}

}  // namespace orvane
