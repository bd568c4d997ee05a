// Stub images: the carried ones, the override folder, and every way an image can be unusable.

#include "diag/uDebug.h"
#include "flash/uStub.h"
#include "platform/Error.h"
#include "tests/support/Bytes.h"
#include "tests/support/Printing.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using brivan::test::hex;
using brivan::test::TempDir;
using brivan::test::toHex;

namespace {

using brivan::test::PrintTo;

namespace fs = std::filesystem;

struct CarriedCase {
    ChipType chipType;
    const char* name;
    std::uint32_t entry;
    std::uint32_t textStart;
    std::size_t textSize;
    std::uint32_t dataStart;
    std::size_t dataSize;
    std::vector<std::uint8_t> jumpToSelf; // the chip's "j ." instruction
};

// Adds nothing to the gtest base: it only ties the parameter type to a suite name that TEST_P and
// the instantiation below share.
class CarriedStubTest : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(CarriedStubTest, DecodesAndParksTheProcessorAtItsEntry) {
    const CarriedCase& c = GetParam();
    TDebug debug;
    TStub stub(debug);
    stub.InitStub(c.chipType);

    EXPECT_EQ(stub.source, c.name);
    EXPECT_EQ(stub.entryAddr, c.entry);
    EXPECT_EQ(stub.textStart, c.textStart);
    EXPECT_EQ(stub.TextBytes.size(), c.textSize);
    EXPECT_EQ(stub.dataStart, c.dataStart);
    EXPECT_EQ(stub.DataBytes.size(), c.dataSize);
    // Turns the entry address into an index into TextBytes. For the S2 image that is 0x400287F0 -
    // 0x40028000 = 0x7F0, so the jump is expected at bytes 2032 to 2034 of 4336.
    const std::size_t at = stub.entryAddr - stub.textStart;
    // Has to be an ASSERT: the iterators below would run past the end of TextBytes if the jump did
    // not fit behind the entry.
    ASSERT_LE(at + c.jumpToSelf.size(), stub.TextBytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(stub.TextBytes.begin() + at,
                                        stub.TextBytes.begin() + at + c.jumpToSelf.size()),
              c.jumpToSelf);
    // 0x1800 is the RAM block size, 6144 bytes. The data segment has to fit one such block; the
    // largest in this table has 252 bytes.
    EXPECT_NO_THROW(stub.check(0x1800));
    EXPECT_TRUE(stub.standIn) << "carried images are development stand-ins";
}

// Read as a little-endian number this is 0xFFFF06, whose upper 18 bits are the offset -4. Xtensa
// counts a jump from its own address plus 4, so the target is the instruction itself.
const std::vector<std::uint8_t> kXtensa = hex("06 FF FF");
// The word 0x0000006F is a RISC-V jal with offset 0 that stores no return address. It takes four
// bytes against three on Xtensa, which is why the test uses jumpToSelf.size() and no fixed length.
const std::vector<std::uint8_t> kRiscV = hex("6F 00 00 00");

// The name of a case serves twice, as the expected stub.source and as the gtest suffix. It must
// therefore stay unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stub, CarriedStubTest,
    ::testing::Values(
        CarriedCase{ChipType::Esp32S2, "STUB_S2", 0x400287F0, 0x40028000, 4336, 0x3FFE2BFC, 160, kXtensa},
        CarriedCase{ChipType::Esp32S3, "STUB_S3", 0x40378AB8, 0x40378000, 5252, 0x3FCB2BFC, 252, kXtensa},
        CarriedCase{ChipType::Esp32C3, "STUB_C3", 0x4038069C, 0x40380000, 3716, 0x3FC96BB0, 160, kRiscV}),
    [](const auto& info) { return std::string(info.param.name); });

// The ESP32 image is the project's own stub, built from flash/stubs/src; its sizes follow the
// sources, its addresses do not.
TEST(Stub, CarriedEsp32ImageIsOurOwnStub) {
    TDebug debug;
    TStub stub(debug);
    stub.InitStub(ChipType::Esp32);
    EXPECT_EQ(stub.source, "STUB_ESP32");
    EXPECT_EQ(stub.textStart, 0x400BDC00u);
    EXPECT_EQ(stub.dataStart, 0x3FFDEBA8u);
    EXPECT_EQ(stub.TextBytes.size() % 4, 0u) << "instruction RAM is loaded in whole words";
    const std::string ident = "brivan-stub esp32";
    // Stops the test before the string built below could read past a data segment shorter than the
    // 17 characters of the mark.
    ASSERT_GE(stub.DataBytes.size(), ident.size());
    EXPECT_EQ(std::string(stub.DataBytes.begin(), stub.DataBytes.begin() + ident.size()), ident);
    EXPECT_NO_THROW(stub.check(0x1800));
}

// Compares the complete log, so an added, missing or reordered line fails. Addresses appear as
// eight hex digits without a prefix, sizes in decimal.
TEST(Stub, LogsNameEntryAndSegments) {
    TDebug debug;
    MemoryLogSink log;
    debug.addSink(&log);
    TStub stub(debug);
    stub.InitStub(ChipType::Esp32S2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"--- STUB_S2 ---", "Entry: 400287F0",
                                                     " Text: 40028000  Size: 4336",
                                                     " Data: 3FFE2BFC  Size: 160"}));
}

// What a stub holds, to show that a failed load changes nothing.
struct Snapshot {
    std::uint32_t entry, text, data;
    std::vector<std::uint8_t> textBytes, dataBytes;
    std::string source;
    bool standIn;
    // Copies the byte vectors, so a later change to the stub cannot reach the snapshot. A new
    // member needs an initializer here to be taken along.
    explicit Snapshot(const TStub& s)
        : entry(s.entryAddr), text(s.textStart), data(s.dataStart), textBytes(s.TextBytes),
          dataBytes(s.DataBytes), source(s.source), standIn(s.standIn) {}
    // The defaulted comparison goes through the members one by one and compares the vectors by
    // content, so a member added above is compared without a change here.
    bool operator==(const Snapshot&) const = default;
};

TEST(Stub, UnknownChipTypeIsNotFoundAndChangesNothing) {
    TDebug debug;
    TStub stub(debug);
    stub.InitStub(ChipType::Esp32);
    const Snapshot before(stub);
    // Both values go through the same stub and are held against the same snapshot, so a change
    // left behind by the first would show up in the second round as well.
    for (const std::uint8_t chipType : {4, 255}) {
        try {
            stub.InitStub(static_cast<ChipType>(chipType));
            // ADD_FAILURE records the failure and goes on, so the snapshot check and the second
            // value still run; FAIL would leave the test here.
            ADD_FAILURE() << "no error for " << int(chipType);
        } catch (const Error& e) {
            // The text must match exactly, including the two spaces in the middle.
            EXPECT_STREQ(e.what(), "Ressource  nicht gefunden");
        }
        EXPECT_EQ(Snapshot(stub), before);
    }
}


// A small valid image: 4 code bytes at 0x40028000 with the entry on the third.
const char* kSmallImage = R"({
    "entry": 1073905666,
    "text": "AQIDBA==",
    "text_start": 1073905664,
    "data": "BQY=",
    "data_start": 1073622012
})";

// The file is found by the image name plus ".json" in the folder handed to the constructor. The
// log then gains a "File:" line between the name and the entry, and source holds the path in place
// of the image name.
TEST(StubOverride, FileBesideTheProgramReplacesTheCarriedImage) {
    TempDir folder;
    const fs::path file = folder.write("STUB_S2.json", kSmallImage);
    TDebug debug;
    MemoryLogSink log;
    debug.addSink(&log);
    TStub stub(debug, folder.path());

    stub.InitStub(ChipType::Esp32S2);
    EXPECT_EQ(stub.source, file.string());
    EXPECT_FALSE(stub.standIn) << "a real image carries no stand-in mark";
    // The entry 1073905666 is 0x40028002, two bytes behind the text start 1073905664, or
    // 0x40028000.
    EXPECT_EQ(stub.entryAddr, 0x40028002u);
    EXPECT_EQ(toHex(stub.TextBytes), "01 02 03 04");
    EXPECT_EQ(toHex(stub.DataBytes), "05 06");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"--- STUB_S2 ---", "File: " + file.string(),
                                                     "Entry: 40028002", " Text: 40028000  Size: 4",
                                                     " Data: 3FFE2BFC  Size: 2"}));

    // No file for the ESP32: the carried image.
    stub.InitStub(ChipType::Esp32);
    EXPECT_EQ(stub.source, "STUB_ESP32");
    // A stub built without a folder provides the reference bytes. Comparing with it avoids fixed
    // sizes, which would change whenever the ESP32 stub is rebuilt.
    TStub carried(debug);
    carried.InitStub(ChipType::Esp32);
    EXPECT_EQ(stub.TextBytes, carried.TextBytes);
    EXPECT_FALSE(stub.standIn) << "the carried ESP32 image is our own stub";
}

struct ValidCase {
    const char* name;
    std::string content;
    // Expected count of decoded data bytes. The code size needs no field because each case carries
    // the same four bytes.
    std::size_t dataSize;
    // Stays false for the images without a "stand_in" key: a missing mark counts as a real image.
    bool standIn = false;
};

class ValidImageTest : public ::testing::TestWithParam<ValidCase> {};

// The file must be called STUB_C3.json to match the chip type loaded below. The first two cases
// reuse the addresses of the S2 sample, so acceptance does not depend on the address range of the
// chip.
TEST_P(ValidImageTest, IsAccepted) {
    TempDir folder;
    folder.write("STUB_C3.json", GetParam().content);
    TDebug debug;
    TStub stub(debug, folder.path());
    // Ends the test on an Error, since the fields checked below would then say nothing about this
    // image.
    ASSERT_NO_THROW(stub.InitStub(ChipType::Esp32C3));
    EXPECT_EQ(stub.DataBytes.size(), GetParam().dataSize);
    EXPECT_EQ(stub.TextBytes.size(), 4u);
    EXPECT_EQ(stub.standIn, GetParam().standIn);
}

// In the short images the code covers addresses 8 to 11 and the entry 9 is its second byte. An
// empty "data" text and a missing "data" key both give zero data bytes, and a UTF-8 byte order
// mark in front of the JSON is skipped.
INSTANTIATE_TEST_SUITE_P(
    StubOverride, ValidImageTest,
    ::testing::Values(
        ValidCase{"AsLaidOut", kSmallImage, 2},
        ValidCase{"ByteOrderMark", "\xEF\xBB\xBF" + std::string(kSmallImage), 2},
        ValidCase{"OtherKeyOrderOneLine",
                  R"({"data_start":5,"text":"AQIDBA==","entry":9,"text_start":8,"data":""})", 0},
        ValidCase{"NoDataSegment", R"({"entry":9,"text":"AQIDBA==","text_start":8,"data_start":5})",
                  0},
        ValidCase{"MarkedStandIn",
                  R"({"entry":9,"text":"AQIDBA==","text_start":8,"data_start":5,"stand_in":true})",
                  0, true},
        ValidCase{"MarkedReal",
                  R"({"entry":9,"text":"AQIDBA==","text_start":8,"data_start":5,"stand_in":false})",
                  0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string content;
    std::string error; // after "Stub <path>: "
};

class BadImageTest : public ::testing::TestWithParam<BadCase> {};

// The folder holds only STUB_S3.json, so the ESP32 load still takes the carried image and gives a
// known state. The S3 load then has to throw and leave that state alone.
TEST_P(BadImageTest, IsRefusedAndChangesNothing) {
    const BadCase& c = GetParam();
    TempDir folder;
    const fs::path file = folder.write("STUB_S3.json", c.content);
    TDebug debug;
    MemoryLogSink log;
    debug.addSink(&log);
    TStub stub(debug, folder.path());
    stub.InitStub(ChipType::Esp32);
    const Snapshot before(stub);
    // Drops the lines of the successful ESP32 load; otherwise the check for an empty log at the
    // end would fail. That check shows that a refused image is not announced with its "---" line
    // either.
    log.clear();

    try {
        stub.InitStub(ChipType::Esp32S3);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Stub " + file.string() + ": " + c.error);
    }
    EXPECT_EQ(Snapshot(stub), before);
    EXPECT_TRUE(log.lines().empty());
}

// Puts the arguments into the JSON as they are, so a text value must bring its own quotes. This
// lets a case use the wrong type: "8" gives a number, "\"8\"" a string.
std::string image(const std::string& entry, const std::string& text, const std::string& textStart,
                  const std::string& data = "\"BQY=\"") {
    return "{\"entry\": " + entry + ", \"text\": " + text + ", \"text_start\": " + textStart +
           ", \"data\": " + data + ", \"data_start\": 1073622012}";
}

// Each case breaks one rule and expects the message for it. The cut-off JSON is 12 bytes long, so
// the error is reported at byte 13, just past its end. 4294967296 is 2^32, the first value too
// large for an address. With four code bytes at 8 the last valid entry is 11, so 12 is refused,
// and the message gives the end as 0x0000000B, inclusive. Empty code is reported as such even
// where the entry equals the start.
INSTANTIATE_TEST_SUITE_P(
    StubOverride, BadImageTest,
    ::testing::Values(
        BadCase{"NotJson", "{\"entry\": 1,", "not valid JSON (byte 13)"},
        BadCase{"NotAnObject", "[1, 2]", "not a JSON object"},
        BadCase{"EntryMissing", R"({"text": "AQIDBA==", "text_start": 8, "data_start": 5})",
                "\"entry\" is missing or not a 32-bit address"},
        BadCase{"EntryNegative", image("-1", "\"AQIDBA==\"", "8"),
                "\"entry\" is missing or not a 32-bit address"},
        BadCase{"EntryBeyond32Bits", image("4294967296", "\"AQIDBA==\"", "8"),
                "\"entry\" is missing or not a 32-bit address"},
        BadCase{"TextStartAsText", image("9", "\"AQIDBA==\"", "\"8\""),
                "\"text_start\" is missing or not a 32-bit address"},
        BadCase{"TextStartFraction", image("9", "\"AQIDBA==\"", "8.5"),
                "\"text_start\" is missing or not a 32-bit address"},
        BadCase{"TextBadLength", image("9", "\"AQIDB\"", "8"), "\"text\" is not valid base64"},
        BadCase{"TextBadCharacter", image("9", "\"AQI-BA==\"", "8"),
                "\"text\" is not valid base64"},
        BadCase{"DataNotText", image("9", "\"AQIDBA==\"", "8", "5"),
                "\"data\" is not a base64 text"},
        BadCase{"CodeEmpty", image("8", "\"\"", "8"), "the code segment is empty"},
        BadCase{"StandInMarkNotBoolean",
                R"({"entry":9,"text":"AQIDBA==","text_start":8,"data_start":5,"stand_in":"no"})",
                "\"stand_in\" is not true or false"},
        BadCase{"RomEntriesNotAList",
                R"({"entry":9,"text":"AQIDBA==","text_start":8,"data_start":5,"rom_entries":5})",
                "\"rom_entries\" is not a list of 32-bit addresses"},
        BadCase{"RomEntryBeyond32Bits",
                R"({"entry":9,"text":"AQIDBA==","text_start":8,"data_start":5,"rom_entries":[1,4294967296]})",
                "\"rom_entries\" is not a list of 32-bit addresses"},
        BadCase{"CodeMissing", R"({"entry": 8, "text_start": 8, "data_start": 5})",
                "the code segment is empty"},
        BadCase{"EntryAfterCode", image("12", "\"AQIDBA==\"", "8"),
                "entry 0x0000000C lies outside the code at 0x00000008..0x0000000B"},
        BadCase{"EntryBeforeCode", image("7", "\"AQIDBA==\"", "8"),
                "entry 0x00000007 lies outside the code at 0x00000008..0x0000000B"},
        // Code at the top of the address space: its end must not wrap around to address 0.
        BadCase{"CodeAtTopOfMemory", image("1", "\"AQIDBA==\"", "4294967294"),
                "entry 0x00000001 lies outside the code at 0xFFFFFFFE..0x100000001"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StubCheck, DataSegmentMustFitOneRamBlock) {
    TDebug debug;
    TStub stub(debug);
    stub.InitStub(ChipType::Esp32);
    // Fills exactly one block of 0x1800 = 6144 bytes, which is still accepted; the byte pushed
    // below makes it 6145. Code and entry stay as loaded, so the data size alone decides.
    stub.DataBytes.assign(0x1800, 0);
    EXPECT_NO_THROW(stub.check(0x1800));
    stub.DataBytes.push_back(0);
    try {
        stub.check(0x1800);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Stub STUB_ESP32: the data segment of 6145 bytes does not fit one "
                               "RAM block of 6144 bytes");
    }
    // A block size of 0 must end in an Error as well; the data still has 6145 bytes here.
    EXPECT_THROW(stub.check(0), Error);
}

// An empty string in bytes means a successful decode to zero bytes, which is different from no
// value, a refused text.
struct Base64Case {
    const char* text;
    std::optional<std::string> bytes; // hex; nothing: refused
};

TEST(Base64, DecodesStandardPaddedTextOnly) {
    // The text "+/8=" covers the last two letters of the alphabet: the values 62, 63 and 60 give
    // 18 bits, of which the first 16 are FB FF.
    const Base64Case cases[] = {
        {"", ""},
        {"TWFu", "4D 61 6E"},
        {"TWE=", "4D 61"},
        {"TQ==", "4D"},
        {"+/8=", "FB FF"},
        {"TWFuTQ==", "4D 61 6E 4D"},
        {"TQ", std::nullopt},       // unpadded
        {"TQ=", std::nullopt},      // length not a multiple of 4
        {"T===", std::nullopt},     // three padding characters
        {"TQ=A", std::nullopt},     // data after padding
        {"TQ==TWFu", std::nullopt}, // padding inside
        {"TW-u", std::nullopt},     // URL-safe alphabet
        {"TWFu\nTWFu", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = base64Decode(c.text);
        // Ends the test at the first mismatch, because *c.bytes below may only be read when both
        // sides hold a value.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (decoded) {
            EXPECT_EQ(toHex(*decoded), *c.bytes);
        }
    }
}

} // namespace

namespace {

// The run checks these words on the chip before it uploads our stub: the image must name the
// ROM routines its hardware layer calls, among them the flash attach and read.
TEST(CarriedStub, NamesTheRomRoutinesItCalls) {
    TDebug debug;
    TStub stub(debug);
    stub.InitStub(ChipType::Esp32);
    // find returns end() when the address is absent, so being unequal to end() means the image
    // lists it.
    EXPECT_NE(std::find(stub.romEntries.begin(), stub.romEntries.end(), 0x40062a6cu),
              stub.romEntries.end());
    EXPECT_NE(std::find(stub.romEntries.begin(), stub.romEntries.end(), 0x40062ed8u),
              stub.romEntries.end());
    // An empty list would pass this loop unnoticed, but the two lookups above have already failed
    // in that case.
    for (const std::uint32_t a : stub.romEntries)
        EXPECT_EQ(a % 4, 0u) << a; // windowed routines start on whole words
}

} // namespace
