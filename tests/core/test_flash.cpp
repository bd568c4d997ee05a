// The flash commands against a scripted stub: payloads, block counts, sequence numbers,
// failures, time-outs and the MD5 check.

#include "flash/RomCommands.h"
#include "platform/Error.h"
#include "tests/support/ExpectError.h"
#include "tests/support/Bytes.h"
#include "tests/support/Printing.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

using brivan::test::PrintTo;

// The separator is the first log line each BeginCase expects. Logs are compared as whole strings,
// so its length of 60 matters as much as its character.
const std::string kSeparator(60, '=');

// The stub's answer: status and error byte only.
std::vector<std::uint8_t> stubOk(EspCommand c) {
    // The answer carries a zero value field and two data bytes, status 0 and error 0. For
    // ERASE_FLASH that is the packet 01 D0 02 00 00 00 00 00 00 00, as the log dump in
    // EraseSendsNoPayload shows.
    return responseFrame(c, 0, {0, 0});
}
// Status 1 marks the failure and the error byte follows it, so error 0xC3 ends the packet with 01
// C3. Which error code is passed matters for data blocks: 0xC0 and 0xC1 make the sender repeat the
// block, and the other codes used here do not.
std::vector<std::uint8_t> stubFailed(EspCommand c, std::uint8_t error) {
    return responseFrame(c, 0, {1, error});
}

class FlashTest : public ::testing::Test {
protected:
    // Clearing the log after opening the port leaves only the lines of the command under test, so
    // tests can compare the log as a whole.
    FlashTest() {
        bench.openPort();
        bench.log.clear();
    }
    // The bench must stay declared before esp: members are built in this order and destroyed in
    // reverse, and esp is constructed from the bench's link and stub.
    EspBench bench;
    TEsp esp{bench.link, bench.stub};
};

// One announcement and what it must put on the line and in the log. The payload is four
// little-endian 32-bit words: size, block count, block size and flash offset.
struct BeginCase {
    const char* name;
    std::function<void(TEsp&)> begin;
    // This is both the command the device script waits for and what selects its answer:
    // FLASH_BEGIN gets a refusal, the compressed form a success.
    EspCommand code;
    std::string payload;
    std::vector<std::string> log;
};

class BeginTest : public ::testing::TestWithParam<BeginCase> {};

// Checks the payload, the log and the restart of the block counter together, since a begin command
// has to set up all three for the writes that follow.
TEST_P(BeginTest, AnnouncesBlocksRoundedUp) {
    const BeginCase& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    // Any value but 0 would do. It makes the reset to 0 at the end of the test visible.
    esp.Sequence = 9;
    bench.log.clear();
    // The status of a plain announcement is not judged; a refused compressed one stops the
    // write (RefusedDeflBeginStopsTheWrite).
    bench.device.expect(c.code, c.code == EspCommand::FLASH_BEGIN ? stubFailed(c.code, 0xC0)
                                                                  : stubOk(c.code));

    c.begin(esp);

    // This has to be an ASSERT, because the next line indexes the first frame and would read past
    // an empty list.
    ASSERT_EQ(bench.device.frames().size(), 1u);
    EXPECT_EQ(toHex(bench.device.frames()[0].payload()), c.payload);
    EXPECT_EQ(bench.log.lines(), c.log);
    EXPECT_EQ(esp.Sequence, 0);
}

// The first word differs between the two forms. FlashDeflStart sends the uncompressed size as
// given and counts blocks from the compressed one: 700000 / 16384 is 42.7, so 43 blocks (0x2B),
// beside 1500000 = 0x16E360. FlashStart sends the erase size in whole blocks: 100000 bytes need 7
// blocks, and 7 * 16384 = 114688 = 0x1C000. The pair 0x4000 and 0x4001 pins the rounding, giving 1
// and 2 blocks. The log prints counts and erase size in decimal but the address in hex without a
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Flash, BeginTest,
    ::testing::Values(BeginCase{"DeflFactoryImage",
                                [](TEsp& e) { e.FlashDeflStart(0, 1500000, 700000, 0x4000); },
                                EspCommand::FLASH_DEFL_BEGIN,
                                "60 E3 16 00 2B 00 00 00 00 40 00 00 00 00 00 00",
                                {kSeparator, "BLK: 43", "ADR: 0"}},
                      BeginCase{"DeflConfigImage",
                                [](TEsp& e) { e.FlashDeflStart(0x3D0000, 4096, 1234, 0x4000); },
                                EspCommand::FLASH_DEFL_BEGIN,
                                "00 10 00 00 01 00 00 00 00 40 00 00 00 00 3D 00",
                                {kSeparator, "BLK: 1", "ADR: 3D0000"}},
                      BeginCase{"DeflExactBlock",
                                [](TEsp& e) { e.FlashDeflStart(0, 1, 0x4000, 0x4000); },
                                EspCommand::FLASH_DEFL_BEGIN,
                                "01 00 00 00 01 00 00 00 00 40 00 00 00 00 00 00",
                                {kSeparator, "BLK: 1", "ADR: 0"}},
                      BeginCase{"DeflOneByteMore",
                                [](TEsp& e) { e.FlashDeflStart(0, 1, 0x4001, 0x4000); },
                                EspCommand::FLASH_DEFL_BEGIN,
                                "01 00 00 00 02 00 00 00 00 40 00 00 00 00 00 00",
                                {kSeparator, "BLK: 2", "ADR: 0"}},
                      BeginCase{"PlainImage",
                                [](TEsp& e) { e.FlashStart(0x10000, 100000, 0x4000); },
                                EspCommand::FLASH_BEGIN,
                                "00 C0 01 00 07 00 00 00 00 40 00 00 00 00 01 00",
                                {kSeparator, "BLK: 7", "ERA: 114688", "ADR: 10000"}},
                      BeginCase{"PlainEmpty",
                                [](TEsp& e) { e.FlashStart(0x1000, 0, 0x4000); },
                                EspCommand::FLASH_BEGIN,
                                "00 00 00 00 00 00 00 00 00 40 00 00 00 10 00 00",
                                {kSeparator, "BLK: 0", "ERA: 0", "ADR: 1000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the counter through success, refusal, silence and a new start. It may advance only once
// a block is accepted, so that a caller who repeats a failed write sends the number the device
// still expects.
TEST_F(FlashTest, SequenceCountsAcceptedBlocksOnly) {
    const EspCommand data = EspCommand::FLASH_DEFL_DATA;
    // The script's order mirrors the calls below. Error 0xC4 is chosen because it is not one of
    // the codes that trigger an automatic resend; with 0xC1 the single call would use up several
    // scripted answers.
    bench.device.expect(EspCommand::FLASH_DEFL_BEGIN, stubOk(EspCommand::FLASH_DEFL_BEGIN))
        .expect(data, stubOk(data))
        .expect(data, stubOk(data))
        .expect(data, stubFailed(data, 0xC4))
        .expect(data, {}) // no answer
        .expect(data, stubOk(data))
        .expect(EspCommand::FLASH_BEGIN, stubOk(EspCommand::FLASH_BEGIN))
        .expect(EspCommand::FLASH_DATA, stubOk(EspCommand::FLASH_DATA));
    const std::uint8_t block[3] = {1, 2, 3};

    esp.FlashDeflStart(0, 100, 12, 4);
    esp.FlashDeflWrite(block, 3);
    esp.FlashDeflWrite(block, 3);
    // The refused write and then the unanswered one both throw and leave the counter at 2, so the
    // next write goes out as block 2 again and brings it to 3.
    EXPECT_THROW(esp.FlashDeflWrite(block, 3), Error);
    EXPECT_THROW(esp.FlashDeflWrite(block, 3), Error);
    esp.FlashDeflWrite(block, 3);
    EXPECT_EQ(esp.Sequence, 3);
    // A plain begin resets the counter left behind by the compressed write, so its first block is
    // number 0.
    esp.FlashStart(0, 3, 4);
    EXPECT_EQ(esp.Sequence, 0);
    esp.FlashWrite(block, 3);
    EXPECT_EQ(esp.Sequence, 1);

    std::vector<std::uint32_t> sequences;
    for (const auto& f : bench.device.frames()) {
        // Begin frames must be skipped: their bytes 4 to 7 hold the block count, not a sequence
        // number.
        if (f.command() != static_cast<std::uint8_t>(data) &&
            f.command() != static_cast<std::uint8_t>(EspCommand::FLASH_DATA))
            continue;
        const auto p = f.payload();
        // The data length fills payload bytes 0 to 3 and the sequence number bytes 4 to 7, low
        // byte first. The top byte is cast before the shift because shifting an int by 24 could
        // reach its sign bit.
        sequences.push_back(p[4] | p[5] << 8 | p[6] << 16 | std::uint32_t(p[7]) << 24);
    }
    // Six data frames for six write calls: 0 and 1 accepted, 2 refused, 2 unanswered, 2 accepted,
    // then 0 after the new begin.
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2, 2, 2, 0}));
}

// A refused announcement (no room, a bad offset) must stop the write before any block goes out.
TEST_F(FlashTest, RefusedDeflBeginStopsTheWrite) {
    // Unlike FLASH_BEGIN in BeginTest, whose refusal still resets the counter, a refused
    // FLASH_DEFL_BEGIN throws.
    bench.device.expect(EspCommand::FLASH_DEFL_BEGIN,
                        stubFailed(EspCommand::FLASH_DEFL_BEGIN, 0xC2));
    esp.Sequence = 7;
    expectError([&] { esp.FlashDeflStart(0, 100, 12, 4); }, "Error Flash_Defl Start",
                ErrorCause::Refused);
    // The old value 7 survives, which shows that the exception leaves before the counter is reset.
    EXPECT_EQ(esp.Sequence, 7);
}

// Sends the largest compressed block, 0x4000 bytes, and checks that header, sequence number and
// data come through unchanged.
TEST_F(FlashTest, FullBlockFillsTheLargestRequest) {
    std::vector<std::uint8_t> block(0x4000);
    // Mixing in the high byte makes each 256-byte page a different ordering of all 256 values. A
    // shifted or repeated page would show, and each page contains 0xC0 and 0xDB, the bytes that
    // need escaping on the wire.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    bench.device.expect(EspCommand::FLASH_DEFL_DATA, stubOk(EspCommand::FLASH_DEFL_DATA));
    esp.Sequence = 3;

    esp.FlashDeflWrite(block.data(), 0x4000);

    ASSERT_EQ(bench.device.frames().size(), 1u);
    const auto& packet = bench.device.frames()[0].packet;
    // 8 header bytes, then a 16-byte block header and 16384 data bytes, which makes 16400.
    ASSERT_EQ(packet.size(), 8u + 16400u);
    // Direction 0, command 0x11, then the size 16400 = 0x4010 with its low byte first. Packet
    // bytes 4 to 7, the checksum field, are left out of the comparison.
    EXPECT_EQ(toHex({packet.begin(), packet.begin() + 4}), "00 11 10 40");
    // The block header is four words: data length 0x4000, sequence number 3 and two zero words.
    EXPECT_EQ(toHex({packet.begin() + 8, packet.begin() + 24}),
              "00 40 00 00 03 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 24, packet.end()), block);
    EXPECT_EQ(esp.Sequence, 4);
}

// Bad sizes are programming errors, so they raise standard exceptions rather than Error, and they
// must do so before anything reaches the line.
TEST_F(FlashTest, OversizedBlockIsRefusedBeforeSending) {
    std::vector<std::uint8_t> block(0x4001);
    // One byte over the limit that FullBlockFillsTheLargestRequest reaches exactly.
    EXPECT_THROW(esp.FlashDeflWrite(block.data(), 0x4001), std::length_error);
    // The claimed length is larger than the vector, so the check has to come before the data is
    // read or this call would run past the buffer. A length of 0x10000 also no longer fits a
    // 16-bit size field.
    EXPECT_THROW(esp.FlashWrite(block.data(), 0x10000), std::length_error);
    // A block size of 0 leaves no way to work out a block count.
    EXPECT_THROW(esp.FlashStart(0, 100, 0), std::invalid_argument);
    EXPECT_TRUE(bench.device.frames().empty());
}

// Lets one test body drive both write commands, which must report a refusal in the same way.
struct RefusedBlockCase {
    const char* name;
    EspCommand code;
    std::function<void(TEsp&, const std::uint8_t*, std::uint32_t)> write;
};

class RefusedBlockTest : public ::testing::TestWithParam<RefusedBlockCase> {};

// A refused block must leave enough in the log to diagnose it: first sequence, status and error,
// then a dump of the request that was refused. The counter stays at 5.
TEST_P(RefusedBlockTest, LogsStatusAndRequestThenFails) {
    const RefusedBlockCase& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    bench.log.clear();
    // Error 0x0C is not a resend code, so one scripted answer is enough. Being below 0x10, it also
    // shows the padding: a blank in the log line, a zero in the error text.
    bench.device.expect(c.code, stubFailed(c.code, 0x0C));
    esp.Sequence = 5;
    // The remaining 17 bytes are zero. The 0xC0 shows that the dump holds the request before
    // escaping, because it appears there as a single C0.
    const std::uint8_t block[20] = {0x41, 0x42, 0xC0};

    expectError([&] { c.write(esp, block, sizeof block); },
                "Error Flash\nThe device refused block 5 (status 1, error 0x0C): check that the "
                "image fits the board's flash.",
                ErrorCause::Refused);
    EXPECT_EQ(esp.Sequence, 5);
    // The failure line, then header, 36 payload bytes and two more: 46 bytes in three rows.
    const auto& lines = bench.log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "  5: 1 =  C");
    const std::string code = toHex({static_cast<std::uint8_t>(c.code)});
    // The first 54 characters are the offset column (6) plus 16 bytes of 3 characters each; the
    // text column after them is not compared. The size is 0x24 = 36, a 16-byte block header and 20
    // data bytes. The checksum is the XOR of the data bytes with the start value 0xEF: 0xEF ^ 0x41
    // ^ 0x42 ^ 0xC0 = 0x2C.
    EXPECT_EQ(lines[1].substr(0, 54),
              "0000:  00 " + code + " 24 00 2C 00 00 00 14 00 00 00 05 00 00 00");
    EXPECT_EQ(lines[2].substr(0, 54), "0010:  00 00 00 00 00 00 00 00 41 42 C0 00 00 00 00 00");
    // The last row holds the remaining 46 - 32 = 14 bytes. Its hex column keeps the full width of
    // 16, then come two blanks and one text character per real byte.
    ASSERT_EQ(lines[3].size(), 6u + 16 * 3 + 2 + 14);
    EXPECT_EQ(lines[3].substr(0, 6), "0020: ");
    // After the 14 real bytes the two empty places are filled with dots. The values in this row
    // are not compared, only its shape.
    EXPECT_EQ(lines[3].substr(6 + 14 * 3, 6), " .. ..");
}

INSTANTIATE_TEST_SUITE_P(
    Flash, RefusedBlockTest,
    ::testing::Values(RefusedBlockCase{"Plain", EspCommand::FLASH_DATA,
                                       [](TEsp& e, const std::uint8_t* p, std::uint32_t n) {
                                           e.FlashWrite(p, n);
                                       }},
                      RefusedBlockCase{"Deflated", EspCommand::FLASH_DEFL_DATA,
                                       [](TEsp& e, const std::uint8_t* p, std::uint32_t n) {
                                           e.FlashDeflWrite(p, n);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A block our stub answers with a length or checksum error arrived damaged: it goes again,
// the same bytes under the same sequence number, at most twice; any other refusal ends at once.
struct DamagedBlockCase {
    const char* name;
    std::vector<std::uint8_t> answers; // the stub's error code for each send; 0 accepts
    // Must agree with the last entry of answers: true where it is 0.
    bool accepted;
};

class DamagedBlockTest : public ::testing::TestWithParam<DamagedBlockCase> {};

// The script holds exactly one answer per expected send, so the length of answers doubles as the
// expected number of frames.
TEST_P(DamagedBlockTest, IsSentAgainAtMostTwice) {
    const DamagedBlockCase& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    for (const std::uint8_t code : c.answers)
        bench.device.expect(EspCommand::FLASH_DEFL_DATA,
                            code == 0 ? stubOk(EspCommand::FLASH_DEFL_DATA)
                                      : stubFailed(EspCommand::FLASH_DEFL_DATA, code));
    esp.Sequence = 3;
    const std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (c.accepted) {
        // The resends happen inside this one call, and the counter moves by one however many sends
        // it took.
        esp.FlashDeflWrite(block, sizeof block);
        EXPECT_EQ(esp.Sequence, 4);
    } else {
        char refused[40];
        // The message must name the code of the last answer, since that is the refusal that ended
        // the attempts.
        std::snprintf(refused, sizeof refused, "error 0x%02X", c.answers.back());
        expectError([&] { esp.FlashDeflWrite(block, sizeof block); },
                    std::string("Error Flash\nThe device refused block 3 (status 1, ") + refused +
                        "): check that the image fits the board's flash.",
                    ErrorCause::Refused);
        EXPECT_EQ(esp.Sequence, 3);
    }
    const auto& frames = bench.device.frames();
    // Catches a missing resend as well as one too many.
    ASSERT_EQ(frames.size(), c.answers.size());
    // Comparing the raw wire bytes covers sequence number, checksum and escaping at once. A
    // counter advanced between sends would change them.
    for (const auto& f : frames)
        EXPECT_EQ(f.wire, frames.front().wire);
}

// Length (0xC0) and checksum (0xC1) errors share one limit: one of each still leaves the third
// send to succeed, while a third checksum error ends the write. 0xC2 and 0xC3 must fail after a
// single send.
INSTANTIATE_TEST_SUITE_P(
    Flash, DamagedBlockTest,
    ::testing::Values(DamagedBlockCase{"ChecksumOnce", {0xC1, 0}, true},
                      DamagedBlockCase{"LengthThenChecksum", {0xC0, 0xC1, 0}, true},
                      DamagedBlockCase{"ChecksumThreeTimes", {0xC1, 0xC1, 0xC1}, false},
                      DamagedBlockCase{"OutOfSequence", {0xC2}, false},
                      DamagedBlockCase{"NotWriting", {0xC3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashTest, EraseSendsNoPayload) {
    // The answer is delayed by 12 s, so EraseChip called without a size must wait at least that
    // long.
    bench.device.expect(EspCommand::ERASE_FLASH, stubOk(EspCommand::ERASE_FLASH), 12s);

    esp.EraseChip();

    ASSERT_EQ(bench.device.frames().size(), 1u);
    // The frame is the 8-byte header with size 0 between two 0xC0 delimiters.
    EXPECT_EQ(toHex(bench.device.frames()[0].wire), "C0 00 D0 00 00 00 00 00 00 C0");
    EXPECT_EQ(bench.log.lines(),
              std::vector<std::string>{
                  "0000:  01 D0 02 00 00 00 00 00 00 00 .. .. .. .. .. ..  .........."});
}

// The answer is dumped to the log before its status is judged, so the log line looks the same as
// on success apart from the last two bytes, 01 C3.
TEST_F(FlashTest, EraseFailureIsLoggedThenRaised) {
    bench.device.expect(EspCommand::ERASE_FLASH, stubFailed(EspCommand::ERASE_FLASH, 0xC3));
    expectError([&] { esp.EraseChip(); }, "Error ERASE_FLASH", ErrorCause::Refused);
    EXPECT_EQ(bench.log.lines(),
              std::vector<std::string>{
                  "0000:  01 D0 02 00 00 00 00 00 01 C3 .. .. .. .. .. ..  .........."});
}

// Only the erase's own answer says the erase is done: a late answer to an earlier request that
// arrives first (a RAM block's) is passed over, and the erase's refusal counts.
TEST_F(FlashTest, EraseTakesOnlyItsOwnAnswer) {
    // Both frames arrive as one answer, the successful MEM_DATA one first. Code that took the
    // first frame would report a finished erase.
    bench.device.expect(EspCommand::ERASE_FLASH,
                        concat({stubOk(EspCommand::MEM_DATA),
                                stubFailed(EspCommand::ERASE_FLASH, 0xC3)}));
    // A plain try block is used so that a call which wrongly returns gets a message naming the
    // cause.
    try {
        esp.EraseChip();
        FAIL() << "a late answer to MEM_DATA passed for the erase";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Error ERASE_FLASH");
        EXPECT_EQ(e.cause(), ErrorCause::Refused);
    }
}

// Each command waits its own time per byte of the answer: just within it the answer counts,
// just after it the command fails with its text.
struct TimeoutCase {
    const char* name;
    EspCommand code;
    std::chrono::milliseconds timeout;
    std::function<void(TEsp&)> run;
    const char* error;
};

class FlashTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// Kept at namespace scope so that the lambdas in the case list can use it without capturing
// anything.
const std::uint8_t kBlock[4] = {9, 8, 7, 6};

TEST_P(FlashTimeoutTest, AnswerCountsOnlyWithinTheTimeout) {
    const TimeoutCase& c = GetParam();
    // The two delays lie 1 ms either side of the limit, so a timeout that is off by more than a
    // millisecond fails one of the two passes. Each pass gets its own bench, so a late answer
    // cannot reach the next one.
    for (const auto delay : {c.timeout - 1ms, c.timeout + 1ms}) {
        SCOPED_TRACE(delay.count());
        EspBench bench;
        bench.openPort();
        TEsp esp(bench.link, bench.stub);
        // The MD5 command needs 18 bytes, 16 of digest and two of status, because the two status
        // bytes alone would be rejected as too short to carry a digest.
        bench.device.expect(c.code,
                            c.code == EspCommand::SPI_FLASH_MD5
                                ? responseFrame(c.code, 0, std::vector<std::uint8_t>(18, 0))
                                : stubOk(c.code),
                            delay);
        if (delay < c.timeout) {
            EXPECT_NO_THROW(c.run(esp));
            continue;
        }
        expectError([&] { c.run(esp); }, c.error, ErrorCause::NoAnswer);
    }
}

// Sizes here are picked to hit the rounding. One byte of MD5 costs a fraction of a millisecond and
// still adds 1 ms. In RomDeflBeginOneMiB the size is 100 bytes short of 1 MiB, yet the wait is the
// full 30000 ms because the erased region is rounded up first. In RomDeflBeginSmallRegion 32 KiB
// would come to 938 ms, so the 3000 ms floor applies. FlashDeflEnd takes its wait from the caller,
// and RomEraseChip sends FLASH_BEGIN but reports its failure as ERASE_FLASH.
INSTANTIATE_TEST_SUITE_P(
    Flash, FlashTimeoutTest,
    ::testing::Values(
        // 5 s plus 12.5 s per MiB: a chip erase at its data-sheet maximum.
        TimeoutCase{"EraseChip4MB", EspCommand::ERASE_FLASH, 55000ms,
                    [](TEsp& e) { e.EraseChip(kFlashSize); }, "Error ERASE_FLASH"},
        TimeoutCase{"EraseChip16MB", EspCommand::ERASE_FLASH, 205000ms,
                    [](TEsp& e) { e.EraseChip(16u << 20); }, "Error ERASE_FLASH"},
        TimeoutCase{"FlashStart", EspCommand::FLASH_BEGIN, 5000ms,
                    [](TEsp& e) { e.FlashStart(0, 4, 4); }, "Error Flash Start"},
        TimeoutCase{"FlashWrite", EspCommand::FLASH_DATA, 2000ms,
                    [](TEsp& e) { e.FlashWrite(kBlock, 4); },
                    "Error Flash Write\nNo answer within 2000 ms. Check the cable and the "
                    "board's power."},
        TimeoutCase{"FlashDeflStart", EspCommand::FLASH_DEFL_BEGIN, 2000ms,
                    [](TEsp& e) { e.FlashDeflStart(0, 4, 4, 4); }, "Error Flash_Defl Start"},
        TimeoutCase{"FlashDeflWrite", EspCommand::FLASH_DEFL_DATA, 15000ms,
                    [](TEsp& e) { e.FlashDeflWrite(kBlock, 4); },
                    "Error Flash_Defl Write" "\nNo answer within 15000 ms. Check the cable and the board's power."},
        TimeoutCase{"FlashDeflEnd", EspCommand::FLASH_DEFL_END, 777ms,
                    [](TEsp& e) { e.FlashDeflEnd(777); }, "Error Flash_Defl End"},
        // 5 s plus 8 s per MiB, rounded up to the next ms.
        TimeoutCase{"Md5Empty", EspCommand::SPI_FLASH_MD5, 5000ms,
                    [](TEsp& e) { e.FlashMd5(0, 0); }, "Error Flash MD5" "\nNo answer within 5000 ms. Check the cable and the board's power."},
        TimeoutCase{"Md5TwoMiB", EspCommand::SPI_FLASH_MD5, 21000ms,
                    [](TEsp& e) { e.FlashMd5(0, 2 << 20); },
                    "Error Flash MD5" "\nNo answer within 21000 ms. Check the cable and the board's power."},
        TimeoutCase{"Md5OneByte", EspCommand::SPI_FLASH_MD5, 5001ms,
                    [](TEsp& e) { e.FlashMd5(0, 1); }, "Error Flash MD5" "\nNo answer within 5001 ms. Check the cable and the board's power."},
        // Plus 44 s per MiB the stub may still have to erase and program first.
        TimeoutCase{"Md5OneMiBStillToBeWritten", EspCommand::SPI_FLASH_MD5, 57000ms,
                    [](TEsp& e) { e.FlashMd5(0, 1 << 20, 1 << 20); }, "Error Flash MD5" "\nNo answer within 57000 ms. Check the cable and the board's power."},
        // Through the ROM the work comes before the answer, so the wait grows with it.
        // 30 s per MiB of erased region, never under 3 s.
        TimeoutCase{"RomEraseAll4MB", EspCommand::FLASH_BEGIN, 120000ms,
                    [](TEsp& e) { e.RomEraseChip(kFlashSize); }, "Error ERASE_FLASH"},
        TimeoutCase{"RomDeflBeginOneMiB", EspCommand::FLASH_DEFL_BEGIN, 30000ms,
                    [](TEsp& e) { e.RomFlashDeflStart(0, (1 << 20) - 100, 5000, 0x400); },
                    "Error Flash_Defl Start"},
        TimeoutCase{"RomDeflBeginSmallRegion", EspCommand::FLASH_DEFL_BEGIN, 3000ms,
                    [](TEsp& e) { e.RomFlashDeflStart(0x3D0000, 0x8000, 300, 0x400); },
                    "Error Flash_Defl Start"},
        // The region is the rounded one: 0x31001 bytes erase 0x32000, 5860 ms (the bare size
        // would give 5743 ms).
        TimeoutCase{"RomDeflBeginRoundedRegion", EspCommand::FLASH_DEFL_BEGIN, 5860ms,
                    [](TEsp& e) { e.RomFlashDeflStart(0, 0x31001, 900, 0x400); },
                    "Error Flash_Defl Start"},
        // 3 s plus 30 ms per KiB the block writes.
        TimeoutCase{"RomBlockWritingNothing", EspCommand::FLASH_DEFL_DATA, 3000ms,
                    [](TEsp& e) { e.RomFlashDeflWrite(kBlock, 4, 0); },
                    "Error Flash_Defl Write" "\nNo answer within 3000 ms. Check the cable and the board's power."},
        TimeoutCase{"RomBlockWritingOneMiB", EspCommand::FLASH_DEFL_DATA, 3000ms + 30720ms,
                    [](TEsp& e) { e.RomFlashDeflWrite(kBlock, 4, 1 << 20); },
                    "Error Flash_Defl Write" "\nNo answer within 33720 ms. Check the cable and the board's power."}),
    [](const auto& info) { return std::string(info.param.name); });

// The end command needs an answer, as its timeout case shows, but the status in that answer
// neither throws nor reaches the log.
TEST_F(FlashTest, DeflEndSendsOneZeroWordAndIgnoresTheStatus) {
    bench.device.expect(EspCommand::FLASH_DEFL_END, stubFailed(EspCommand::FLASH_DEFL_END, 0xC5));
    esp.FlashDeflEnd(1000);
    ASSERT_EQ(bench.device.frames().size(), 1u);
    // The size is 4, the checksum field is zero, and the payload is a single zero word.
    EXPECT_EQ(toHex(bench.device.frames()[0].packet), "00 12 04 00 00 00 00 00 00 00 00 00");
    EXPECT_TRUE(bench.log.lines().empty());
}

// A digest with bytes that need escaping on the wire.
const std::vector<std::uint8_t> kDigest = hex("C0 DB 00 11 22 33 44 55 66 77 88 99 AA BB CC DD");

// Builds the text form of a digest, two characters per byte with the high half first: 0xDB becomes
// "db", or "DB" when upper is set. A 16-byte digest gives 32 characters.
std::vector<std::uint8_t> hexText(const std::vector<std::uint8_t>& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::vector<std::uint8_t> out;
    for (auto b : bytes) {
        out.push_back(static_cast<std::uint8_t>(digits[b >> 4]));
        out.push_back(static_cast<std::uint8_t>(digits[b & 15]));
    }
    return out;
}

// Turns text into answer bytes as it stands, which lets a case send characters that are not hex
// digits.
std::vector<std::uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

struct Md5Case {
    const char* name;
    std::vector<std::uint8_t> answer; // wire bytes
    // Empty means the call must return kDigest; otherwise it holds the cause the error must carry.
    std::optional<ErrorCause> failure;
    const char* line = ""; // the error's second line
};

class Md5Test : public ::testing::TestWithParam<Md5Case> {};

// One body serves successes and failures: the try block checks the returned digest, the handler
// checks text and cause, and the request is compared afterwards in both cases.
TEST_P(Md5Test, AcceptsStubAndRomForms) {
    const Md5Case& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    bench.device.expect(EspCommand::SPI_FLASH_MD5, c.answer);
    try {
        const auto digest = esp.FlashMd5(0x1000, 0x2000);
        // Reaching this line in a case that names a failure means the bad answer was accepted.
        EXPECT_FALSE(c.failure) << "no error";
        EXPECT_EQ(toHex({digest.begin(), digest.end()}), toHex(kDigest));
    } catch (const Error& e) {
        // An ASSERT, because the failure value is dereferenced below and is empty in the success
        // cases.
        ASSERT_TRUE(c.failure) << e.what();
        EXPECT_EQ(std::string(e.what()), std::string("Error Flash MD5\n") + c.line);
        EXPECT_EQ(e.cause(), *c.failure);
    }
    // Exactly one frame, even after a refusal or garbled digest: the command is not repeated. Its
    // payload is the address 0x1000, the length 0x2000 and two zero words.
    ASSERT_EQ(bench.device.frames().size(), 1u);
    EXPECT_EQ(toHex(bench.device.frames()[0].packet),
              "00 13 10 00 00 00 00 00 00 10 00 00 00 20 00 00 00 00 00 00 00 00 00 00");
}

const auto kMd5 = EspCommand::SPI_FLASH_MD5;

// An answer whose Size field says `size` whatever the data holds.
std::vector<std::uint8_t> md5Answer(std::uint16_t size, const std::vector<std::uint8_t>& data) {
    // The size is written low byte first and is deliberately not taken from data. With size 16, 18
    // data bytes are a valid answer and 16 are too short, so only the real frame length separates
    // the two cases.
    std::vector<std::uint8_t> packet = {
        0x01, 0x13, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0,
        0,    0};
    packet.insert(packet.end(), data.begin(), data.end());
    return slipFrame(packet);
}

// The accepted answers have 18 data bytes (raw digest and two status bytes), or 34 or 36 (hex text
// and two or four). A status of 1 after a complete digest still counts as a refusal. Garbled,
// short or misdirected answers have the cause NoAnswer, since the device gave no usable verdict.
// The texts follow from the request: the range ends at 0x1000 + 0x2000 = 0x3000, and 8 KiB at 8 s
// per MiB is 62.5 ms, rounded up to 63 and added to 5000.
INSTANTIATE_TEST_SUITE_P(
    Flash, Md5Test,
    ::testing::Values(
        Md5Case{"StubRaw", responseFrame(kMd5, 0, concat({kDigest, {0, 0}})), std::nullopt},
        // The stub's Size leaves out the status bytes; the frame length counts.
        Md5Case{"StubSizeWithoutStatus", md5Answer(16, concat({kDigest, {0, 0}})), std::nullopt},
        Md5Case{"RomHexLower",
                responseFrame(kMd5, 0, concat({hexText(kDigest, false), {0, 0, 0, 0}})),
                std::nullopt},
        Md5Case{"RomHexUpper", responseFrame(kMd5, 0, concat({hexText(kDigest, true), {0, 0}})),
                std::nullopt},
        // A refusal has no digest: the status bytes alone, two from the stub, four from the ROM.
        Md5Case{"StubRefused", responseFrame(kMd5, 0, {1, 0xC0}), ErrorCause::Refused,
                "The device refused the digest of 0x00001000 to 0x00003000 (status 1, error 0xC0): check that the region lies inside the board's flash."},
        Md5Case{"RomRefused", responseFrame(kMd5, 0, {1, 0x05, 0, 0}), ErrorCause::Refused,
                "The device refused the digest of 0x00001000 to 0x00003000 (status 1, error 0x05): check that the region lies inside the board's flash."},
        Md5Case{"StubFailedAfterDigest", responseFrame(kMd5, 0, concat({kDigest, {1, 0xC4}})),
                ErrorCause::Refused, "The device refused the digest of 0x00001000 to 0x00003000 (status 1, error 0xC4): check that the region lies inside the board's flash."},
        Md5Case{"RomFailedAfterDigest",
                responseFrame(kMd5, 0, concat({hexText(kDigest, false), {1, 0x09, 0, 0}})),
                ErrorCause::Refused, "The device refused the digest of 0x00001000 to 0x00003000 (status 1, error 0x09): check that the region lies inside the board's flash."},
        Md5Case{
            "RomNotHex",
            responseFrame(kMd5, 0, concat({bytesOf("0123456789abcdefXX23456789abcdef"), {0, 0}})),
            ErrorCause::NoAnswer,
            "The digest arrived garbled: noise on the line, or the two ends run at different "
            "baud rates."},
        Md5Case{"DigestWithoutStatus", md5Answer(16, kDigest), ErrorCause::NoAnswer,
                "The answer was too short to carry a digest."},
        Md5Case{"SuccessWithoutDigest", responseFrame(kMd5, 0, {0, 0}), ErrorCause::NoAnswer,
                "The answer was too short to carry a digest."},
        Md5Case{"Silence", {}, ErrorCause::NoAnswer,
                "No answer within 5063 ms. Check the cable and the board's power."},
        Md5Case{"WrongDirection",
                slipFrame(concat({hex("00 13 12 00 00 00 00 00"), kDigest, {0, 0}})),
                ErrorCause::NoAnswer,
                "The answer was no answer of the boot loader (direction byte not 0x01): "
                "something else sends on this port."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
