// The command line as a user could type it: the input split at NUL bytes,
// the first piece as the program path and the rest as arguments.
#include <algorithm>

#include "fuzz_support.hpp"
#include "shared/options.hpp"
#include "tunnel/usage.hpp"

using fuzzing::check;

namespace {

bool endsWith(const std::vector<std::string>& writes, const std::vector<std::string>& tail)
{
    // The size test has to come first: with fewer writes than the tail has, the start iterator
    // would lie before the beginning. An empty tail matches anything.
    return writes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), writes.end() - tail.size());
}

bool startsWithAny(const std::string& text, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return text.starts_with(p); });
}

// Every value is the default, a whole argument or what follows the first
// equals sign of an argument.
bool comesFromArguments(const std::string& value, const std::string& defaultValue,
                        const std::vector<std::string>& args)
{
    if (value == defaultValue) return true;
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
        const auto eq = arg.find('=');
        // Comparing from eq + 1 to the end takes in later equals signs: "-a=b=c" yields "b=c", not
        // "c", and "-a=" yields an empty value.
        return arg == value || (eq != std::string::npos && arg.compare(eq + 1, std::string::npos, value) == 0);
    });
}

}  // namespace

// A parse either succeeds, with values and positional arguments to compare against the input, or
// carries an exit status, with the written text to compare against the listing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args = fuzzing::splitAtNul(fuzzing::asText(data, size));
    // Splitting gives at least one piece even for empty input, so front() exists. The copy is
    // taken before the erase, which shifts the arguments down over it.
    const std::string program = args.front();
    args.erase(args.begin());
    const std::vector<tunnel::OptionDefinition> definitions = tunnel::clientOptions();
    const tunnel::ParsedOptions parsed = tunnel::parseOptions(program, args, definitions);
    const std::vector<std::string> listing = tunnel::optionListing(program, definitions);

    if (!parsed.exitStatus) {
        check(parsed.errorWrites.empty(), "no error writes when parsing succeeds");
        check(parsed.values.size() == definitions.size(), "exactly the defined options have values");
        for (const auto& option : definitions) {
            auto it = parsed.values.find(option.name);
            check(it != parsed.values.end(), "every defined option has a value");
            check(comesFromArguments(it->second, option.defaultValue, args), "values come from the arguments");
        }
        // The size test keeps the iterator inside args. With arguments "-a", "x", "y" and two
        // positionals, the last two, "x" and "y", are compared in order.
        check(parsed.positional.size() <= args.size() &&
                  std::equal(parsed.positional.begin(), parsed.positional.end(),
                             args.end() - static_cast<std::ptrdiff_t>(parsed.positional.size())),
              "positional arguments are the tail of the arguments");
        // When every argument is positional none stands before the first, and the index below
        // would wrap around.
        if (!parsed.positional.empty() && parsed.positional.size() < args.size()) {
            // Options ended either at this argument or at a "--" just before it.
            const std::string& first = parsed.positional.front();
            // With five arguments and two positionals this is index 2, the last one the parser
            // consumed as part of the options.
            const std::string& before = args[args.size() - parsed.positional.size() - 1];
            // A lone "-" or an empty argument may be positional by itself; something like "-x" may
            // only follow "--".
            check(before == "--" || first.size() < 2 || first[0] != '-', "options end where the grammar says");
        }
        return 0;
    }
    const int status = *parsed.exitStatus;
    check(status == 0 || status == 2, "exit status is 0 or 2");
    check(endsWith(parsed.errorWrites, listing), "error writes end with the option listing");
    if (status == 0) {
        check(parsed.errorWrites.size() == listing.size(), "help writes the listing alone");
    } else {
        // The listing is already known to be the tail, so one extra write means front() is the
        // message.
        check(parsed.errorWrites.size() == listing.size() + 1, "one message before the listing");
        const std::string& message = parsed.errorWrites.front();
        check(startsWithAny(message, {"flag provided but not defined: -", "flag needs an argument: -",
                                      "bad flag syntax: "}),
              "the message is one of the parser's");
        // A matched prefix means the message is not empty, so back() is valid.
        check(message.back() == '\n', "the message ends its line");
    }
    return 0;
}
