// Lines from the gateway and the local server are interpreted after
// trimming white space at both ends; they are forwarded untrimmed.
#pragma once

#include <string_view>

namespace tunnel {

// True for tab, line feed, vertical tab, form feed, carriage return,
// space, and Unicode's other white-space characters.
bool isWhiteSpace(char32_t rune);

// A view of `line` without white space at either end. Bytes that are not
// valid UTF-8 are never trimmed.
std::string_view trimmedLine(std::string_view line);

}  // namespace tunnel
