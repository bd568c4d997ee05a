#include "diag/StrNatComp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brivan;

namespace {

std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

struct CompareCase {
    std::u16string a;
    std::u16string b;
    bool caseSensitive;
    int expected;
    friend void PrintTo(const CompareCase& c, std::ostream* os) {
        *os << '"' << narrow(c.a) << "\" vs \"" << narrow(c.b) << '"'
            << (c.caseSensitive ? " (case)" : "");
    }
};

class NaturalOrder : public ::testing::TestWithParam<CompareCase> {};

// Every case is checked both ways round: swapping the texts must swap the sign.
TEST_P(NaturalOrder, ComparesBothWays) {
    const auto& c = GetParam();
    EXPECT_EQ(NaturalCompare(c.a, c.b, c.caseSensitive), c.expected);
    EXPECT_EQ(NaturalCompare(c.b, c.a, c.caseSensitive), -c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NaturalOrder,
    ::testing::Values(
        CompareCase{u"COM2", u"COM10", false, -1},  // the longer run is the greater number
        CompareCase{u"COM9", u"COM10", false, -1},  // ... whatever its first digit
        CompareCase{u"COM12", u"COM13", false, -1}, // equal length: first differing digit
        CompareCase{u"COM21", u"COM12", false, +1},
        CompareCase{u"COM01", u"COM1", false, -1},  // a leading 0: digit by digit, 0 < 1
        CompareCase{u"COM010", u"COM9", false, -1}, // ... even against a shorter run
        CompareCase{u"x0", u"x00", false, -1},      // the run that ends first is smaller
        CompareCase{u"v1.9", u"v1.10", false, -1},  // every run on its own
        CompareCase{u"COM1a", u"COM10", false, -1}, // a letter ends the run
        CompareCase{u"COM3", u"com3", false, 0},
        CompareCase{u"COM3", u"com3", true, -1}, // 'C' 0x43 before 'c' 0x63
        // Folded to upper case, not lower: 'A' 0x41 < '_' 0x5F < 'a' 0x61.
        CompareCase{u"a", u"_", false, -1}, CompareCase{u"a", u"_", true, +1},
        CompareCase{u"COM 3", u"COM3", false, 0},  // blanks skipped before each character
        CompareCase{u"COM\t3", u"COM3", false, 0}, // control characters are blanks too
        CompareCase{u"COM3  ", u"COM3", false, 0}, // trailing blanks meet the end
        CompareCase{u"1 2", u"12", false, -1},     // ... but a blank still ends a digit run
        CompareCase{u"COM", u"COM1", false, -1},   // the end reads as character 0
        CompareCase{u"", u"a", false, -1}, CompareCase{u"", u" ", false, 0},
        CompareCase{u"", u"", false, 0},
        CompareCase{u"\u00E4", u"\u00C4", false, 0}, // a with umlaut folds to its capital
        CompareCase{u"\u00E4", u"\u00C4", true, +1},
        CompareCase{u"\uFF21", u"z", true, +1})); // code units compare unsigned

struct RunCase {
    std::u16string x;
    std::u16string y;
    int left;
    int right;
    friend void PrintTo(const RunCase& c, std::ostream* os) {
        *os << '"' << narrow(c.x) << "\" vs \"" << narrow(c.y) << '"';
    }
};

class DigitRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(DigitRuns, LeftComparesDigitsRightComparesLengths) {
    const auto& c = GetParam();
    EXPECT_EQ(CompareLeft(c.x, c.y), c.left);
    EXPECT_EQ(CompareRight(c.x, c.y), c.right);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DigitRuns,
    ::testing::Values(RunCase{u"12x", u"13y", -1, 0}, RunCase{u"9", u"10", +1, -1},
                      RunCase{u"10", u"9", -1, +1}, RunCase{u"01", u"1", -1, +1},
                      RunCase{u"123", u"123", 0, 0}, RunCase{u"12", u"12a", 0, 0},
                      RunCase{u"x", u"5", -1, -1}, RunCase{u"", u"", 0, 0}));

// A sort is only defined for a consistent order: a comparison that is not antisymmetric or not
// transitive lets std::sort run off the array. Checked over names made to probe the rules.
TEST(NaturalOrder, IsAConsistentOrderForSorting) {
    const std::vector<std::u16string> names = {
        u"",         u" ",      u"0",     u"00",   u"01",   u"1",     u"001",    u"10",
        u"9",        u"09",     u"1 2",   u"12",   u"1a",   u"1A",    u"a1",     u"A 1",
        u"a01",      u"a10",    u"a9",    u"COM1", u"com1", u"COM01", u"COM10",  u"COM2",
        u"COM 2",    u"COMa",   u"COM_",  u"_",    u"x0y",  u"x00y",  u"x0 y",   u"v1.10",
        u"v1.9",     u"v01.9",  u"2x",    u"02x",  u"ttyS", u"ttyS0", u"ttyS00", u"ttyUSB0",
        u"ttyUSB10", u"\u00E4", u"\u00C4"};
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (bool caseSensitive : {false, true}) {
        for (const auto& a : names) {
            EXPECT_EQ(NaturalCompare(a, a, caseSensitive), 0) << narrow(a);
            for (const auto& b : names) {
                const int ab = sign(NaturalCompare(a, b, caseSensitive));
                ASSERT_EQ(ab, -sign(NaturalCompare(b, a, caseSensitive)))
                    << narrow(a) << " / " << narrow(b);
                for (const auto& c : names) {
                    const int bc = sign(NaturalCompare(b, c, caseSensitive));
                    if (ab > 0 || bc > 0) continue;
                    ASSERT_LE(NaturalCompare(a, c, caseSensitive), std::min(ab, bc))
                        << narrow(a) << " / " << narrow(b) << " / " << narrow(c);
                }
            }
        }
    }
}

TEST(NaturalOrder, Utf8TextsCompareAsTheirCodeUnits) {
    EXPECT_EQ(NaturalCompare(std::string("\xC3\xA4"), std::string("\xC3\x84"), false), 0);
    EXPECT_EQ(NaturalCompare(std::string("COM2"), std::string("COM10"), false), -1);
    // U+FF21 is one code unit above any two-byte character.
    EXPECT_EQ(NaturalCompare(std::string("\xEF\xBC\xA1"), std::string("\xC3\xBF"), true), +1);
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(Utf8ToUtf16, DecodesAndReplacesBrokenSequences) {
    const Utf8Case cases[] = {
        {"ascii", "COM3", u"COM3"},
        {"two bytes", "\xC3\xA4", u"\u00E4"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes become a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"cut off at the end", "a\xC3", u"a\uFFFD"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

struct SortCase {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> sorted;
};

TEST(SortPortList, OrdersNamesNaturallyIgnoringCase) {
    const SortCase cases[] = {
        {"numbers", {"COM10", "COM2", "COM1", "COM3"}, {"COM1", "COM2", "COM3", "COM10"}},
        {"mixed case", {"com2", "COM10", "Com1"}, {"Com1", "com2", "COM10"}},
        {"leading zero", {"COM1", "COM01", "COM9"}, {"COM01", "COM1", "COM9"}},
        {"equal in natural order", {"com3", "COM 3", "COM3"}, {"COM 3", "COM3", "com3"}},
        {"device paths",
         {"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyUSB2", "rfc2217://host:4001"},
         {"/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB10", "rfc2217://host:4001"}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        auto names = c.input;
        SortPortList(names);
        EXPECT_EQ(names, c.sorted) << c.name;
    }
}

struct SelectCase {
    const char* name;
    std::vector<std::string> names;
    std::string wanted;
    int index;
};

TEST(SelectPort, PicksTheSavedPortElseTheFirst) {
    const SelectCase cases[] = {
        {"exact", {"COM3", "COM7"}, "COM7", 1},
        {"other case", {"COM3", "COM7"}, "com7", 1},
        {"gone", {"COM3", "COM7"}, "COM9", 0},
        {"nothing saved", {"COM3", "COM7"}, "", 0},
        {"whole name only", {"COM3", "COM7"}, "COM", 0},
        {"no blanks skipped", {"COM3", "COM7"}, "COM 7", 0},
        {"no ports", {}, "COM7", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(selectPort(c.names, c.wanted), c.index) << c.name;
}

} // namespace
