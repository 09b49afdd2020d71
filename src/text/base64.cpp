/*
 * Converts bytes to padded base64 and back, moving three bytes or four characters at a time
 * through a 24-bit group. The encoder appends to the caller's string, while the decoder builds its
 * own and gives it up at the first fault, so no partial result gets out.
 */
#include "text/base64.hpp"

namespace orvane {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of alphabet: the two must agree on each position. "=" gives -1 too, which is how
// padding in a wrong place is refused.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out.push_back(alphabet[group >> 18]);
        out.push_back(alphabet[group >> 12 & 63]);
        out.push_back(alphabet[group >> 6 & 63]);
        out.push_back(alphabet[group & 63]);
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return;
    // Absent bytes count as zero: "M" alone becomes 0x4D0000, so 19 and 16, written "TQ==".
    const std::uint32_t group = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[group >> 12 & 63]);
    out.push_back(left == 2 ? alphabet[group >> 6 & 63] : '=');
    out.push_back('=');
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Padding is recognised in the last group alone; elsewhere "=" reaches sextet and fails.
        if (last) padding = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k >= 4 - padding) {
                group <<= 6;
                continue;
            }
            const int value = sextet(text[i + k]);
            if (value < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
        // The bits the padding leaves over must be zero.
        if (padding == 2 && (group & 0xffff) != 0) return std::nullopt;
        // "TWE=" gives 0x4D6100 and is accepted as "Ma"; "TWF=" gives 0x4D6140, whose low byte is
        // not zero, and is refused.
        if (padding == 1 && (group & 0xff) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace orvane
