// Letter case in protocol texts (header names, host names, keywords):
// ASCII letters only, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

// True when `a` and `b` differ at most in the case of ASCII letters.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// ASCII letters in lower case, for names kept in one case.
std::string lowerCased(std::string_view text);

}  // namespace tunnel
