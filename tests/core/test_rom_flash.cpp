// Writing flash through the ROM loader alone, against a scripted ROM: what is sent, how long
// each answer may take, and how refusals end.

#include "flash/EspCommands.h"
#include "flash/RomCommands.h"
#include "platform/Error.h"
#include "tests/support/ExpectError.h"
#include "tests/support/Bytes.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

// GoogleTest looks for PrintTo in the namespace of the type it prints, so this one serves the
// parameter structs declared here. The constraint limits it to types with a name member; other
// types keep the default printing. Without it, a failing parameterised case would be shown as raw
// bytes.
template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// First of the three log lines each RomDeflBegin case expects: separator, block count, address.
const std::string kSeparator(60, '=');

// Runs the step and checks that it fails with the text and cause given.
class RomFlashTest : public ::testing::Test {
protected:
    // The log is cleared after the port is opened, so a test can read lines()[0] as the first line
    // of its own call.
    RomFlashTest() {
        bench.openPort();
        bench.log.clear();
    }
    EspBench bench;
    // Built on the bench's link and stub, so it has to be declared after bench: members are
    // constructed in order of declaration and destroyed in reverse.
    TEsp esp{bench.link, bench.stub};
};

// The first frame is compared whole: direction 00, command 0D, length 8, a zero checksum word,
// then eight zero bytes that stand for the default pins. For the second only the payload matters.
TEST_F(RomFlashTest, AttachUsesTheDefaultPinsThenGivesTheGeometry) {
    bench.device.expect(EspCommand::SPI_ATTACH, romOk(EspCommand::SPI_ATTACH))
        .expect(EspCommand::SPI_SET_PARAMS, romOk(EspCommand::SPI_SET_PARAMS));

    esp.RomAttachFlash(kFlashSize);

    // An ASSERT, since the lines below index the frames and must not run with fewer than two.
    ASSERT_EQ(bench.device.frames().size(), 2u);
    EXPECT_EQ(toHex(bench.device.frames()[0].packet),
              "00 0D 08 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Flash id 0, 4 MB, 64 KiB blocks, 4 KiB sectors, 256-byte pages, status mask 0xFFFF.
    EXPECT_EQ(toHex(bench.device.frames()[1].payload()),
              "00 00 00 00 00 00 40 00 00 00 01 00 00 10 00 00 00 01 00 00 FF FF 00 00");
}

struct SetupFailureCase {
    const char* name;
    // Left empty, the device gives no answer at all, which has to end as NoAnswer and not as
    // Refused.
    std::vector<std::uint8_t> attachAnswer;
    std::vector<std::uint8_t> paramsAnswer;
    // 1 shows that a failed attach stops the sequence before SPI_SET_PARAMS goes out, although its
    // answer is scripted; 2 means the second step itself failed.
    std::size_t requests; // sent before the failure showed
    const char* error;
    ErrorCause cause;
};

class RomSetupFailure : public ::testing::TestWithParam<SetupFailureCase> {};

TEST_P(RomSetupFailure, EndsWithTheStepsText) {
    const auto& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    bench.device.expect(EspCommand::SPI_ATTACH, c.attachAnswer)
        .expect(EspCommand::SPI_SET_PARAMS, c.paramsAnswer);
    expectError([&] { esp.RomAttachFlash(kFlashSize); }, c.error, c.cause);
    EXPECT_EQ(bench.device.frames().size(), c.requests);
}

const auto kAttach = EspCommand::SPI_ATTACH;
const auto kParams = EspCommand::SPI_SET_PARAMS;

// Each step can fail in two ways. A status byte that says no is Refused; silence, or a frame that
// carries no status bytes, is NoAnswer. The text names the step that failed, so the two steps stay
// distinguishable.
INSTANTIATE_TEST_SUITE_P(
    RomFlash, RomSetupFailure,
    ::testing::Values(
        SetupFailureCase{"AttachRefused", romFailed(kAttach, 0x06), romOk(kParams), 1,
                         "Error SPI_ATTACH\nThe device refused the request: status 1, error 0x06.",
                         ErrorCause::Refused},
        SetupFailureCase{"AttachSilent", {}, romOk(kParams), 1,
                         "Error SPI_ATTACH\nNo answer within 3000 ms. Check the cable and the "
                         "board's power.",
                         ErrorCause::NoAnswer},
        SetupFailureCase{"ParamsRefused", romOk(kAttach), romFailed(kParams, 0x05), 2,
                         "Error SPI_SET_PARAMS", ErrorCause::Refused},
        SetupFailureCase{"ParamsAnswerWithoutStatus", romOk(kAttach), responseFrame(kParams, 0, {}),
                         2, "Error SPI_SET_PARAMS", ErrorCause::NoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeflBeginCase {
    const char* name;
    std::uint32_t offset, imageSize, compSize;
    // Four little-endian words: bytes to erase, number of compressed blocks, block size, flash
    // offset. Erase size comes from imageSize, block count from compSize; mixing the two up would
    // change the first two words.
    std::string payload;
    std::vector<std::string> log;
};

class RomDeflBegin : public ::testing::TestWithParam<DeflBeginCase> {};

// The ROM erases what the first word says before writing: the image rounded up to whole sectors.
TEST_P(RomDeflBegin, AnnouncesTheSectorRoundedEraseAndKiBBlocks) {
    const auto& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    // Any value but 0 will do: it lets the last check tell a reset counter from one that was never
    // touched.
    esp.Sequence = 4;
    bench.log.clear();
    bench.device.expect(EspCommand::FLASH_DEFL_BEGIN, romOk(EspCommand::FLASH_DEFL_BEGIN));

    esp.RomFlashDeflStart(c.offset, c.imageSize, c.compSize, kRomBlockSize);

    ASSERT_EQ(bench.device.frames().size(), 1u);
    EXPECT_EQ(toHex(bench.device.frames()[0].payload()), c.payload);
    EXPECT_EQ(bench.log.lines(), c.log);
    // An accepted begin starts the block numbering again from 0.
    EXPECT_EQ(esp.Sequence, 0);
}

// Both roundings go up. OneByteOver: 0x8001 bytes need nine 4 KiB sectors, 0x9000, and 0x401
// compressed bytes need two blocks of 0x400. FactoryImage: 1500000 / 4096 is 366.2, so 367 sectors
// or 0x16F000; 700000 / 1024 is 683.6, so 684 blocks or 0x2AC. Exact multiples gain nothing, and
// an empty image erases nothing and announces no blocks. The log shows blocks in decimal and the
// address in hex without a prefix.
INSTANTIATE_TEST_SUITE_P(
    RomFlash, RomDeflBegin,
    ::testing::Values(DeflBeginCase{"OnASectorBoundary",
                                    0x3D0000,
                                    0x8000,
                                    0x400,
                                    "00 80 00 00 01 00 00 00 00 04 00 00 00 00 3D 00",
                                    {kSeparator, "BLK: 1", "ADR: 3D0000"}},
                      DeflBeginCase{"OneByteOver",
                                    0,
                                    0x8001,
                                    0x401,
                                    "00 90 00 00 02 00 00 00 00 04 00 00 00 00 00 00",
                                    {kSeparator, "BLK: 2", "ADR: 0"}},
                      DeflBeginCase{"OneByteShort",
                                    0x10000,
                                    0xFFF,
                                    0x3FF,
                                    "00 10 00 00 01 00 00 00 00 04 00 00 00 00 01 00",
                                    {kSeparator, "BLK: 1", "ADR: 10000"}},
                      DeflBeginCase{"FactoryImage",
                                    0,
                                    1500000,
                                    700000,
                                    "00 F0 16 00 AC 02 00 00 00 04 00 00 00 00 00 00",
                                    {kSeparator, "BLK: 684", "ADR: 0"}},
                      DeflBeginCase{"Empty",
                                    0,
                                    0,
                                    0,
                                    "00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00",
                                    {kSeparator, "BLK: 0", "ADR: 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The flash's ID through the flash controller: W0 cleared, the read-ID bit (28) alone written
// to SPI1's CMD, CMD read until the bit clears, then W0, whose low three bytes are the ID.
TEST_F(RomFlashTest, FlashIdIsReadThroughTheSpi1Registers) {
    // The script is in call order: two writes, a poll that still shows bit 28, a poll that shows
    // it clear, and the read of W0. The busy poll in between proves that the code loops and does
    // not take the first answer.
    bench.device.expect(EspCommand::WRITE_REG, romOk(EspCommand::WRITE_REG))
        .expect(EspCommand::WRITE_REG, romOk(EspCommand::WRITE_REG))
        .expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 1u << 28))
        .expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0))
        .expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0xA51640EF));

    const FlashId id = esp.ReadFlashId();

    // From 0xA51640EF the low bytes are EF, 40 and 16, in that order; the top byte A5 must not
    // show up. Capacity 0x16 is 22, and 2^22 bytes are 4 MB.
    EXPECT_EQ(id.text(), "EF4016");
    EXPECT_EQ(id.size(), 4u << 20);
    std::vector<std::string> payloads;
    for (const auto& f : bench.device.frames())
        payloads.push_back(toHex(f.payload()));
    // Addresses are little-endian: 0x3FF42080 is W0, 0x3FF42000 is CMD. A write carries address,
    // value, mask and delay; a read carries the address alone. In the second write the value word
    // 00 00 00 10 is 1 << 28.
    EXPECT_EQ(payloads,
              (std::vector<std::string>{
                  "80 20 F4 3F 00 00 00 00 FF FF FF FF 00 00 00 00",
                  "00 20 F4 3F 00 00 00 10 FF FF FF FF 00 00 00 00", "00 20 F4 3F",
                  "00 20 F4 3F", "80 20 F4 3F"}));
}

TEST_F(RomFlashTest, FlashIdOfAControllerThatNeverFinishes) {
    bench.device.expect(EspCommand::WRITE_REG, romOk(EspCommand::WRITE_REG))
        .expect(EspCommand::WRITE_REG, romOk(EspCommand::WRITE_REG));
    // Each poll finds the read bit still set, so the loop has to give up by itself.
    for (int poll = 0; poll < 5; ++poll)
        bench.device.expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 1u << 28));
    expectError([&] { esp.ReadFlashId(); },
                "Error Flash ID\nThe flash controller did not finish reading the flash's ID.",
                ErrorCause::NoAnswer);
    // Two writes and five polls: W0 is not read after the polling gives up, as it would hold no
    // ID.
    EXPECT_EQ(bench.device.frames().size(), 7u);
}

// The capacity byte is log2 of the size; codes outside 64 KiB .. 2 GiB tell none (00 and FF:
// no flash answered).
TEST(FlashIdSize, FollowsTheCapacityByte) {
    // 0x10 and 0x1F are the ends of the accepted range, 0x0F and 0x20 the first codes outside it.
    // 0x15 is 21, and 2^21 bytes are 2 MB. The 2048 MB row is written with ull because 2^31 does
    // not fit a signed int.
    const struct {
        std::uint8_t capacity;
        std::uint64_t size;
        const char* text;
    } cases[] = {{0x15, 2u << 20, "2 MB"},   {0x16, 4u << 20, "4 MB"},
                 {0x18, 16u << 20, "16 MB"}, {0x10, 64u << 10, "64 KiB"},
                 {0x1F, 2048ull << 20, "2048 MB"}, {0x0F, 0, ""},
                 {0x20, 0, ""},              {0x00, 0, ""},
                 {0xFF, 0, ""}};
    for (const auto& c : cases) {
        const FlashId id{0xC8, 0x40, c.capacity};
        // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(id.size(), c.size) << int(c.capacity);
        // Size 0 means unknown, so those rows have no text to compare.
        if (c.size != 0) {
            EXPECT_EQ(sizeText(c.size), c.text);
        }
    }
}

TEST_F(RomFlashTest, RefusedDeflBeginEndsTheWrite) {
    bench.device.expect(EspCommand::FLASH_DEFL_BEGIN,
                        romFailed(EspCommand::FLASH_DEFL_BEGIN, 0x06));
    esp.Sequence = 4;
    expectError([&] { esp.RomFlashDeflStart(0x3D0000, 0x8000, 0x400, kRomBlockSize); },
                  "Error Flash_Defl Start", ErrorCause::Refused);
    // A refusal leaves the counter as it was; the reset belongs to an accepted begin only.
    EXPECT_EQ(esp.Sequence, 4);
}

// The payload words are erase size 0x400000, zero blocks, block size 0x400 and offset 0. With no
// blocks announced, no data has to follow and the erase is all that the command does.
TEST_F(RomFlashTest, EraseAllIsABeginOfNoBlocksOverTheWholeFlash) {
    bench.device.expect(EspCommand::FLASH_BEGIN, romOk(EspCommand::FLASH_BEGIN), 40s);

    esp.RomEraseChip(kFlashSize);

    ASSERT_EQ(bench.device.frames().size(), 1u);
    EXPECT_EQ(toHex(bench.device.frames()[0].packet),
              "00 02 10 00 00 00 00 00 00 00 40 00 00 00 00 00 00 04 00 00 00 00 00 00");
    ASSERT_EQ(bench.log.lines().size(), 1u) << "the answer is logged";
    // 42 characters are the "0000:  " prefix (7) and twelve bytes in hex with the spaces between
    // them (35). What follows in the line is left unchecked.
    EXPECT_EQ(bench.log.lines()[0].substr(0, 42), "0000:  01 02 04 00 00 00 00 00 00 00 00 00");
}

// The answer has to be logged before its status is judged, or the bytes that explain the refusal
// would be lost with the exception. Here they are status 01 and error 06, after the eight header
// bytes.
TEST_F(RomFlashTest, RefusedEraseAllIsLoggedThenRaised) {
    bench.device.expect(EspCommand::FLASH_BEGIN, romFailed(EspCommand::FLASH_BEGIN, 0x06));
    expectError([&] { esp.RomEraseChip(kFlashSize); }, "Error ERASE_FLASH", ErrorCause::Refused);
    ASSERT_EQ(bench.log.lines().size(), 1u);
    EXPECT_EQ(bench.log.lines()[0].substr(0, 42), "0000:  01 02 04 00 00 00 00 00 01 06 00 00");
}

const std::uint8_t kBlock[4] = {9, 8, 7, 6};

TEST_F(RomFlashTest, RefusedBlockLogsAndFailsAsOnTheStubPath) {
    bench.device.expect(EspCommand::FLASH_DEFL_DATA, romFailed(EspCommand::FLASH_DEFL_DATA, 0x0B));
    esp.Sequence = 7;
    expectError([&] { esp.RomFlashDeflWrite(kBlock, 4, 100); },
                "Error Flash\nThe device refused block 7 (status 1, error 0x0B): check that the "
                "image fits the board's flash.",
                ErrorCause::Refused);
    // The counter moves on only past accepted blocks, so it still names the refused one, as the
    // error text does.
    EXPECT_EQ(esp.Sequence, 7);
    ASSERT_FALSE(bench.log.lines().empty());
    // Block number padded to three places, the status, then the error in hex padded to two: 0x0B
    // appears as " B".
    EXPECT_EQ(bench.log.lines()[0], "  7: 1 =  B");
}

std::vector<std::uint8_t> zlibOf(const std::vector<std::uint8_t>& data) {
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites n with the
    // length really used, and the resize cuts the unused tail, which would otherwise count as part
    // of the stream.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

// An image of noise with a long blank stretch: some blocks yield little, one yields a lot.
std::vector<std::uint8_t> mixedImage() {
    std::vector<std::uint8_t> image(0x30000, 0xFF);
    // A fixed seed gives the same image, and so the same compressed blocks, in every run.
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < 0x8000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods and would compress well.
        image[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    return image;
}

TEST(InflatedBlockSizes, AddUpToTheImageBlockByBlock) {
    const auto image = mixedImage();
    const auto z = zlibOf(image);
    const auto sizes = inflatedBlockSizes(z, kRomBlockSize);
    // One entry for each compressed block, the shorter last one included, hence the division
    // rounded up.
    ASSERT_EQ(sizes.size(), (z.size() + kRomBlockSize - 1) / kRomBlockSize);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}), image.size());
    // Noise hardly compresses; the blank stretch comes out of a block or two.
    EXPECT_LT(sizes.front(), 2 * kRomBlockSize);
    // The blank stretch is 0x28000 bytes long, and more than 0x20000 of them come out of one 1 KiB
    // block. Compressed size therefore says little about how much a block makes the device write.
    EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 0x20000u);
}

// Half a stream runs out of input before its end marker. The flipped bytes lie in the noise, where
// they may still decode to something; zlib's closing checksum then catches what the decoder lets
// through. Both must throw and not return sizes that look plausible.
TEST(InflatedBlockSizes, BrokenStreamIsAnError) {
    auto z = zlibOf(mixedImage());
    auto truncated = z;
    truncated.resize(z.size() / 2);
    EXPECT_THROW(inflatedBlockSizes(truncated, kRomBlockSize), Error);
    auto damaged = z;
    damaged[z.size() / 2] ^= 0xFF;
    damaged[z.size() / 2 + 1] ^= 0xFF;
    EXPECT_THROW(inflatedBlockSizes(damaged, kRomBlockSize), Error);
}

} // namespace
