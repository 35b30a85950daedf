// The command-line options parser: single- or double-dash long options
// taking text values, `-name=value` or `-name value`, and switches.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

struct OptionDefinition {
    std::string name;
    std::string defaultValue;
    std::string help;
    // A switch: `-name` alone means "true"; `-name=false` turns it off.
    bool isSwitch = false;
};

struct ParsedOptions {
    std::map<std::string, std::string> values;  // every option, defaults included
    std::set<std::string> given;                // the options the command line named
    std::vector<std::string> positional;
    // Set when the program must exit now: 0 after help, 2 after an error.
    std::optional<int> exitStatus;
    // What to write to standard error, one write per element.
    std::vector<std::string> errorWrites;
};

// `args` are the arguments after the program name; `program` is the first
// element of the argument vector, exactly as invoked.
ParsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args,
                           const std::vector<OptionDefinition>& definitions);

// "Usage of PROGRAM:\n", then one element per option, sorted by name.
std::vector<std::string> optionListing(std::string_view program, std::vector<OptionDefinition> definitions);

}  // namespace tunnel
