// The command line: the options grammar, the option listing, the usage
// block and every early exit, both through the parser and through the real
// executable as a user runs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shared/escape.hpp"
#include "shared/options.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/table_case.hpp"
#include "tunnel/usage.hpp"

namespace {

using testing_support::PrintTo;

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using tunnel::parseOptions;

// The build's own value, as configured, rather than what the code under
// test holds.
const std::string defaultGateway = EXPECTED_DEFAULT_GATEWAY;

// Written out rather than built by optionListing, so a wrong entry, order
// or default shows up here.
std::vector<std::string> listing(const std::string& program)
{
    // One string per expected write: the heading, then one per option in name order. The token
    // entry shows no default because its default is the empty string, which the listing leaves
    // out.
    return {
        "Usage of " + program + ":\n",
        "  -gateway string\n    \tTunnel gateway TCP address (default \"" + defaultGateway + "\")\n",
        "  -subdomain string\n    \tRequested subdomain prefix (use 'random' for a generated URI) (default "
        "\"random\")\n",
        "  -token string\n    \tYour Tarvelune developer tunnel authtoken\n",
    };
}

// Flattens a list of writes for comparison with the binary's output, where a pipe carries only
// bytes and the boundaries between writes are gone. The parser tests compare the vectors
// themselves, so there a split or merged write fails too.
std::string joined(const std::vector<std::string>& pieces)
{
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

// The spacing before each bracketed remark is part of what is compared, so an edit here must match
// the program's text byte for byte. The last line also has its length checked by the UsageLines
// test.
const std::string usageBlock =
    "Tarvelune Developer Tunnel Client\n"
    "Usage: tarvelune-tunnel [options] <local_port>\n"
    "Example:\n"
    "  tarvelune-tunnel 3000                         (Random URL)\n"
    "  tarvelune-tunnel -subdomain test-app 8080    (Custom URL)\n"
    "  tarvelune-tunnel -token tvt_xxxxx 3000       (Exposed via token)\n";

// ---------------------------------------------------------------------------
// Parsing that succeeds.

struct ParseCase {
    const char* name;
    // The words after the program name, which parseOptions receives separately.
    Args args;
    // Each row states all three option values, defaults included, so an option that changes one it
    // should leave alone is caught.
    std::string gateway;
    std::string subdomain;
    std::string token;
    // What is left once option parsing stops, in its original order. A leading word here is what
    // the binary takes as the port.
    Args positional;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

// Runs each row against the client's real option definitions. Success means no exit status and
// nothing to write, so a row that parsed correctly but also produced a message would still fail.
TEST_P(ParseTest, SetsValuesAndPositional)
{
    const ParseCase& c = GetParam();
    auto parsed = parseOptions("prog", c.args, tunnel::clientOptions());
    EXPECT_FALSE(parsed.exitStatus.has_value());
    EXPECT_TRUE(parsed.errorWrites.empty());
    EXPECT_EQ(parsed.values["gateway"], c.gateway);
    EXPECT_EQ(parsed.values["subdomain"], c.subdomain);
    EXPECT_EQ(parsed.values["token"], c.token);
    EXPECT_EQ(parsed.positional, c.positional);
}

// Must stay below defaultGateway: globals in one source file are initialised in order of
// definition, and this one copies the other.
const std::string gw = defaultGateway;

// An option that needs a value takes the next word whatever it looks like: {"-subdomain",
// "-token", "3000"} sets subdomain to "-token" and leaves 3000 as the port, and "--" after -token
// is likewise its value. Elsewhere the first "--" is dropped and ends the options, while a second
// one is kept as a positional word. With the equals form only the first "=" separates, so
// "-token=a=b=" gives "a=b=".
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseTest,
    testing::Values(
        ParseCase{"NoArguments", {}, gw, "random", "", {}},
        ParseCase{"OptionsOnly", {"-token", "abc", "-subdomain", "app"}, gw, "app", "abc", {}},
        ParseCase{"OptionsEndedByDoubleDash", {"-token", "abc", "--"}, gw, "random", "abc", {}},
        ParseCase{"DoubleDashMakesOptionsPositional", {"--", "-token", "x"}, gw, "random", "", {"-token", "x"}},
        ParseCase{"OnlyFirstDoubleDashDropped", {"--", "--", "3000"}, gw, "random", "", {"--", "3000"}},
        ParseCase{"TokenSwallowsThePort", {"-token", "3000"}, gw, "random", "3000", {}},
        ParseCase{"PortThenWords", {"3000", "extra", "words"}, gw, "random", "", {"3000", "extra", "words"}},
        ParseCase{"PortStopsParsing", {"3000", "-token", "x"}, gw, "random", "", {"3000", "-token", "x"}},
        ParseCase{"PortStopsParsingBeforeBadOption", {"3000", "-bogus", "---x"}, gw, "random", "",
                  {"3000", "-bogus", "---x"}},
        ParseCase{"ValueLooksLikeAnOption", {"-subdomain", "-token", "3000"}, gw, "-token", "", {"3000"}},
        ParseCase{"ValueIsDoubleDash", {"-token", "--", "3000"}, gw, "random", "--", {"3000"}},
        ParseCase{"ValueIsEmptyArgument", {"-token", "", "3000"}, gw, "random", "", {"3000"}},
        ParseCase{"LastOccurrenceWins", {"-subdomain", "a", "-subdomain=b", "--subdomain", "c", "3000"}, gw,
                  "c", "", {"3000"}},
        ParseCase{"EqualsSyntax", {"-token=abc", "3000"}, gw, "random", "abc", {"3000"}},
        ParseCase{"TwoDashesEqualsSyntax", {"--token=abc", "3000"}, gw, "random", "abc", {"3000"}},
        ParseCase{"TwoDashesSeparateValue", {"--token", "abc", "3000"}, gw, "random", "abc", {"3000"}},
        ParseCase{"EmptyValueAfterEquals", {"-subdomain=", "3000"}, gw, "", "", {"3000"}},
        ParseCase{"ValueKeepsFurtherEquals", {"-token=a=b=", "3000"}, gw, "random", "a=b=", {"3000"}},
        ParseCase{"GatewayOption", {"-gateway", "127.0.0.1:9", "3000"}, "127.0.0.1:9", "random", "", {"3000"}},
        ParseCase{"EmptyArgumentStopsParsing", {"", "-token", "x"}, gw, "random", "", {"", "-token", "x"}},
        ParseCase{"SingleDashStopsParsing", {"-", "-token", "x"}, gw, "random", "", {"-", "-token", "x"}},
        ParseCase{"DashedPortAfterDoubleDash", {"-token", "t", "--", "-1"}, gw, "random", "t", {"-1"}}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Parsing that ends the program.

struct FailCase {
    const char* name;
    Args args;
    // 2 for a command line that cannot be parsed, 0 when help was asked for.
    int status;
    // Holds no line feed, as expectedWrites adds it. Empty for help, where the listing is printed
    // alone.
    std::optional<std::string> message;  // first write, before the listing
};

// Both tests below run over the same rows, so the parser and the executable are held to one set of
// expectations.
class FailTest : public testing::TestWithParam<FailCase> {};

// The message is a write of its own ahead of the listing: {"-x"} expects five strings, the message
// and the four from listing(), and {"-h"} expects just those four.
std::vector<std::string> expectedWrites(const FailCase& c, const std::string& program)
{
    std::vector<std::string> writes;
    if (c.message) writes.push_back(*c.message + "\n");
    for (auto& piece : listing(program)) writes.push_back(piece);
    return writes;
}

TEST_P(FailTest, ParserReportsAndStops)
{
    const FailCase& c = GetParam();
    auto parsed = parseOptions("./prog", c.args, tunnel::clientOptions());
    // An assertion that ends the test, since the next line dereferences the optional and that is
    // undefined when it is empty.
    ASSERT_TRUE(parsed.exitStatus.has_value());
    EXPECT_EQ(*parsed.exitStatus, c.status);
    EXPECT_EQ(parsed.errorWrites, expectedWrites(c, "./prog"));
}

// The binary: standard error holds exactly the parser's writes, with the
// program name as invoked, and nothing reaches standard output.
TEST_P(FailTest, BinaryReportsOnStandardError)
{
    const FailCase& c = GetParam();
    auto r = testing_support::runProgram(TUNNEL_BINARY, c.args, 20s, "some/dir/tunnel-alias");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, joined(expectedWrites(c, "some/dir/tunnel-alias")));
}

// The "not defined" and "needs an argument" messages name the option with one dash and without its
// value, so "--x=1" is reported as "-x"; a syntax error repeats the argument as typed, as in
// "---x". Help wins in each accepted spelling even with a value attached, but "-H" is just an
// unknown option. A negative number such as "-1" is read as an option unless "--" comes before it.
INSTANTIATE_TEST_SUITE_P(
    Errors, FailTest,
    testing::Values(
        FailCase{"Undefined", {"-x"}, 2, "flag provided but not defined: -x"},
        FailCase{"UndefinedTwoDashesWithValue", {"--x=1"}, 2, "flag provided but not defined: -x"},
        FailCase{"UndefinedAfterGoodOptions", {"-token", "t", "-bogus=a=b"}, 2,
                 "flag provided but not defined: -bogus"},
        FailCase{"NamesAreCaseSensitive", {"-Token", "t"}, 2, "flag provided but not defined: -Token"},
        FailCase{"NegativeNumber", {"-1"}, 2, "flag provided but not defined: -1"},
        FailCase{"HelpIsCaseSensitive", {"-H"}, 2, "flag provided but not defined: -H"},
        FailCase{"NeedsArgumentAtEnd", {"-gateway"}, 2, "flag needs an argument: -gateway"},
        FailCase{"NeedsArgumentAfterOthers", {"-token", "t", "--subdomain"}, 2,
                 "flag needs an argument: -subdomain"},
        FailCase{"ThreeDashes", {"---x"}, 2, "bad flag syntax: ---x"},
        FailCase{"NameStartsWithEquals", {"-=x"}, 2, "bad flag syntax: -=x"},
        FailCase{"TwoDashesEquals", {"--="}, 2, "bad flag syntax: --="},
        FailCase{"DashEquals", {"-="}, 2, "bad flag syntax: -="},
        FailCase{"ShortHelp", {"-h"}, 0, std::nullopt},
        FailCase{"LongHelp", {"-help"}, 0, std::nullopt},
        FailCase{"TwoDashesHelp", {"--help"}, 0, std::nullopt},
        FailCase{"HelpWithValue", {"-h=1"}, 0, std::nullopt},
        FailCase{"TwoDashesHelpWithEmptyValue", {"--help="}, 0, std::nullopt},
        FailCase{"HelpAfterOptions", {"-token", "t", "-h"}, 0, std::nullopt}),
    testing_support::CaseName());

TEST(OptionListing, ShowsDefaultsQuotedAndOmitsEmptyOnes)
{
    // Defined in the order zeta, alpha, Mid and expected as Mid, alpha, zeta, so the listing must
    // sort by itself. The comparison is by byte: "M" (0x4d) comes before "a" (0x61). The quotes
    // and line feed in alpha's default must come out escaped, which keeps the entry on its two
    // lines.
    std::vector<tunnel::OptionDefinition> definitions{
        {"zeta", "", "last"},
        {"alpha", "a \"b\"\n", "first"},
        {"Mid", "x", "upper case sorts first"},
    };
    EXPECT_EQ(tunnel::optionListing("p", definitions),
              (std::vector<std::string>{
                  "Usage of p:\n",
                  "  -Mid string\n    \tupper case sorts first (default \"x\")\n",
                  "  -alpha string\n    \tfirst (default \"a \\\"b\\\"\\n\")\n",
                  "  -zeta string\n    \tlast\n",
              }));
}

// A switch stands alone; the word after it is never its value.
struct SwitchCase {
    std::string name;
    Args args;
    // The text stored for "fast" afterwards: empty when the switch is absent, "true" when it
    // stands alone, otherwise what follows the equals sign.
    std::string value;
    Args positional;
};

class SwitchTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, StandsAloneOrTakesAnEqualsValue)
{
    const SwitchCase& c = GetParam();
    // The fourth member marks "fast" as a switch. "name" is an ordinary option beside it, to show
    // that the two kinds treat the following word differently.
    const std::vector<tunnel::OptionDefinition> definitions{{"fast", "", "go fast", true}, {"name", "", "a name"}};
    tunnel::ParsedOptions parsed = parseOptions("p", c.args, definitions);
    EXPECT_EQ(parsed.exitStatus, std::nullopt);
    EXPECT_EQ(parsed.values["fast"], c.value);
    EXPECT_EQ(parsed.positional, c.positional);
}

// In the last row the first "-fast" sets the switch to "true" and leaves "-name" to be parsed as
// an option; "-name" then takes the second "-fast" as its value, so no positional word remains.
INSTANTIATE_TEST_SUITE_P(
    Options, SwitchTest,
    testing::Values(SwitchCase{"Absent", {"3000"}, "", {"3000"}},
                    SwitchCase{"Alone", {"-fast", "3000"}, "true", {"3000"}},
                    SwitchCase{"TwoDashes", {"--fast", "-name", "x"}, "true", {}},
                    SwitchCase{"EqualsFalse", {"-fast=false", "3000"}, "false", {"3000"}},
                    SwitchCase{"BeforeAnotherOption", {"-fast", "-name", "-fast"}, "true", {}}),
    [](const auto& info) { return info.param.name; });

TEST(OptionListing, SwitchesShowNoValueType)
{
    EXPECT_EQ(tunnel::optionListing("p", {{"fast", "", "go fast", true}}),
              (std::vector<std::string>{"Usage of p:\n", "  -fast\n    \tgo fast\n"}));
}

// ---------------------------------------------------------------------------
// quoted(): the default's "%q".

struct QuoteCase {
    const char* name;
    // A std::string rather than a C string, so that a row can contain a NUL byte. Such a row has
    // to pass the length, as in std::string("a\0b", 3), or the text would end at the "a".
    std::string text;
    std::string expected;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Escapes)
{
    EXPECT_EQ(tunnel::quoted(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, QuoteTest,
    testing::Values(QuoteCase{"Empty", "", R"("")"},
                    QuoteCase{"Plain", "tunnel.example:8081", R"("tunnel.example:8081")"},
                    QuoteCase{"SpaceKept", "a b", R"("a b")"},
                    QuoteCase{"DoubleQuote", R"(say "hi")", R"("say \"hi\"")"},
                    QuoteCase{"Backslash", R"(a\b)", R"("a\\b")"},
                    QuoteCase{"SingleQuoteKept", "it's", R"("it's")"},
                    QuoteCase{"NamedEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"NulByte", std::string("a\0b", 3), R"("a\x00b")"},
                    QuoteCase{"OtherControls", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
                    QuoteCase{"Delete", "\x7f", R"("\x7f")"},
                    QuoteCase{"C1Control", "\xc2\x85\xc2\x9f", R"("\u0085\u009f")"},
                    QuoteCase{"InvalidByte", "a\xff", R"("a\xff")"},
                    QuoteCase{"LoneContinuation", "\x80", R"("\x80")"},
                    QuoteCase{"TruncatedSequence", "\xe2\x82", R"("\xe2\x82")"},
                    QuoteCase{"TruncatedThenAscii", "\xc3(", R"("\xc3(")"},
                    QuoteCase{"Overlong", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"AboveUnicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"PrintableMultibyteKept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
                              "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
                    QuoteCase{"NoBreakSpace", "\xc2\xa0", R"("\u00a0")"},
                    QuoteCase{"IdeographicSpace", "\xe3\x80\x80", R"("\u3000")"},
                    QuoteCase{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
                    QuoteCase{"SoftHyphen", "\xc2\xad", R"("\u00ad")"},
                    QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b", R"("\u200b")"},
                    QuoteCase{"ByteOrderMark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteCase{"FormatCharacterAboveBmp", "\xf3\xa0\x80\x81", R"("\U000e0001")"}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// The binary without a port: the usage block, one line per write.

TEST(UsageLines, SixLinesAndTheTokenSampleIs66Characters)
{
    auto lines = tunnel::usageLines();
    // Ends the test on a wrong count, as lines[5] below would otherwise read past the end.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(joined(lines), usageBlock);
    // Two spaces, 38 characters of command, seven spaces and the 19 of the remark make 66.
    EXPECT_EQ(lines[5].size(), 66u + 1);  // with its line feed
}

struct NoPortCase {
    const char* name;
    // Words that parse without error yet leave no positional word.
    Args args;
};

class NoPortTest : public testing::TestWithParam<NoPortCase> {};

// Unlike a parse error, which exits with 2 and writes to standard error, a missing port exits with
// 1 and puts the usage block on standard output.
TEST_P(NoPortTest, PrintsUsageAndExitsOne)
{
    auto r = testing_support::runProgram(TUNNEL_BINARY, GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usageBlock);
    EXPECT_EQ(r.err, "");
}

// In the last row 3000 becomes the token's value, so the client is left without a port although a
// number was given.
INSTANTIATE_TEST_SUITE_P(Usage, NoPortTest,
                         testing::Values(NoPortCase{"NoArguments", {}},
                                         NoPortCase{"OptionsOnly", {"-subdomain", "app", "-token=t"}},
                                         NoPortCase{"OptionsEndedByDoubleDash", {"-gateway", "h:1", "--"}},
                                         NoPortCase{"TokenTakesThePort", {"-token", "3000"}}),
                         testing_support::CaseName());

// A port reached after the options is the one probed; the words after it
// are ignored, options included. Nothing listens on the port, so the probe
// line shows which port was taken.
struct PortCase {
    const char* name;
    // Placed ahead of the port, which is known only at run time; the words in `after` follow it.
    Args before;
    Args after;
};

class PortTest : public testing::TestWithParam<PortCase> {};

TEST_P(PortTest, ProbesTheFirstPositional)
{
    const std::string port = std::to_string(testing_support::freePort());
    Args args = GetParam().before;
    args.push_back(port);
    for (const auto& word : GetParam().after) args.push_back(word);
    auto r = testing_support::runProgram(TUNNEL_BINARY, args);
    EXPECT_EQ(r.status, 1);
    // The colour is reset before the line feed. The port in the text is what ties the result to
    // the right word.
    EXPECT_EQ(r.out, "\033[31mError: No local server listening on localhost:" + port +
                         ". Start your server first.\033[0m\n");
    EXPECT_EQ(r.err, "");
}

// An "-h" behind the port must not count as help, which would exit with 0 and print the listing.
// In {"-token", "t", "--", port, "-h"} the "--" is dropped and the port is the first positional
// word.
INSTANTIATE_TEST_SUITE_P(
    Port, PortTest,
    testing::Values(PortCase{"Alone", {}, {}},
                    PortCase{"FollowedByWords", {}, {"extra", "words"}},
                    PortCase{"FollowedByOptions", {}, {"-token", "x", "-bogus", "---x", "-h"}},
                    PortCase{"AfterDoubleDash", {"-token", "t", "--"}, {"-h"}},
                    PortCase{"AfterOptionsInBothSyntaxes", {"-token=t", "--subdomain", "s"}, {}}),
    testing_support::CaseName());

// Parsing stops at an empty argument, which then is the port: the probe of
// "localhost:" fails like any port where nothing listens.
TEST(EmptyPort, FailsTheProbe)
{
    // The empty word still counts as a positional one, so the client goes on to the probe instead
    // of printing the usage block, and "-h" behind it is ignored.
    auto r = testing_support::runProgram(TUNNEL_BINARY, {"", "-h"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\033[31mError: No local server listening on localhost:. Start your server first.\033[0m\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
