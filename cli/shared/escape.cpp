/*
 * Makes text visible for display by walking it rune by rune and replacing what would not show or
 * would steer a terminal. quoted puts the text in double quotes and escapes everything that is not
 * printable. The two terminal variants share one loop, add no quotes and escape less: backslashes,
 * quotes and most invisible characters stay as they are.
 */
#include "shared/escape.hpp"

#include <cstdio>

#include "shared/trim.hpp"
#include "shared/utf8.hpp"

namespace tunnel {

namespace {

// Invisible format characters (Unicode category Cf): shown as they are,
// they would make a quoted default look like a different text.
bool isFormatCharacter(char32_t r)
{
    // Both ends of a range are included.
    static constexpr struct { char32_t first, last; } ranges[] = {
        {0xAD, 0xAD}, {0x600, 0x605}, {0x61C, 0x61C}, {0x6DD, 0x6DD}, {0x70F, 0x70F},
        {0x890, 0x891}, {0x8E2, 0x8E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
        {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& range : ranges)
        if (r >= range.first && r <= range.last) return true;
    return false;
}

bool isPrintableRune(char32_t r)
{
    // Controls, DEL and the C1 range do not print; white space other than
    // the plain space and the format characters print as nothing visible.
    // Other assigned-or-not distinctions are left to the terminal.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r != U' ' && isWhiteSpace(r)) return false;
    return !isFormatCharacter(r);
}

void appendEscape(std::string& out, const char* format, unsigned value)
{
    // The longest escape is \U with eight digits, ten characters and the closing zero, so 16 bytes
    // are enough.
    char text[16];
    int n = std::snprintf(text, sizeof text, format, value);
    out.append(text, static_cast<std::size_t>(n));
}

}  // namespace

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        Rune rune = decodeRune(text);
        if (rune.value == invalidRune) {
            // A byte that does not decode is shown by its own value, so 0xff becomes \xff.
            appendEscape(out, "\\x%02x", static_cast<unsigned char>(text[0]));
        } else if (rune.value == '"' || rune.value == '\\') {
            out += '\\';
            out += static_cast<char>(rune.value);
        } else if (isPrintableRune(rune.value)) {
            // The original bytes are copied, so nothing has to be encoded again.
            out.append(text.substr(0, rune.size));
        } else {
            switch (rune.value) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (rune.value < 0x20 || rune.value == 0x7F) appendEscape(out, "\\x%02x", rune.value);
                else if (rune.value <= 0xFFFF) appendEscape(out, "\\u%04x", rune.value);
                else appendEscape(out, "\\U%08x", rune.value);
            }
        }
        text.remove_prefix(rune.size);
    }
    out += '"';
    return out;
}

namespace {

bool isBidiControl(char32_t r)
{
    return r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string escapedForTerminal(std::string_view text, bool bidiToo)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        Rune rune = decodeRune(text);
        const auto first = static_cast<unsigned char>(text[0]);
        if (rune.value == invalidRune) {
            // A lone byte 0x80-0x9F is a C1 control to an 8-bit terminal.
            if (first >= 0x80 && first <= 0x9F) appendEscape(out, "\\x%02x", first);
            else out += text[0];
        } else if (rune.value < 0x20 || rune.value == 0x7F) {
            // Newline and tab are escaped as well, as \x0a and \x09, so the result stays on one
            // line.
            appendEscape(out, "\\x%02x", rune.value);
        } else if ((rune.value >= 0x80 && rune.value <= 0x9F) || (bidiToo && isBidiControl(rune.value))) {
            appendEscape(out, "\\u%04x", rune.value);
        } else {
            out.append(text.substr(0, rune.size));
        }
        text.remove_prefix(rune.size);
    }
    return out;
}

}  // namespace

std::string terminalSafe(std::string_view text) { return escapedForTerminal(text, false); }

// Direction controls are escaped too, since they could reorder how the rest of the row is shown.
std::string rowSafe(std::string_view text) { return escapedForTerminal(text, true); }

}  // namespace tunnel
