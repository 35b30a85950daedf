// Trimming of received lines and the UTF-8 decoding underneath it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "shared/numbers.hpp"
#include "shared/trim.hpp"
#include "shared/utf8.hpp"
#include "support/table_case.hpp"

namespace {

using testing_support::PrintTo;

using tunnel::decodeLastRune;
using tunnel::decodeRune;
using tunnel::invalidRune;
using tunnel::runeCount;
using tunnel::trimmedLine;

// Encodes one code point by hand, so the trimming tests get their input without relying on the
// decoder under test. It checks nothing: a surrogate or a value above 0x10FFFF would be packed
// into bytes that are not valid UTF-8, so callers must pass real characters.
std::string utf8(char32_t r)
{
    std::string out;
    // Appending a char rather than a C string matters for 0x00, which must give a string of length
    // one and not an empty one.
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        // The lead byte takes the bits above the low six, and the next byte carries those six. For
        // 0xA0, 0xA0 >> 6 is 2 and the low bits are 0x20, giving C2 A0.
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        // Four bits go in the lead byte, then six and six. 0x3000 becomes E3 80 80, the same bytes
        // that the MixedRuns case spells out.
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        // Three bits go in the lead byte, then three groups of six: 0x1F600 becomes F0 9F 98 80.
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
}

// Turns a parameter into a test name, such as U0085 for 0x85. GoogleTest accepts letters, digits
// and underscores there and needs each name in a suite to be unique, so the character itself could
// not be used.
std::string hexName(char32_t r)
{
    // Enough for the U, at most eight hex digits of a 32-bit value and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "U%04X", static_cast<unsigned>(r));
    return text;
}

// ---------------------------------------------------------------------------
// Every white-space character is trimmed at either end, alone or in a run,
// and kept inside the text.

class WhiteSpaceTest : public testing::TestWithParam<char32_t> {};

TEST_P(WhiteSpaceTest, TrimmedAtBothEndsKeptInside)
{
    const std::string sp = utf8(GetParam());
    // The inner copy of the character must survive, so an implementation that deletes white space
    // everywhere fails here.
    EXPECT_EQ(trimmedLine(sp + "a" + sp + "b" + sp), "a" + sp + "b");
    EXPECT_EQ(trimmedLine(sp + sp + "x"), "x");
    EXPECT_EQ(trimmedLine("x" + sp + sp), "x");
    // With nothing but white space, the trims from both ends meet and must leave an empty line.
    EXPECT_EQ(trimmedLine(sp), "");
    // Mixes the character with ASCII spaces, so a trim has to step over neighbours of different
    // byte lengths in one run.
    EXPECT_EQ(trimmedLine(" " + sp + "\r\n"), "");
    // Asks the classifier directly, which tells a wrong character table apart from a fault in the
    // trimming loop.
    EXPECT_TRUE(tunnel::isWhiteSpace(GetParam()));
}

// The parameter type is char32_t, so the plain integers are converted to it and can stand beside
// the U'' literals. These are the 25 code points that Unicode gives the White_Space property.
INSTANTIATE_TEST_SUITE_P(AllSpaces, WhiteSpaceTest,
                         testing::Values(U'\t', U'\n', U'\v', U'\f', U'\r', U' ', 0x85, 0xA0, 0x1680, 0x2000,
                                         0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                         0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000),
                         [](const auto& info) { return hexName(info.param); });

// Look-alikes that are not white space stay where they are.
class NotWhiteSpaceTest : public testing::TestWithParam<char32_t> {};

TEST_P(NotWhiteSpaceTest, NotTrimmed)
{
    const std::string c = utf8(GetParam());
    EXPECT_EQ(trimmedLine(c + "a" + c), c + "a" + c);
    // The ordinary spaces must go while the character they surround stops the trim from both
    // sides. For 0x00 this also shows that the line is handled by length and not cut at the NUL.
    EXPECT_EQ(trimmedLine(" " + c + " "), c);
    EXPECT_FALSE(tunnel::isWhiteSpace(GetParam()));
}

// The neighbours catch range bounds that are off by one: 0x84 and 0x86 enclose 0x85, while 0x1FFF
// and 0x200B enclose 0x2000 to 0x200A.
INSTANTIATE_TEST_SUITE_P(LookAlikes, NotWhiteSpaceTest,
                         // NUL, the ASCII separators, zero-width space and
                         // joiners, the Mongolian vowel separator, word
                         // joiner, byte order mark, and the neighbours of
                         // the space ranges.
                         testing::Values(0x00, 0x1C, 0x1D, 0x1E, 0x1F, 0x84, 0x86, 0x9F, 0x180E, 0x1FFF, 0x200B,
                                         0x200C, 0x200D, 0x2027, 0x202A, 0x205E, 0x2060, 0x3001, 0xFEFF),
                         [](const auto& info) { return hexName(info.param); });

// ---------------------------------------------------------------------------
// Bytes that are not valid UTF-8 are never trimmed, and trimming stops at
// them.

struct TrimCase {
    const char* name;
    std::string line;
    std::string expected;
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, Trims)
{
    EXPECT_EQ(trimmedLine(GetParam().line), GetParam().expected);
}

// Trimming the end needs whole characters read backwards. In "x E2 C2 A0" the complete C2 A0 is
// removed, then the lone E2 stops the trim. In "x E2 80 A8 80" the final 80 belongs to no
// character, so the space before it stays. The last case splits its literal before "caf" because
// c, a and f are hex digits and would be read as part of the \xa0 escape.
INSTANTIATE_TEST_SUITE_P(
    Lines, TrimTest,
    testing::Values(TrimCase{"Empty", "", ""},
                    TrimCase{"NothingToTrim", "SUCCESS abc", "SUCCESS abc"},
                    TrimCase{"CarriageReturnLineFeed", "SUCCESS abc\r\n", "SUCCESS abc"},
                    TrimCase{"MixedRuns", " \t\xc2\xa0OPEN  a b\xe3\x80\x80\r\n", "OPEN  a b"},
                    TrimCase{"InvalidByteAtBothEnds", "\xff x \xff", "\xff x \xff"},
                    TrimCase{"InvalidByteInsideSpaces", " \xff ", "\xff"},
                    TrimCase{"InvalidByteStopsLeadingTrim", "\xff  x", "\xff  x"},
                    TrimCase{"InvalidByteStopsTrailingTrim", "x  \xff", "x  \xff"},
                    // Single bytes that are spaces in Latin-1 are not UTF-8.
                    TrimCase{"RawNoBreakSpaceByte", "\xa0x\xa0", "\xa0x\xa0"},
                    TrimCase{"RawNextLineByte", "\x85x\x85", "\x85x\x85"},
                    // A space whose encoding was cut short.
                    TrimCase{"TruncatedNoBreakSpaceAtEnd", "x \xc2", "x \xc2"},
                    TrimCase{"TruncatedIdeographicSpaceAtEnd", "x \xe3\x80", "x \xe3\x80"},
                    TrimCase{"TruncatedLineSeparatorAtStart", "\xe2\x80x", "\xe2\x80x"},
                    TrimCase{"OverlongSpace", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
                    TrimCase{"SpaceAfterStrayContinuation", "x\x80\xe2\x80\xa8", "x\x80"},
                    TrimCase{"SpaceFollowedByStrayContinuation", "x\xe2\x80\xa8\x80", "x\xe2\x80\xa8\x80"},
                    TrimCase{"LeadByteBeforeCompleteSpace", "x\xe2\xc2\xa0", "x\xe2"},
                    TrimCase{"MultibyteTextKept", "\xc2\xa0" "caf\xc3\xa9\xc2\xa0", "caf\xc3\xa9"}),
    testing_support::CaseName());

// ---------------------------------------------------------------------------
// Decoding.

struct DecodeCase {
    const char* name;
    std::string bytes;
    char32_t value;
    // Bytes the character occupies. Invalid input is expected to give 1 throughout both decoding
    // tables, so a caller stepping by size resumes at the very next byte.
    std::size_t size;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// Bytes after the first character must not affect the result: "az" gives 'a' with size 1.
TEST_P(DecodeTest, FirstRune)
{
    auto rune = decodeRune(GetParam().bytes);
    EXPECT_EQ(rune.value, GetParam().value);
    EXPECT_EQ(rune.size, GetParam().size);
}

// Pairs sit on either side of each limit. E0 A0 80 is 0x800, while E0 9F BF would be 0x7FF, which
// fits in two bytes and is therefore overlong. ED A0 80 would be the surrogate 0xD800, and F4 90
// 80 80 would be 0x110000. In SecondLeadByte just the first E2 is consumed, leaving E2 82 AC
// intact for the next call. The Nul case builds its string by length because a literal would end
// at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Runes, DecodeTest,
    testing::Values(DecodeCase{"Ascii", "az", U'a', 1},
                    DecodeCase{"Nul", std::string(1, '\0'), 0, 1},
                    DecodeCase{"Delete", "\x7f", 0x7F, 1},
                    DecodeCase{"TwoByteMinimum", "\xc2\x80", 0x80, 2},
                    DecodeCase{"TwoByteWithTail", "\xc3\xa9zz", 0xE9, 2},
                    DecodeCase{"TwoByteMaximum", "\xdf\xbf", 0x7FF, 2},
                    DecodeCase{"TwoByteOverlongC0", "\xc0\x80", invalidRune, 1},
                    DecodeCase{"TwoByteOverlongC1", "\xc1\xbf", invalidRune, 1},
                    DecodeCase{"ThreeByteMinimum", "\xe0\xa0\x80", 0x800, 3},
                    DecodeCase{"ThreeByteOverlong", "\xe0\x9f\xbf", invalidRune, 1},
                    DecodeCase{"BelowSurrogates", "\xed\x9f\xbf", 0xD7FF, 3},
                    DecodeCase{"FirstSurrogate", "\xed\xa0\x80", invalidRune, 1},
                    DecodeCase{"LastSurrogate", "\xed\xbf\xbf", invalidRune, 1},
                    DecodeCase{"AboveSurrogates", "\xee\x80\x80", 0xE000, 3},
                    DecodeCase{"ThreeByteMaximum", "\xef\xbf\xbf", 0xFFFF, 3},
                    DecodeCase{"FourByteMinimum", "\xf0\x90\x80\x80", 0x10000, 4},
                    DecodeCase{"FourByteOverlong", "\xf0\x8f\xbf\xbf", invalidRune, 1},
                    DecodeCase{"UnicodeMaximum", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
                    DecodeCase{"AboveUnicode", "\xf4\x90\x80\x80", invalidRune, 1},
                    DecodeCase{"LeadF5", "\xf5\x80\x80\x80", invalidRune, 1},
                    DecodeCase{"FiveByteForm", "\xf8\x88\x80\x80\x80", invalidRune, 1},
                    DecodeCase{"ByteFF", "\xff", invalidRune, 1},
                    DecodeCase{"LoneContinuation", "\x80", invalidRune, 1},
                    DecodeCase{"TruncatedAtEnd", "\xe2\x82", invalidRune, 1},
                    DecodeCase{"TruncatedBeforeAscii", "\xe2\x82z", invalidRune, 1},
                    DecodeCase{"TruncatedFourByte", "\xf0\x9f\x98", invalidRune, 1},
                    DecodeCase{"SecondLeadByte", "\xe2\xe2\x82\xac", invalidRune, 1}),
    testing_support::CaseName());

// Reuses DecodeCase, but here size counts bytes back from the end of the string.
class DecodeLastTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLastTest, LastRune)
{
    auto rune = decodeLastRune(GetParam().bytes);
    EXPECT_EQ(rune.value, GetParam().value);
    EXPECT_EQ(rune.size, GetParam().size);
}

// A sequence counts as the last character only if it ends exactly at the end of the string. E2 82
// AC AC therefore gives an invalid rune of size 1, since the valid three bytes stop one short.
// Five continuation bytes exceed the longest sequence, so looking further back cannot find a lead
// byte that fits.
INSTANTIATE_TEST_SUITE_P(
    Runes, DecodeLastTest,
    testing::Values(DecodeCase{"Ascii", "za", U'a', 1},
                    DecodeCase{"TwoByte", "a\xc3\xa9", 0xE9, 2},
                    DecodeCase{"ThreeByteOnly", "\xe2\x82\xac", 0x20AC, 3},
                    DecodeCase{"FourByte", "a\xf0\x9f\x98\x80", 0x1F600, 4},
                    DecodeCase{"AsciiAfterMultibyte", "\xc3\xa9z", U'z', 1},
                    DecodeCase{"LoneContinuation", "\x80", invalidRune, 1},
                    DecodeCase{"ContinuationAfterAscii", "a\x80", invalidRune, 1},
                    DecodeCase{"ExtraContinuation", "\xe2\x82\xac\xac", invalidRune, 1},
                    DecodeCase{"TruncatedAtEnd", "a\xe2\x82", invalidRune, 1},
                    DecodeCase{"LeadByteAtEnd", "a\xe2", invalidRune, 1},
                    DecodeCase{"FiveContinuations", "\x80\x80\x80\x80\x80", invalidRune, 1},
                    DecodeCase{"Surrogate", "\xed\xa0\x80", invalidRune, 1},
                    DecodeCase{"Overlong", "\xc0\xaf", invalidRune, 1}),
    testing_support::CaseName());

struct CountCase {
    const char* name;
    std::string text;
    // Characters, with each byte that cannot be decoded counted as one.
    std::size_t count;
};

class RuneCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(RuneCountTest, Counts)
{
    EXPECT_EQ(runeCount(GetParam().text), GetParam().count);
}

// Mixed is ten bytes long but splits into 1, 2, 3 and 4 bytes, hence 4. The invalid cases follow
// from decodeRune's size of 1: "a E2 82" counts a, E2 and 82 separately, giving 3.
INSTANTIATE_TEST_SUITE_P(Runes, RuneCountTest,
                         testing::Values(CountCase{"Empty", "", 0}, CountCase{"Ascii", "abc", 3},
                                         CountCase{"Mixed", "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", 4},
                                         CountCase{"BoxDrawing", "\xe2\x94\x80\xe2\x94\x82", 2},
                                         CountCase{"EachInvalidByteCounts", "\xff\xfe", 2},
                                         CountCase{"TruncatedCountsPerByte", "a\xe2\x82", 3},
                                         CountCase{"OverlongCountsPerByte", "\xc0\xaf", 2},
                                         CountCase{"SurrogateCountsPerByte", "\xed\xa0\x80", 3},
                                         CountCase{"AboveUnicodeCountsPerByte", "\xf4\x90\x80\x80", 4}),
                         testing_support::CaseName());

struct DecimalCase {
    // The lambda at the end of the suite makes this the test's name, so it must be unique and free
    // of spaces and punctuation.
    const char* name;
    std::string text;
    // Inclusive limit: 65535 is accepted with a maximum of 65535 and 65536 is not.
    std::uint64_t max;
    // An empty optional means the text is refused, which keeps a refusal distinct from a parsed 0.
    std::optional<std::uint64_t> value;
};

class DecimalTest : public testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, DigitsOnlyUpToTheMaximum)
{
    EXPECT_EQ(tunnel::parseDecimal(GetParam().text, GetParam().max), GetParam().value);
}

// Leading zeros do not mean octal: "0080" is 80. The Overflows text is 2^64, which would wrap to 0
// in 64 bits and then pass a comparison with the maximum, so overflow has to be noticed while the
// digits are accumulated. "0x1" starts with a valid digit, yet the whole text is refused instead
// of yielding 0.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DecimalTest,
    testing::Values(DecimalCase{"Zero", "0", 10, 0}, DecimalCase{"LeadingZeros", "0080", 65535, 80},
                    DecimalCase{"AtTheMaximum", "65535", 65535, 65535},
                    DecimalCase{"AboveTheMaximum", "65536", 65535, std::nullopt},
                    DecimalCase{"LargestValue", "18446744073709551615", UINT64_MAX, UINT64_MAX},
                    DecimalCase{"Overflows", "18446744073709551616", UINT64_MAX, std::nullopt},
                    DecimalCase{"Empty", "", 10, std::nullopt}, DecimalCase{"Sign", "+1", 10, std::nullopt},
                    DecimalCase{"Minus", "-1", 10, std::nullopt}, DecimalCase{"Space", " 1", 10, std::nullopt},
                    DecimalCase{"Hex", "0x1", 10, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
