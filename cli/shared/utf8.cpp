/*
 * Converts between bytes and code points from either end of a view. decodeRune holds the validity
 * rules; decodeLastRune looks back for a lead byte and lets decodeRune judge the tail, and
 * runeCount steps forward by the sizes it returns. Malformed input gives size 1, so a loop that
 * advances by size keeps moving.
 */
#include "shared/utf8.hpp"

namespace tunnel {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune decodeRune(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char c = s[0];
    if (c < 0x80) return {c, 1};

    std::size_t size;
    char32_t value;
    char32_t minimum;
    if ((c & 0xE0) == 0xC0) {
        size = 2, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        size = 3, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        size = 4, value = c & 0x07, minimum = 0x10000;
    } else {
        return {invalidRune, 1};
    }
    if (n < size) return {invalidRune, 1};
    for (std::size_t i = 1; i < size; ++i) {
        if (!isContinuation(s[i])) return {invalidRune, 1};
        value = (value << 6) | (s[i] & 0x3F);
    }
    // The bytes C1 81 would give 0x41, below the two-byte minimum of 0x80, so this overlong "A" is
    // refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {invalidRune, 1};
    return {value, size};
}

Rune decodeLastRune(std::string_view text)
{
    // A rune is at most four bytes: the lead byte nearest the end must
    // decode to exactly the tail, or the last byte stands alone as invalid.
    const std::size_t n = text.size();
    for (std::size_t size = 1; size <= 4 && size <= n; ++size) {
        const auto c = static_cast<unsigned char>(text[n - size]);
        if (isContinuation(c)) continue;
        Rune rune = decodeRune(text.substr(n - size));
        // With C3 A9 80 the lead byte is three from the end but decodes to size 2, so the stray 80
        // is reported alone.
        if (rune.value != invalidRune && rune.size == size) return rune;
        break;
    }
    return {invalidRune, 1};
}

std::size_t runeCount(std::string_view text)
{
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decodeRune(text).size);
        ++count;
    }
    return count;
}

}  // namespace tunnel
