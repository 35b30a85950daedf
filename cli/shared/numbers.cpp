/*
 * Converts text to numbers by character arithmetic alone, reporting bad input through the return
 * value.
 */
#include "shared/numbers.hpp"

namespace tunnel {

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max)
{
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: with max 65535, 6553 followed by 6 is refused, since 6553
        // exceeds (65535 - 6) / 10 = 6552.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tunnel
