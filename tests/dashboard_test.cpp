// The dashboard and the request table, byte for byte, and the two texts a
// bridge takes from the first lines it relays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/table_case.hpp"
#include "tunnel/bridge.hpp"
#include "tunnel/dashboard.hpp"

namespace {

using testing_support::PrintTo;

using namespace tunnel;

// Calls dashboardWrites, requestRow, requestFields and statusText directly and compares what they
// return with literal text, so no client process or socket is involved. The helpers at the top
// build fill characters and strip colour, which lets one group of tests check exact bytes and
// another check only how columns line up. The larger groups are driven by tables: a case struct
// holds the inputs and the expected text, a vector lists the cases, and a parameterized test runs
// once per entry. The expected strings carry their own fill and escapes, so a change of width,
// colour or escaping has to be made here as well.
std::string repeat(std::string_view piece, int times)
{
    std::string out;
    // The piece may be several bytes long: "─" takes three in UTF-8, so 56 of them are 168 bytes
    // but 56 columns. That is why a count of a single char would not do for the box edges.
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// n must not be negative, because the cast would turn it into an enormous length. The row cases
// pass 40 minus the columns already printed.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// What a terminal shows: the text without its SGR sequences.
std::string visible(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Jumps to the sequence's closing 'm', and the loop's ++i then steps past it:
        // "\033[36mStatus\033[0m:" becomes "Status:". A sequence with another ending, such as
        // "\033[2J", would swallow text up to the next 'm', so pass in colour sequences only.
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            i = text.find('m', i);
            // With no 'm' left, the rest of the text is dropped.
            if (i == std::string_view::npos) break;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Columns taken by valid UTF-8 text (every code point is one column here).
std::size_t columns(std::string_view text)
{
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is C3 A9: C3
    // counts, A9 does not, giving one column.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Comparing whole vectors pins the number of writes, their order and where the text is split
// between them, not just the joined output.
TEST(Dashboard, EachItemIsOneWriteByteForByte)
{
    // The title line has 56 columns between its bars, and the dashed rule of 58 covers those plus
    // the two corners.
    const std::string edge = repeat("─", 56);
    const std::vector<std::string> expected = {
        "\033[H\033[2J",
        "\033[35m┌" + edge + "┐\033[0m\n",
        "\033[35m│              TARVELUNE DEVELOPER TUNNEL                │\033[0m\n",
        "\033[35m└" + edge + "┘\033[0m\n",
        "\033[36mStatus\033[0m:       \033[32mOnline\033[0m\n",
        "\033[36mForwarding\033[0m:   \033[33mhttp://quiet-lake.localhost:8080\033[0m -> "
        "\033[32mhttp://localhost:3000\033[0m\n",
        "\033[36mWeb Inspect\033[0m:  http://127.0.0.1:4040 (not implemented)\n",
        "\033[90m" + repeat("-", 58) + "\033[0m\n",
        "\033[97mHTTP Requests:\033[0m\n",
        "\033[90mMethod  Path" + spaces(36) + " Status\033[0m\n",
    };
    EXPECT_EQ(dashboardWrites("quiet-lake", "localhost:8080", "localhost:3000"), expected);
}

TEST(Dashboard, BannerAndLabelsLineUp)
{
    const auto writes = dashboardWrites("a", "b", "c");
    // Stops the test here if the count is wrong, since the indexing below would otherwise run past
    // the end.
    ASSERT_EQ(writes.size(), 10u);
    // The title sits in a box as wide as its edges.
    EXPECT_EQ(columns(visible(writes[1])), columns(visible(writes[2])));
    EXPECT_EQ(columns(visible(writes[2])), columns(visible(writes[3])));
    // Status, Forwarding and Web Inspect: values start in one column.
    for (int item : {4, 5, 6}) {
        const std::string shown = visible(writes[static_cast<std::size_t>(item)]);
        // The first colon belongs to the label, even on the Forwarding line, whose URLs contain
        // more. Values start at column 14: "Status:" is 7 characters plus 7 spaces, "Web Inspect:"
        // is 12 plus 2.
        const auto colon = shown.find(':');
        EXPECT_EQ(shown.find_first_not_of(' ', colon + 1), 14u) << shown;
    }
}

TEST(Dashboard, AssignedSubdomainIsShownEscaped)
{
    const auto writes = dashboardWrites("x\033[2Jy\xc2\x9b", "tarvelune.dev", "localhost:8000");
    ASSERT_EQ(writes.size(), 10u);
    EXPECT_EQ(writes[5], "\033[36mForwarding\033[0m:   \033[33mhttp://x\\x1b[2Jy\\u009b.tarvelune.dev\033[0m -> "
                         "\033[32mhttp://localhost:8000\033[0m\n");
}

struct RowCase {
    const char* name;
    std::string method;
    std::string path;
    std::string status;
    std::string methodColumn;  // as printed, fill included
    std::string pathColumn;
    // Colours the status alone; expectedRow gives the method a fixed green and leaves the path
    // uncoloured.
    std::string color;
    std::string statusShown;
};

// The single spaces between columns are added here, outside the fill, so a method or path that
// overflows its column is still separated from what follows.
std::string expectedRow(const RowCase& c)
{
    return "\033[32m" + c.methodColumn + "\033[0m " + c.pathColumn + " " + c.color + c.statusShown + "\033[0m\n";
}

// These constants and the two paths below must stay above rowCases, which copies them during
// static initialization; within one source file that runs in order of definition.
const std::string green = "\033[32m";
const std::string yellow = "\033[33m";
const std::string red = "\033[31m";
const std::string white = "\033[37m";

// Exactly the path column's width, 1 + 39 = 40; path41 is the first length that overflows it.
const std::string path40 = "/" + std::string(39, 'a');
const std::string path41 = "/" + std::string(40, 'b');

// Fill is counted on the printed form: "/a\033[2Jb" prints as the 10 characters "/a\x1b[2Jb",
// leaving 30 spaces of 40. Literals such as "\x9b" "1m" are split because a hex escape would
// otherwise take the following hex digits too, and the path with a NUL gives its length because a
// plain C string would end there.
const std::vector<RowCase> rowCases = {
    {"NoContentIsGreen", "GET", "/", "204 No Content", "GET    ", "/" + spaces(39), green, "204 No Content"},
    {"RedirectIsYellow", "GET", "/old", "301 Moved Permanently", "GET    ", "/old" + spaces(36), yellow,
     "301 Moved Permanently"},
    {"NotFoundIsRed", "POST", "/x", "404 Not Found", "POST   ", "/x" + spaces(38), red, "404 Not Found"},
    {"UnavailableIsRed", "PUT", "/y", "503 Service Unavailable", "PUT    ", "/y" + spaces(38), red,
     "503 Service Unavailable"},
    {"NoStatusIsWhite", "GET", "/", "---", "GET    ", "/" + spaces(39), white, "---"},
    {"InformationalIsWhite", "GET", "/ws", "101 Switching Protocols", "GET    ", "/ws" + spaces(37), white,
     "101 Switching Protocols"},
    {"PathOfFortyGetsNoFill", "GET", path40, "200 OK", "GET    ", path40, green, "200 OK"},
    {"LongerPathIsPrintedWhole", "GET", path41, "200 OK", "GET    ", path41, green, "200 OK"},
    {"MultibytePathCountsCodePoints", "GET", "/café/日本語", "200 OK", "GET    ", "/café/日本語" + spaces(31), green,
     "200 OK"},
    {"FourByteCharacterIsOneColumn", "GET", "/\xf0\x9f\x98\x80", "200 OK", "GET    ",
     "/\xf0\x9f\x98\x80" + spaces(38), green, "200 OK"},
    {"NoBreakSpaceIsKept", "GET", "/a\xc2\xa0" "b", "200 OK", "GET    ", "/a\xc2\xa0" "b" + spaces(36), green,
     "200 OK"},
    {"MethodOfSevenGetsNoFill", "OPTIONS", "*", "200 OK", "OPTIONS", "*" + spaces(39), green, "200 OK"},
    {"MethodOfEightPushesThePath", "PROPFIND", "/dav", "207 Multi-Status", "PROPFIND", "/dav" + spaces(36), green,
     "207 Multi-Status"},
    {"EscapeInPathCountsPrintedForm", "GET", "/a\033[2Jb", "200 OK", "GET    ", "/a\\x1b[2Jb" + spaces(30), green,
     "200 OK"},
    {"CarriageReturnInPath", "GET", "/a\rb", "200 OK", "GET    ", "/a\\x0db" + spaces(33), green, "200 OK"},
    {"TabAndNulInPath", "GET", std::string("/\t\0", 3), "200 OK", "GET    ", "/\\x09\\x00" + spaces(31), green,
     "200 OK"},
    {"DeleteInPath", "GET", "/\x7f", "200 OK", "GET    ", "/\\x7f" + spaces(35), green, "200 OK"},
    {"C1ControlInPath", "GET", "/\xc2\x9b" "1m", "200 OK", "GET    ", "/\\u009b1m" + spaces(31), green, "200 OK"},
    {"LoneC1ByteInPath", "GET", "/\x9b" "1m", "200 OK", "GET    ", "/\\x9b1m" + spaces(33), green, "200 OK"},
    {"InvalidByteIsOneColumn", "GET", "/\xff", "200 OK", "GET    ", "/\xff" + spaces(38), green, "200 OK"},
    // The cut sequence's lead byte is kept; its continuation, alone, is a C1 byte.
    {"CutSequence", "GET", "/\xe6\x97", "200 OK", "GET    ", "/\xe6\\x97" + spaces(34), green, "200 OK"},
    {"EscapeInMethodCountsPrintedForm", "G\033T", "/", "200 OK", "G\\x1bT ", "/" + spaces(39), green, "200 OK"},
    {"EscapedMethodOfSevenGetsNoFill", "GE\033T", "/", "200 OK", "GE\\x1bT", "/" + spaces(39), green, "200 OK"},
    {"EscapeInStatus", "GET", "/", "200 OK\033[2J", "GET    ", "/" + spaces(39), green, "200 OK\\x1b[2J"},
    // Bidirectional controls would reorder the row: escaped, each one column per printed character.
    {"RightToLeftOverrideInPath", "GET", "/a\u202e" "gpj.exe", "200 OK", "GET    ", "/a\\u202egpj.exe" + spaces(25),
     green, "200 OK"},
    {"BidiMarksAndIsolatesInPath", "GET", "/\u200e\u200f\u202a\u2066\u2069", "200 OK", "GET    ",
     "/\\u200e\\u200f\\u202a\\u2066\\u2069" + spaces(9), green, "200 OK"},
    {"BidiInMethodAndStatus", "G\u202dT", "/", "200 \u202eOK", "G\\u202dT", "/" + spaces(39), green,
     "200 \\u202eOK"},
    // Other invisible characters stay as the client's texts keep them.
    {"ZeroWidthSpaceIsKept", "GET", "/a\u200b" "b", "200 OK", "GET    ", "/a\u200b" "b" + spaces(36), green,
     "200 OK"},
    {"StatusStartingWithEscapeIsWhite", "GET", "/", "\033[32m200", "GET    ", "/" + spaces(39), white,
     "\\x1b[32m200"},
};

class RequestRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(RequestRow, IsOneAlignedLine)
{
    const RowCase& c = GetParam();
    EXPECT_EQ(requestRow(c.method, c.path, c.status), expectedRow(c));
}

INSTANTIATE_TEST_SUITE_P(Table, RequestRow, ::testing::ValuesIn(rowCases),
                         testing_support::CaseName());

// The parameterized tests run under the name Table/RequestRow, so this plain test does not use the
// fixture class above.
TEST(RequestRow, HeaderAndRowsShareColumns)
{
    // Relies on the table header being the last dashboard write. All the text is ASCII, so byte
    // offsets equal columns: the path starts at 8 (7 for the method and a space), the status at 8
    // + 40 + 1 = 49.
    const auto header = visible(dashboardWrites("a", "b", "c").back());
    const auto row = visible(requestRow("GET", "/", "200 OK"));
    EXPECT_EQ(header.find("Path"), row.find("/"));
    EXPECT_EQ(header.find("Status"), row.find("200"));
}

struct FieldsCase {
    const char* name;
    std::string requestLine;
    std::string method;
    std::string path;
};

// The line is trimmed first, then split at each single space. "GET  /x" therefore has an empty
// second field, which is kept as the path, and a tab stays inside its field. With fewer than two
// fields both defaults apply, so "BREW" yields GET and not BREW.
const std::vector<FieldsCase> fieldsCases = {
    {"RequestLine", "GET /index.html HTTP/1.1\r\n", "GET", "/index.html"},
    {"TwoFields", "POST /submit\r\n", "POST", "/submit"},
    {"OneFieldGivesDefaults", "BREW\r\n", "GET", "/"},
    {"EmptyGivesDefaults", "", "GET", "/"},
    {"BlankGivesDefaults", " \t\r\n", "GET", "/"},
    {"TwoSpacesGiveAnEmptyPath", "GET  /x HTTP/1.1\r\n", "GET", ""},
    {"TrimmedFirst", "  PUT /a b c \r\n", "PUT", "/a"},
    {"OnlySpacesSplit", "DELETE\t/x HTTP/1.1\r\n", "DELETE\t/x", "HTTP/1.1"},
};

class RequestFieldsTable : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(RequestFieldsTable, MethodAndPath)
{
    const FieldsCase& c = GetParam();
    const RequestFields fields = requestFields(c.requestLine);
    EXPECT_EQ(fields.method, c.method);
    EXPECT_EQ(fields.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestFieldsTable, ::testing::ValuesIn(fieldsCases),
                         testing_support::CaseName());

struct StatusCase {
    const char* name;
    std::string statusLine;
    std::string text;
};

// After trimming, everything past the first space is the text, so "HTTP/1.1  200  OK" keeps its
// second space in front of 200. "HTTP/1.1 \r\n" loses its trailing space to the trim and has
// nothing after the first word, which gives "---", the same text the NoStatusIsWhite row prints.
const std::vector<StatusCase> statusCases = {
    {"StatusLine", "HTTP/1.1 200 OK\r\n", "200 OK"},
    {"ReasonOfSeveralWords", "HTTP/1.1 404 Not Found\n", "404 Not Found"},
    {"CodeOnly", "HTTP/1.0 204\r\n", "204"},
    {"ProtocolWordOnly", "HTTP/1.1\r\n", "---"},
    {"ProtocolWordAndTrailingSpace", "HTTP/1.1 \r\n", "---"},
    {"Empty", "", "---"},
    {"NotHttp", "SSH-2.0-Server\r\n", "---"},
    {"InnerSpacesKept", "HTTP/1.1  200  OK\r\n", " 200  OK"},
};

class StatusTextTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTextTable, FieldsAfterTheFirst)
{
    EXPECT_EQ(statusText(GetParam().statusLine), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusTextTable, ::testing::ValuesIn(statusCases),
                         testing_support::CaseName());

}  // namespace
