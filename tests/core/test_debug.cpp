/*
 * Pins down the exact text TDebug produces. formatLine is tested on its own, with a table of
 * format strings and integers; the log operations are tested through a MemoryLogSink that the
 * fixture attaches, so a test starts with an empty log and reads back the lines it caused. The
 * dump tests fix the row layout: offset, sixteen hex columns filled up with placeholders, then the
 * text column.
 */
#include "diag/uDebug.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace brivan;

namespace {

struct FormatCase {
    const char* form;
    std::vector<std::int64_t> args;
    const char* expected;
    // GoogleTest finds this by argument-dependent lookup and names a failing case by its format
    // string.
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.form; }
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, RendersAsTheLogShowsIt) {
    const auto& c = GetParam();
    EXPECT_EQ(TDebug::formatLine(c.form, c.args), c.expected);
}

// The precision pads with zeros and does not count the sign, so "%0.3d" turns -5 into "-005"; the
// width pads with blanks, so "%5.3d" gives "  007". Hex digits come out in capitals for %x too,
// and -1 is shown as 32 bits although the arguments are 64 bits wide.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTest,
    ::testing::Values(
        FormatCase{"Entry: %0.8x", {0x400BE5D8}, "Entry: 400BE5D8"},
        FormatCase{" Text: %0.8x  Size: %d", {0x400BE000, 3416}, " Text: 400BE000  Size: 3416"},
        FormatCase{"ADR: %x", {0x3D0000}, "ADR: 3D0000"}, FormatCase{"ADR: %x", {0}, "ADR: 0"},
        // A leading 0 in the width is part of the number: blanks, not zeros.
        FormatCase{"%3d: %d = %02x", {5, 1, 0x0C}, "  5: 1 =  C"}, FormatCase{"%02x", {10}, " A"},
        FormatCase{"%x", {-1}, "FFFFFFFF"}, FormatCase{"%d", {-5}, "-5"},
        FormatCase{"%0.3d", {-5}, "-005"}, FormatCase{"%5.3d", {7}, "  007"},
        FormatCase{"%X and %D", {255, 3}, "FF and 3"},
        FormatCase{"ORG: %d -> ZIP: %d", {1500000, 700000}, "ORG: 1500000 -> ZIP: 700000"},
        FormatCase{"no conversions", {}, "no conversions"}));

// In turn: too few values, too many, a conversion that integers cannot serve, and a lone % at the
// end.
TEST(Format, MismatchedValuesAreAProgrammingError) {
    EXPECT_THROW(TDebug::formatLine("%d %d", std::vector<std::int64_t>{1}), std::invalid_argument);
    EXPECT_THROW(TDebug::formatLine("%d", std::vector<std::int64_t>{1, 2}), std::invalid_argument);
    EXPECT_THROW(TDebug::formatLine("%s", std::vector<std::int64_t>{1}), std::invalid_argument);
    EXPECT_THROW(TDebug::formatLine("50%", std::vector<std::int64_t>{}), std::invalid_argument);
}

class DebugLog : public ::testing::Test {
protected:
    DebugLog() { log.addSink(&sink); }
    const std::vector<std::string>& lines() const { return sink.lines(); }
    TDebug log;
    MemoryLogSink sink;
};

TEST_F(DebugLog, SimpleOperations) {
    log.H(-1);
    log.H(255);
    log.D(-5);
    log.B(true);
    log.B(false);
    log.TH("Value", 0xF01D83);
    log.S("ESP32 DESTROY");
    log.L('=');
    ASSERT_EQ(lines().size(), 8u);
    EXPECT_EQ(lines()[0], "FFFFFFFF");
    EXPECT_EQ(lines()[1], "000000FF");
    EXPECT_EQ(lines()[2], "-5");
    EXPECT_EQ(lines()[3], "TRUE");
    EXPECT_EQ(lines()[4], "FALSE");
    EXPECT_EQ(lines()[5], "Value: 00F01D83");
    EXPECT_EQ(lines()[6], "ESP32 DESTROY");
    EXPECT_EQ(lines()[7], std::string(60, '='));
}

TEST_F(DebugLog, ClearEmptiesAndTheNextLineStartsAfresh) {
    log.S("one");
    log.C();
    log.S("two");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "two");
}

TEST_F(DebugLog, DumpOfTheSyncHeader) {
    const std::uint8_t bytes[] = {0xC0, 0x00, 0x08, 0x24, 0x00};
    log.BUFF(bytes, 5);
    ASSERT_EQ(lines().size(), 1u);
    std::string expected = "0000:  C0 00 08 24 00";
    for (int i = 0; i < 11; ++i)
        expected += " ..";
    expected += "  ...$.";
    EXPECT_EQ(lines()[0], expected);
    // 6 characters of offset, 16 columns of 3, 2 blanks and 5 text characters make 61.
    EXPECT_EQ(lines()[0].size(), 61u);
}

struct RowCase {
    int count;
    std::size_t rows;
    // A row is 56 characters plus one for each byte it holds: 17 bytes leave one for the second
    // row, hence 57, and a full row has 72.
    std::size_t lastRowLength;
    friend void PrintTo(const RowCase& c, std::ostream* os) { *os << c.count << " bytes"; }
};

// DebugLog is already a Test, so the parameter comes in through WithParamInterface; TestWithParam
// would add a second Test base.
class DumpRows : public DebugLog, public ::testing::WithParamInterface<RowCase> {};

TEST_P(DumpRows, RowCountAndWidth) {
    std::vector<std::uint8_t> data(40);
    std::iota(data.begin(), data.end(), 0x41);
    log.BUFF(data.data(), GetParam().count);
    ASSERT_EQ(lines().size(), GetParam().rows);
    // No bytes give no rows, and front() and back() must not be called on an empty list.
    if (!lines().empty()) {
        EXPECT_EQ(lines().front().substr(0, 6), "0000: ");
        EXPECT_EQ(lines().back().size(), GetParam().lastRowLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, DumpRows,
                         ::testing::Values(RowCase{0, 0, 0}, RowCase{1, 1, 57}, RowCase{15, 1, 71},
                                           RowCase{16, 1, 72}, RowCase{17, 2, 57},
                                           RowCase{32, 2, 72}));

TEST_F(DebugLog, SecondRowHasItsOffsetAndPlaceholders) {
    std::vector<std::uint8_t> data(17, 0x30);
    log.BUFF(data.data(), 17);
    ASSERT_EQ(lines().size(), 2u);
    std::string expected = "0010:  30";
    for (int i = 0; i < 15; ++i)
        expected += " ..";
    expected += "  0";
    EXPECT_EQ(lines()[1], expected);
}

TEST_F(DebugLog, TextColumnShowsOnlyBlankToClosingBrace) {
    // Both edges of the range: 31 and 126 become dots, 32 and 125 are shown. 126 is a printable
    // tilde, yet it lies outside the range.
    const std::uint8_t bytes[] = {31, 32, 125, 126, 127, 128, 'A'};
    log.BUFF(bytes, 7);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].substr(lines()[0].size() - 7), ". }...A");
}

TEST_F(DebugLog, OffsetsGrowPastFourDigits) {
    // 0x10010 bytes end with a full row at offset 0x10000, the first that needs five digits.
    std::vector<std::uint8_t> data(0x10010, 0);
    log.BUFF(data.data(), static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(lines().back().substr(0, 7), "10000: ");
}

TEST_F(DebugLog, DumpHasAHeaderAndTakesTheWholeArrayForMinusOne) {
    std::vector<std::uint8_t> data(20, 0xAB);
    // 20 bytes make the header and two rows. A count of 0, further down, is taken literally and
    // leaves the header alone.
    log.DUMP(data, -1);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[0], "Anzahl: 20");
    log.C();
    log.DUMP(data, 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "Anzahl: 0");
}

TEST_F(DebugLog, EverySinkGetsEveryLine) {
    MemoryLogSink second;
    log.addSink(&second);
    log.S("x");
    log.removeSink(&second);
    log.S("y");
    EXPECT_EQ(second.lines(), std::vector<std::string>{"x"});
    EXPECT_EQ(lines(), (std::vector<std::string>{"x", "y"}));
}

} // namespace
