// Just enough UTF-8 for trimming and for measuring terminal columns.
#pragma once

#include <cstddef>
#include <string_view>

namespace tunnel {

inline constexpr char32_t invalidRune = 0xFFFFFFFF;

struct Rune {
    char32_t value;  // invalidRune when the bytes are not valid UTF-8
    std::size_t size;  // bytes taken; 1 for an invalid byte
};

// Decodes the rune at the start of `text` (which must not be empty).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
Rune decodeRune(std::string_view text);

// Decodes the rune that ends `text` (which must not be empty).
Rune decodeLastRune(std::string_view text);

// Code points, counting each invalid byte as one.
std::size_t runeCount(std::string_view text);

}  // namespace tunnel
