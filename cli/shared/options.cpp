/*
 * Walks the arguments once from the left, overwriting a map seeded with the defaults; that map
 * also decides which names are known. The first argument that is not an option ends the walk, and
 * it and the rest become positional. Help and errors return early with an exit status and the
 * texts to write, so nothing here prints or exits.
 */
#include "shared/options.hpp"

#include <algorithm>

#include "shared/escape.hpp"

namespace tunnel {

namespace {

std::vector<std::string> failure(std::string message, std::string_view program,
                                 const std::vector<OptionDefinition>& definitions)
{
    std::vector<std::string> writes{message + "\n"};
    for (auto& line : optionListing(program, definitions)) writes.push_back(std::move(line));
    return writes;
}

bool isSwitch(const std::vector<OptionDefinition>& definitions, const std::string& name)
{
    return std::any_of(definitions.begin(), definitions.end(),
                       [&](const auto& option) { return option.name == name && option.isSwitch; });
}

}  // namespace

std::vector<std::string> optionListing(std::string_view program, std::vector<OptionDefinition> definitions)
{
    // Sorts the function's own copy, so the caller's order stays.
    std::sort(definitions.begin(), definitions.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> writes{"Usage of " + std::string(program) + ":\n"};
    for (const auto& option : definitions) {
        std::string entry = "  -" + option.name + (option.isSwitch ? "" : " string") + "\n    \t" + option.help;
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
        // A lone "-" or an empty argument counts as positional and ends the options too.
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
        // Splits at the first '=' only: -a=b=c gives "b=c". With -a= the value is empty but set,
        // so the next argument is not consumed.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (!out.values.count(name)) {
            // Reached only for undefined names, so a program may define its own h or help.
            if (name == "h" || name == "help") {
                out.errorWrites = optionListing(program, definitions);
                out.exitStatus = 0;
                return out;
            }
            out.errorWrites = failure("flag provided but not defined: -" + name, program, definitions);
            out.exitStatus = 2;
            return out;
        }
        // A switch never takes the next argument: in `-v false`, v becomes "true" and "false" is
        // positional.
        if (!value && isSwitch(definitions, name)) value = "true";
        if (!value) {
            if (i + 1 >= args.size()) {
                out.errorWrites = failure("flag needs an argument: -" + name, program, definitions);
                out.exitStatus = 2;
                return out;
            }
            // Taken whatever it looks like: `-a -b` gives a the value "-b".
            value = args[++i];
        }
        // A repeated option keeps its last value.
        out.values[name] = *value;
        out.given.insert(name);
    }
    out.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return out;
}

}  // namespace tunnel
