// The gateway's lines: what the client sends, byte for byte, and how each
// received line is recognised once trimmed.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "shared/trim.hpp"
#include "support/register_lines.hpp"
#include "support/table_case.hpp"
#include "tunnel/protocol.hpp"

namespace {

using testing_support::CaseName;
using testing_support::PrintTo;
using testing_support::RegisterCase;

using Maybe = std::optional<std::string>;

class RegisterLineTest : public testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterLineTest, Builds)
{
    // The comparison covers the whole line, so a changed separator or line end fails too.
    EXPECT_EQ(tunnel::buildRegisterLine(GetParam().subdomain, GetParam().token), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Lines, RegisterLineTest, testing::ValuesIn(testing_support::registerCases()), CaseName());

struct DataCase {
    const char* name;
    std::string id;
    // The expected line includes its closing newline.
    std::string line;
};

class DataLineTest : public testing::TestWithParam<DataCase> {};

TEST_P(DataLineTest, Builds)
{
    EXPECT_EQ(tunnel::buildDataLine(GetParam().id), GetParam().line);
}

// The id is neither trimmed nor escaped: " c0ffee" after "DATA " gives two spaces in a row.
INSTANTIATE_TEST_SUITE_P(Lines, DataLineTest,
                         testing::Values(DataCase{"Plain", "c0ffee", "DATA c0ffee\n"},
                                         DataCase{"LeadingSpaceKept", " c0ffee", "DATA  c0ffee\n"},
                                         DataCase{"InnerSpaceKept", "a b", "DATA a b\n"}),
                         CaseName());

// A received line, untrimmed as it comes off the connection, and what each
// recogniser makes of it after trimming.
struct ReceivedCase {
    const char* name;
    std::string received;
    // In these three fields an empty optional means that the recogniser must turn the line down.
    // No case expects more than one of them to be set.
    Maybe pendingAuth;
    Maybe success;
    Maybe open;
};

class ReceivedLineTest : public testing::TestWithParam<ReceivedCase> {};

// Copies the argument into a string, so that both sides of each comparison are a Maybe. No match
// stays an empty optional, which is not the same as a match with empty text.
Maybe owned(std::optional<std::string_view> argument)
{
    return argument ? Maybe(std::string(*argument)) : std::nullopt;
}

TEST_P(ReceivedLineTest, Recognised)
{
    const ReceivedCase& c = GetParam();
    // All three recognisers get the same trimmed text, so a line claimed by the wrong one fails as
    // well. The text is held as a view, and the test parameter behind it outlives the test body.
    const std::string_view trimmed = tunnel::trimmedLine(c.received);
    EXPECT_EQ(owned(tunnel::pendingAuthSession(trimmed)), c.pendingAuth);
    EXPECT_EQ(owned(tunnel::successSubdomain(trimmed)), c.success);
    EXPECT_EQ(owned(tunnel::openConnectionId(trimmed)), c.open);
}

const Maybe none;

// A keyword counts only in its exact case and with one space after it; whatever follows that space
// is the argument. "SUCCESS   app" therefore yields "  app": the first space separates, the other
// two stay. "SUCCESS \r\n" loses its space to trimming and becomes the bare keyword, which yields
// nothing. "OPENED x" starts with OPEN, but the next character is no space. The bytes c2 a0 are a
// no-break space in UTF-8, which trimming removes like the ASCII ones.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReceivedLineTest,
    testing::Values(
        ReceivedCase{"Success", "SUCCESS happy-fox\n", none, "happy-fox", none},
        ReceivedCase{"SuccessWithCrLf", "SUCCESS happy-fox\r\n", none, "happy-fox", none},
        ReceivedCase{"SuccessPaddedWithSpacesAndTabs", " \tSUCCESS happy-fox \t\r\n", none, "happy-fox", none},
        ReceivedCase{"SuccessWithUnicodeSpaceAtEnd", "SUCCESS app\xc2\xa0\n", none, "app", none},
        ReceivedCase{"SuccessSurplusSpacesKept", "SUCCESS   app\n", none, "  app", none},
        ReceivedCase{"SuccessKeywordAlone", "SUCCESS\n", none, none, none},
        ReceivedCase{"SuccessKeywordAndSpaceAlone", "SUCCESS \r\n", none, none, none},
        ReceivedCase{"SuccessLowerCase", "success app\n", none, none, none},
        ReceivedCase{"SuccessTabSeparated", "SUCCESS\tapp\n", none, none, none},
        ReceivedCase{"SuccessGluedOn", "SUCCESSapp\n", none, none, none},
        ReceivedCase{"PendingAuth", "PENDING_AUTH 5e55-10n\r\n", "5e55-10n", none, none},
        ReceivedCase{"PendingAuthAlone", "PENDING_AUTH\n", none, none, none},
        ReceivedCase{"Open", "OPEN conn-1\n", none, none, "conn-1"},
        ReceivedCase{"OpenTwoSpaces", "OPEN  conn-1\n", none, none, " conn-1"},
        ReceivedCase{"OpenInnerSpaceKept", "OPEN a b  c\n", none, none, "a b  c"},
        ReceivedCase{"OpenAlone", "OPEN\n", none, none, none},
        ReceivedCase{"OpenAndSpaceAlone", "OPEN \n", none, none, none},
        ReceivedCase{"OpenLowerCase", "open conn-1\n", none, none, none},
        ReceivedCase{"OpenPrefixOfLongerWord", "OPENED x\n", none, none, none},
        ReceivedCase{"Refusal", "Error: subdomain taken\n", none, none, none},
        ReceivedCase{"EmptyLine", "\r\n", none, none, none}),
    CaseName());

// The id from an announcement goes into the data line unchanged, surplus
// space included.
TEST(ProtocolRoundTrip, OpenWithTwoSpacesGivesDataWithTwoSpaces)
{
    // Trimming takes off only the line end here. The first space after OPEN separates, so the id
    // is " 42".
    auto id = tunnel::openConnectionId(tunnel::trimmedLine("OPEN  42\r\n"));
    // Must stop the test on failure, because the next line dereferences the id.
    ASSERT_TRUE(id);
    EXPECT_EQ(tunnel::buildDataLine(*id), "DATA  42\n");
}

}  // namespace
