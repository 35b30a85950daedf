/*
 * Converts bytes to padded base64 and back, three bytes to four characters at a time through one
 * 24-bit group; both directions use the same alphabet, where a character's position is its 6-bit
 * value.
 */
#include "gateway/fleet/base64.hpp"

#include <cstdint>

namespace tunnel {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c)
{
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // The cast keeps a byte of 0x80 or more from sign-extending into the group's upper bits.
        // The single byte "M" (0x4D) makes 0x4D0000, whose sextets 19 and 16 give "TQ" and then
        // "==".
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts in the last group only; an '=' anywhere else reaches sextet, gets -1 and
        // refuses the text.
        const int pads = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int value = j >= 4 - static_cast<std::size_t>(pads) ? 0 : sextet(text[i + j]);
            if (value < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        out += static_cast<char>(group >> 16 & 0xff);
        if (pads < 2) out += static_cast<char>(group >> 8 & 0xff);
        if (pads < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

}  // namespace tunnel
