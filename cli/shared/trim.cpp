/*
 * Narrows a view one decoded rune at a time, first from the front, then from the back; nothing is
 * copied, so the result is valid only as long as the caller's buffer.
 */
#include "shared/trim.hpp"

#include "shared/utf8.hpp"

namespace tunnel {

bool isWhiteSpace(char32_t r)
{
    switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimmedLine(std::string_view line)
{
    while (!line.empty()) {
        Rune rune = decodeRune(line);
        if (rune.value == invalidRune || !isWhiteSpace(rune.value)) break;
        line.remove_prefix(rune.size);
    }
    // A line of nothing but white space is already empty here, which keeps decodeLastRune from
    // being called without input.
    while (!line.empty()) {
        Rune rune = decodeLastRune(line);
        if (rune.value == invalidRune || !isWhiteSpace(rune.value)) break;
        line.remove_suffix(rune.size);
    }
    return line;
}

}  // namespace tunnel
