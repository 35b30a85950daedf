// Numbers from outside input: decimal ports, lengths and durations (digits
// only: no sign, no spaces, no "0x"), and the hex digits of chunk sizes
// and percent escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tunnel {

// Nothing for an empty text, anything but the digits 0-9, or a value
// above `max`.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max = UINT64_MAX);

// 0 to 15 for 0-9, a-f and A-F; -1 for any other byte.
int hexDigitValue(char c);

}  // namespace tunnel
