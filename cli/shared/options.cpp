#include "shared/options.hpp"

#include <algorithm>
#include <cstdio>

#include "shared/utf8.hpp"

namespace tunnel {

namespace {

bool isPrintableRune(char32_t r)
{
    // Controls, DEL and the C1 range do not print; neither do the line and
    // paragraph separators. Other assigned-or-not distinctions are left to
    // the terminal.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
    return true;
}

void appendEscape(std::string& out, const char* format, unsigned value)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, format, value);
    out.append(text, static_cast<std::size_t>(n));
}

std::vector<std::string> failure(std::string message, std::string_view program,
                                 const std::vector<OptionSpec>& specs)
{
    std::vector<std::string> writes{message + "\n"};
    for (auto& line : optionListing(program, specs)) writes.push_back(std::move(line));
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
                else appendEscape(out, "\\u%04x", rune.value);
            }
        }
        text.remove_prefix(rune.size);
    }
    out += '"';
    return out;
}

std::vector<std::string> optionListing(std::string_view program, std::vector<OptionSpec> specs)
{
    std::sort(specs.begin(), specs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> writes{"Usage of " + std::string(program) + ":\n"};
    for (const auto& spec : specs) {
        std::string entry = "  -" + spec.name + " string\n    \t" + spec.help;
        if (!spec.defaultValue.empty()) entry += " (default " + quoted(spec.defaultValue) + ")";
        writes.push_back(entry + "\n");
    }
    return writes;
}

ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args,
                           const std::vector<OptionSpec>& specs)
{
    ParsedOptions out;
    for (const auto& spec : specs) out.values[spec.name] = spec.defaultValue;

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
            out.errorWrites = failure("bad flag syntax: " + arg, program, specs);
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
                out.errorWrites = optionListing(program, specs);
                out.exitStatus = 0;
                return out;
            }
            out.errorWrites = failure("flag provided but not defined: -" + name, program, specs);
            out.exitStatus = 2;
            return out;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                out.errorWrites = failure("flag needs an argument: -" + name, program, specs);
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
