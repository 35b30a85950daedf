// Helpers shared by the fuzz targets: splitting an input into texts, a
// UTF-8 decoder written from the table of well-formed byte sequences (so
// the code under test is not checked against itself), and a check that
// stops the run loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// libFuzzer records an abort as a crash and keeps the input that caused it.
inline void check(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// Pieces between NUL bytes; n NULs give n + 1 pieces.
inline std::vector<std::string> splitAtNul(std::string_view input)
{
    std::vector<std::string> pieces;
    for (;;) {
        const auto nul = input.find('\0');
        pieces.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos) return pieces;
        input.remove_prefix(nul + 1);
    }
}

struct Sequence {
    std::size_t length;  // 0 when the bytes at the start are not well formed
    char32_t value;
};

// The well-formed UTF-8 sequence at the start of `text` (not empty).
inline Sequence wellFormed(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2), b3 = byte(3);
    if (b0 <= 0x7F) return {1, b0};
    std::size_t length = 0;
    if (in(b0, 0xC2, 0xDF) && in(b1, 0x80, 0xBF)) length = 2;
    else if (b0 == 0xE0 && in(b1, 0xA0, 0xBF) && in(b2, 0x80, 0xBF)) length = 3;
    else if ((in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) && in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF)) length = 3;
    else if (b0 == 0xED && in(b1, 0x80, 0x9F) && in(b2, 0x80, 0xBF)) length = 3;
    else if (b0 == 0xF0 && in(b1, 0x90, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF)) length = 4;
    else if (in(b0, 0xF1, 0xF3) && in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF)) length = 4;
    else if (b0 == 0xF4 && in(b1, 0x80, 0x8F) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF)) length = 4;
    if (length == 0 || length > text.size()) return {0, 0};
    static constexpr unsigned leadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = b0 & leadMask[length];
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
    return {length, value};
}

// Code points, each byte of an ill-formed sequence counting as one.
inline std::size_t codePoints(std::string_view text)
{
    std::size_t count = 0;
    while (!text.empty()) {
        const Sequence s = wellFormed(text);
        text.remove_prefix(s.length ? s.length : 1);
        ++count;
    }
    return count;
}

}  // namespace fuzzing
