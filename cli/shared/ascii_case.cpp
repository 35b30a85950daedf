/*
 * Folds A to Z by arithmetic, one byte at a time, so digits and the bytes of UTF-8 sequences pass
 * unchanged and a text keeps its length.
 */
#include "shared/ascii_case.hpp"

namespace tunnel {

namespace {

char lowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool sameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerLetter(a[i]) != lowerLetter(b[i])) return false;
    return true;
}

std::string lowerCased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = lowerLetter(c);
    return out;
}

}  // namespace tunnel
