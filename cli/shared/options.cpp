#include "shared/options.hpp"

#include <algorithm>
#include <cstdio>

#include "shared/trim.hpp"
#include "shared/utf8.hpp"

namespace tunnel {

namespace {

// Invisible format characters (Unicode category Cf): shown as they are,
// they would make a quoted default look like a different text.
bool isFormatCharacter(char32_t r)
{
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
    char text[16];
    int n = std::snprintf(text, sizeof text, format, value);
    out.append(text, static_cast<std::size_t>(n));
}

std::vector<std::string> failure(std::string message, std::string_view program,
                                 const std::vector<OptionDefinition>& definitions)
{
    std::vector<std::string> writes{message + "\n"};
    for (auto& line : optionListing(program, definitions)) writes.push_back(std::move(line));
    return writes;
}

}  // namespace

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        Rune rune = decodeRune(text);
        if (rune.value == invalidRune) {
            appendEscape(out, "\\x%02x", static_cast<unsigned char>(text[0]));
        } else if (rune.value == '"' || rune.value == '\\') {
            out += '\\';
            out += static_cast<char>(rune.value);
        } else if (isPrintableRune(rune.value)) {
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

std::vector<std::string> optionListing(std::string_view program, std::vector<OptionDefinition> definitions)
{
    std::sort(definitions.begin(), definitions.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> writes{"Usage of " + std::string(program) + ":\n"};
    for (const auto& option : definitions) {
        std::string entry = "  -" + option.name + " string\n    \t" + option.help;
        if (!option.defaultValue.empty()) entry += " (default " + quoted(option.defaultValue) + ")";
        writes.push_back(entry + "\n");
    }
    return writes;
}

ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args,
                           const std::vector<OptionDefinition>& definitions)
{
    ParsedOptions out;
    for (const auto& option : definitions) out.values[option.name] = option.defaultValue;

    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options and is dropped
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.errorWrites = failure("bad flag syntax: " + arg, program, definitions);
            out.exitStatus = 2;
            return out;
        }
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (!out.values.count(name)) {
            if (name == "h" || name == "help") {
                out.errorWrites = optionListing(program, definitions);
                out.exitStatus = 0;
                return out;
            }
            out.errorWrites = failure("flag provided but not defined: -" + name, program, definitions);
            out.exitStatus = 2;
            return out;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                out.errorWrites = failure("flag needs an argument: -" + name, program, definitions);
                out.exitStatus = 2;
                return out;
            }
            value = args[++i];
        }
        out.values[name] = *value;
    }
    out.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

}  // namespace tunnel
