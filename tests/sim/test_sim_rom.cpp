// The ROM serial loader: SYNC, registers, RAM upload, baud change, MD5, refusals.

#include "SimHost.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

using namespace simtest;
using brivan::sim::SimBoard;
using brivan::sim::SimOptions;

namespace {

using simtest::PrintTo;

// Exercises the simulated ROM loader command by command through an in-process Host, timed by the
// Host's own clock. A test usually connects, which resets the board into the loader and
// synchronises, then sends requests and judges the status bytes, the value field and the board's
// flash, mode and counters. Order matters throughout: flash commands need an attached flash, data
// blocks need their begin command, and code must be in RAM before MEM_END jumps to it. Expected
// contents are worked out apart from the simulator, with OpenSSL for digests and zlib for
// compressed images.
std::string md5Hex(const Bytes& data) {
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    std::string s;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        s += buf;
    }
    return s;
}

// The parameter is the number of answers the loader is set to give to one SYNC.
class SyncAnswers : public ::testing::TestWithParam<unsigned> {};

TEST_P(SyncAnswers, OneSyncGetsSeveralIdenticalAnswers) {
    SimOptions o;
    o.syncReplies = GetParam();
    Host host(o);
    // connect() would already have sent a SYNC of its own and used up the answers, so only the
    // reset is done here.
    host.resetIntoLoader();
    host.wait(100ms);
    host.send(kSync, syncPayload());

    std::vector<Frame> answers;
    // 20 ms without a frame ends the collection; a surplus answer would therefore be counted and
    // fail the size check.
    while (auto f = host.readFrame(20ms))
        answers.push_back(*f);
    ASSERT_EQ(answers.size(), GetParam());
    for (const Frame& f : answers) {
        EXPECT_EQ(f.body, answers.front().body);
        EXPECT_EQ(f.direction(), 0x01);
        EXPECT_EQ(f.command(), kSync);
        EXPECT_EQ(f.size(), 4);
        EXPECT_EQ(f.data(), (Bytes{0, 0, 0, 0})) << "ROM status: four bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Rom, SyncAnswers, ::testing::Values(1u, 3u, 8u));

TEST(RomLoader, IgnoresRequestsUntilSynchronised) {
    Host host;
    host.resetIntoLoader();
    host.wait(100ms);
    // The same request is repeated after the SYNC below, so the silence here can only come from
    // the missing synchronisation.
    EXPECT_FALSE(host.command(kReadReg, words({0x40001000}), 200ms));
    host.send(kSync, syncPayload());
    // Empties the line of all SYNC answers; one left over could be taken for the answer to the
    // next request.
    while (host.readFrame(20ms)) {
    }
    EXPECT_TRUE(host.command(kReadReg, words({0x40001000}), 200ms));
}

TEST(RomLoader, GarbledSyncPatternIsRefused) {
    Host host;
    host.resetIntoLoader();
    host.wait(100ms);
    Bytes pattern = syncPayload();
    // One byte of the pattern is changed while the frame around it stays valid, so the loader
    // answers with an error instead of staying silent.
    pattern[10] = 0x54;
    const auto f = host.command(kSync, pattern);
    ASSERT_TRUE(f);
    EXPECT_EQ(status(*f), 1);
    EXPECT_EQ(errorCode(*f), 0x05);
}

struct RegisterCase {
    std::uint32_t address;
    std::uint32_t expected;
};

// Each case reads one word from a board with a known chip-detect value and MAC.
class ReadRegister : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(ReadRegister, AnswersFromChipDetectMacAndRegisterFile) {
    SimOptions o;
    o.chipDetect = 0x1B31506F;
    o.mac = {0x30, 0xAE, 0xA4, 0x53, 0xDC, 0xB1};
    Host host(o);
    host.connect();
    const auto f = host.command(kReadReg, words({GetParam().address}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->command(), kReadReg);
    EXPECT_EQ(status(*f), 0);
    EXPECT_EQ(f->value(), GetParam().expected);
}

// The word at 0x3FF5A004 holds the last four MAC bytes with the earliest on top: A4 53 DC B1 reads
// as 0xA453DCB1. The third address was never written and reads as 0.
INSTANTIATE_TEST_SUITE_P(Rom, ReadRegister,
                         ::testing::Values(RegisterCase{0x40001000, 0x1B31506F},
                                           RegisterCase{0x3FF5A004, 0xA453DCB1},
                                           RegisterCase{0x60000000, 0}));

TEST(RomLoader, MacWordsDecodeToTheConfiguredAddress) {
    SimOptions o;
    o.mac = {0x24, 0x0A, 0xC4, 0x12, 0x34, 0x56};
    Host host(o);
    host.connect();
    // The MAC is spread over two words: the low half of this one gives 24 0A, the other gives C4
    // 12 34 56.
    const std::uint32_t w2 = host.command(kReadReg, words({0x3FF5A008}))->value();
    const std::uint32_t w1 = host.command(kReadReg, words({0x3FF5A004}))->value();
    const Bytes mac{static_cast<std::uint8_t>(w2 >> 8),  static_cast<std::uint8_t>(w2),
                    static_cast<std::uint8_t>(w1 >> 24), static_cast<std::uint8_t>(w1 >> 16),
                    static_cast<std::uint8_t>(w1 >> 8),  static_cast<std::uint8_t>(w1)};
    EXPECT_EQ(mac, (Bytes{0x24, 0x0A, 0xC4, 0x12, 0x34, 0x56}));
    EXPECT_NE(w2 & 0x00FF0000, 0u) << "bits 23:16 hold the CRC of the MAC";
}

TEST(RomLoader, WriteRegChangesMaskedBitsButNotReadOnlyWords) {
    Host host;
    host.connect();
    // The words are address, value, mask and delay. Only the low 16 bits pass the mask, so
    // 0x12345678 leaves 0x5678 in a word that was 0.
    const auto write = host.command(kWriteReg, words({0x3FF00040, 0x12345678, 0x0000FFFF, 0}));
    ASSERT_TRUE(write);
    EXPECT_EQ(status(*write), 0);
    EXPECT_EQ(host.command(kReadReg, words({0x3FF00040}))->value(), 0x5678u);
    // The complementary mask replaces the upper half and must leave the 0x5678 from the first
    // write alone.
    host.command(kWriteReg, words({0x3FF00040, 0xABCD0000, 0xFFFF0000, 0}));
    EXPECT_EQ(host.command(kReadReg, words({0x3FF00040}))->value(), 0xABCD5678u);
    // A full mask on the chip-detect word changes nothing: the default 0x00F01D83 is still read
    // afterwards.
    host.command(kWriteReg, words({0x40001000, 0, 0xFFFFFFFF, 0}));
    EXPECT_EQ(host.command(kReadReg, words({0x40001000}))->value(), 0x00F01D83u);

    // The value field of answers other than READ_REG is junk, not the register.
    const auto a = host.command(kWriteReg, words({0x3FF00044, 1, 1, 0}));
    const auto b = host.command(kWriteReg, words({0x3FF00044, 1, 1, 0}));
    EXPECT_NE(a->value(), b->value());
}

TEST(RomLoader, WriteRegDelayIsDeviceTime) {
    Host host;
    host.connect();
    const auto before = host.clock().now();
    // The fourth word is the delay in microseconds, 250000 for 250 ms. It passes on the Host's
    // clock.
    ASSERT_TRUE(host.command(kWriteReg, words({0x3FF00040, 1, 1, 250000})));
    EXPECT_GE(host.clock().now() - before, 250ms);
}

// Without a checksum, send() supplies one the loader accepts; a value given here replaces it,
// which is how the checksum cases spoil a block.
struct Request {
    std::uint8_t command;
    Bytes payload;
    std::optional<std::uint32_t> checksum = std::nullopt;
};

struct RefusalCase {
    const char* name;
    std::vector<Request> requests; // all but the last are accepted
    std::uint8_t error;            // error code of the last answer
};

class RomRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RomRefuses, LastRequestFailsWithItsErrorCode) {
    Host host;
    host.connect();
    const auto& requests = GetParam().requests;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // send() and readFrame() are used separately to hand over the checksum of the case.
        host.send(requests[i].command, requests[i].payload, requests[i].checksum);
        const auto answer = host.readFrame();
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(answer->command(), requests[i].command);
        const bool last = i + 1 == requests.size();
        // The earlier requests are checked for success too, so the error is sure to belong to the
        // last one.
        EXPECT_EQ(status(*answer), last ? 1 : 0) << "request " << i;
        if (last) {
            EXPECT_EQ(errorCode(*answer), GetParam().error);
        }
        EXPECT_EQ(answer->size(), 4) << "ROM: status, error and two zero bytes";
    }
}

// The words are total size, number of blocks, block size and address: 8 bytes in two blocks of 4.
const Request kBegin{kMemBegin, words({8, 2, 4, 0x3FFD0000})};
const Bytes kFour{1, 2, 3, 4};
const Request kAttach{kSpiAttach, words({0, 0})};
// Tells the loader the flash size, here 4 MB, followed by block, sector and page size. It replaces
// the size the ROM assumes by itself.
const Request kGeometry4MB{kSpiSetParams, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF})};

// MemDataBeyondSegment announces 6 bytes, so its second block of 4 would end at 8.
// MemBeginTooFewBlocks offers one block of 16 for 100 bytes. RegionAcross2MB runs from 0x1FF000 to
// 0x201000. DataPast2MB erases up to exactly 0x200000, which is allowed; blocks 0 to 3 fill that
// and block 4 begins at the limit. RegionPastTheChip would end at 0x401000, beyond the 4 MB just
// set, and gives 0x05 where the assumed 2 MB gives 0x06.
INSTANTIATE_TEST_SUITE_P(
    Rom, RomRefuses,
    ::testing::Values(
        RefusalCase{"MemDataBadChecksum", {kBegin, {kMemData, dataBlock(0, kFour), 0x00}}, 0x07},
        RefusalCase{"MemDataWrongSequence", {kBegin, {kMemData, dataBlock(1, kFour)}}, 0x05},
        RefusalCase{
            "MemDataBiggerThanBlock", {kBegin, {kMemData, dataBlock(0, Bytes(5, 1))}}, 0x05},
        RefusalCase{"MemDataBeyondSegment",
                    {{kMemBegin, words({6, 2, 4, 0x3FFD0000})},
                     {kMemData, dataBlock(0, kFour)},
                     {kMemData, dataBlock(1, kFour)}},
                    0x05},
        RefusalCase{"MemDataWithoutBegin", {{kMemData, dataBlock(0, kFour)}}, 0x05},
        RefusalCase{"MemBeginOutsideRam", {{kMemBegin, words({16, 1, 16, 0x50000000})}}, 0x05},
        RefusalCase{"MemBeginTooFewBlocks", {{kMemBegin, words({100, 1, 16, 0x3FFD0000})}}, 0x05},
        RefusalCase{"EraseFlashIsStubOnly", {{kEraseFlash, {}}}, 0x05},
        RefusalCase{"EraseRegionIsStubOnly", {{kEraseRegion, words({0, 0x1000})}}, 0x05},
        RefusalCase{"UnknownCommand", {{0x55, words({1})}}, 0x05},
        RefusalCase{"FlashDataBadChecksum",
                    {kAttach,
                     {kFlashBegin, words({0x1000, 1, 0x1000, 0x10000})},
                     {kFlashData, dataBlock(0, kFour), 0x1234}},
                    0x07},
        // Flash commands need SPI_ATTACH first.
        RefusalCase{"FlashBeginBeforeAttach", {{kFlashBegin, words({0x1000, 1, 0x400, 0})}}, 0x06},
        RefusalCase{"DeflBeginBeforeAttach",
                    {kGeometry4MB, {kDeflBegin, words({0x1000, 1, 0x400, 0})}},
                    0x06},
        RefusalCase{"Md5BeforeAttach", {{kMd5, words({0, 0x1000, 0, 0})}}, 0x06},
        RefusalCase{"AttachWithoutItsSecondWord", {{kSpiAttach, words({0})}}, 0x05},
        RefusalCase{"SetParamsShort", {{kSpiSetParams, words({0, 0x400000, 0x10000})}}, 0x05},
        RefusalCase{"SetParamsWithoutSize",
                    {{kSpiSetParams, words({0, 0, 0x10000, 0x1000, 0x100, 0xFFFF})}},
                    0x05},
        // Blocks over 1 KiB overflow the ROM's buffer; garbage that size is refused before
        // it is inflated (a deflate error would be 0x0B).
        RefusalCase{"PlainBlockOverOneKiB",
                    {kAttach,
                     {kFlashBegin, words({0x1000, 1, 0x1000, 0x10000})},
                     {kFlashData, dataBlock(0, Bytes(0x401, 0x11))}},
                    0x05},
        RefusalCase{"CompressedBlockOverOneKiB",
                    {kAttach,
                     {kDeflBegin, words({0x1000, 1, 0x1000, 0x10000})},
                     {kDeflData, dataBlock(0, Bytes(0x401, 0x11))}},
                    0x05},
        RefusalCase{"CompressedGarbage",
                    {kAttach,
                     {kDeflBegin, words({0x1000, 1, 0x400, 0x10000})},
                     {kDeflData, dataBlock(0, Bytes(0x400, 0x11))}},
                    0x0B},
        // Until SPI_SET_PARAMS the ROM takes the flash for 2 MB.
        RefusalCase{"RegionAbove2MBWithoutGeometry",
                    {kAttach, {kDeflBegin, words({0x1000, 1, 0x400, 0x3D0000})}},
                    0x06},
        RefusalCase{"RegionAcross2MBWithoutGeometry",
                    {kAttach, {kFlashBegin, words({0x2000, 8, 0x400, 0x1FF000})}},
                    0x06},
        RefusalCase{"DataPast2MBWithoutGeometry",
                    {kAttach,
                     {kFlashBegin, words({0x1000, 5, 0x400, 0x1FF000})},
                     {kFlashData, dataBlock(0, Bytes(0x400, 1))},
                     {kFlashData, dataBlock(1, Bytes(0x400, 1))},
                     {kFlashData, dataBlock(2, Bytes(0x400, 1))},
                     {kFlashData, dataBlock(3, Bytes(0x400, 1))},
                     {kFlashData, dataBlock(4, Bytes(0x400, 1))}},
                    0x06},
        RefusalCase{"RegionPastTheChipWithGeometry",
                    {kAttach, kGeometry4MB, {kFlashBegin, words({0x2000, 8, 0x400, 0x3FF000})}},
                    0x05}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RomLoader, StartsLoadedCodeWhichGreets) {
    Host host;
    host.connect();
    const Bytes code(64, 0x36);
    ASSERT_EQ(status(*host.command(kMemBegin, words({64, 1, 0x1800, kStubText}))), 0);
    ASSERT_EQ(status(*host.command(kMemData, dataBlock(0, code))), 0);
    // The entry may lie anywhere in the loaded code; 8 is well inside the 64 bytes. The leading 0
    // asks for the jump.
    const auto answer = host.command(kMemEnd, words({0, kStubText + 8}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data(), (Bytes{0, 0, 0, 0})) << "MEM_END is still the ROM's answer";

    const auto greeting = host.readFrame(100ms);
    ASSERT_TRUE(greeting);
    // The greeting is a bare frame of four letters without the usual header, so only its body can
    // be compared.
    EXPECT_EQ(greeting->body, (Bytes{'O', 'H', 'A', 'I'}));
    EXPECT_EQ(host.board().mode(), SimBoard::Mode::Stub);
    EXPECT_EQ(host.board().report().stubStarts, 1u);

    // The same register read as for the ROM, now answered by the stub; the shorter status is how a
    // host can tell the two apart.
    const auto stub = host.command(kReadReg, words({0x40001000}));
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->data(), (Bytes{0, 0})) << "the stub sends two status bytes";
}

struct CrashCase {
    const char* name;
    std::uint32_t entry;
};

// The parameter is an entry address at which no code was loaded.
class RomCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RomCrash, JumpOutsideLoadedCodeCrashesTheChip) {
    Host host;
    host.connect();
    host.command(kMemBegin, words({64, 1, 0x1800, kStubText}));
    host.command(kMemData, dataBlock(0, Bytes(64, 0x36)));
    // A second segment goes to data RAM, so the last case jumps to bytes that were loaded but are
    // not code.
    host.command(kMemBegin, words({16, 1, 0x1800, kStubData}));
    host.command(kMemData, dataBlock(0, Bytes(16, 0x11)));
    const auto answer = host.command(kMemEnd, words({0, GetParam().entry}));
    ASSERT_TRUE(answer) << "the ROM answers MEM_END before it jumps";
    EXPECT_EQ(status(*answer), 0);

    // The crash message arrives as plain text and not as a frame.
    const std::string text = host.readText(200ms);
    EXPECT_NE(text.find("Guru Meditation Error"), std::string::npos) << text;
    EXPECT_EQ(text.find("OHAI"), std::string::npos);
    EXPECT_EQ(host.board().mode(), SimBoard::Mode::Halted);
    EXPECT_EQ(host.board().report().crashes, 1u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "entry 0x%08X is outside loaded code",
                  GetParam().entry);
    EXPECT_EQ(host.board().report().lastCrash, expected);
    // A halted chip stays silent, even to a request the loader would have answered.
    EXPECT_FALSE(host.command(kReadReg, words({0x40001000}), 200ms));
}

// The code fills offsets 0 to 63 of kStubText, so offset 64 is the first address beyond it.
INSTANTIATE_TEST_SUITE_P(Rom, RomCrash,
                         ::testing::Values(CrashCase{"NothingLoadedThere", 0x40080000},
                                           CrashCase{"JustPastTheCode", kStubText + 64},
                                           CrashCase{"IntoDataRam", kStubData + 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RomLoader, MemEndWithStayFlagKeepsTheLoader) {
    Host host;
    host.connect();
    host.command(kMemBegin, words({64, 1, 0x1800, kStubText}));
    host.command(kMemData, dataBlock(0, Bytes(64, 0x36)));
    // The flag is 1 and the entry is valid, so the missing greeting below is due to the flag
    // alone.
    ASSERT_TRUE(host.command(kMemEnd, words({1, kStubText})));
    EXPECT_FALSE(host.readFrame(100ms));
    EXPECT_EQ(host.board().mode(), SimBoard::Mode::Loader);
}

struct BaudCase {
    const char* name;
    std::uint32_t hostRateAfter; // what the host switches to after the answer
    bool answered;               // whether the next request is understood
};

class RomBaudChange : public ::testing::TestWithParam<BaudCase> {};

// The answer is read before the host changes its own rate; a chip that switched first would make
// it unreadable.
TEST_P(RomBaudChange, AnswersAtTheOldRateThenSwitches) {
    Host host;
    host.connect();
    const auto answer = host.command(kChangeBaud, words({921600, 115200}));
    ASSERT_TRUE(answer) << "read at 115200, so the answer came at the old rate";
    EXPECT_EQ(status(*answer), 0);
    host.port().setBaudRate(GetParam().hostRateAfter);
    // The chip switches after its answer, so it gets a moment of device time before its rate is
    // checked.
    host.wait(1ms);
    EXPECT_EQ(host.board().chipBaud(), 921600u);

    const auto next = host.command(kReadReg, words({0x40001000}), 100ms);
    // The value is compared as well, so a garbled frame that happens to parse does not count as an
    // answer.
    EXPECT_EQ(next.has_value() && next->value() == 0x00F01D83, GetParam().answered);
}

INSTANTIATE_TEST_SUITE_P(Rom, RomBaudChange,
                         ::testing::Values(BaudCase{"HostFollows", 921600, true},
                                           BaudCase{"HostStaysBehind", 115200, false},
                                           BaudCase{"HostPicksAnotherRate", 460800, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RomLoader, BytesAtTheWrongRateArriveGarbled) {
    Host host;
    host.resetIntoLoader();
    host.wait(100ms);
    host.port().setBaudRate(230400);
    host.send(kSync, syncPayload());
    // The host returns to the chip's rate before it listens. Silence then means that nothing was
    // answered, not that an answer was unreadable.
    host.port().setBaudRate(115200);
    EXPECT_FALSE(host.readFrame(100ms));
    EXPECT_EQ(host.board().report().commands.count(kSync), 0u) << "no frame got through";
}

TEST(RomLoader, RefusedBaudChangeKeepsTheRate) {
    Host host;
    host.connect();
    // A new rate of 0 is refused, and the error answer itself still arrives at 115200.
    const auto answer = host.command(kChangeBaud, words({0, 115200}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(status(*answer), 1);
    EXPECT_EQ(host.board().chipBaud(), 115200u);
}

TEST(RomLoader, FlashMd5IsHexTextBeforeTheStatus) {
    SimOptions o;
    Bytes content(0x3000);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 7);
    // The content ends at 0x3000, so the digest over 0x2000 bytes from 0x1000 covers exactly its
    // tail.
    o.initialFlash = content;
    Host host(o);
    host.connect();
    ASSERT_TRUE(host.attachFlash());
    const auto before = host.clock().now();
    const auto f = host.command(kMd5, words({0x1000, 0x2000, 0, 0}));
    ASSERT_TRUE(f);
    const Bytes data = f->data();
    // The digest is 32 hex characters and the ROM's status four more bytes, so the status has to
    // be looked up at offset 32.
    ASSERT_EQ(data.size(), 32u + 4u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 32),
              md5Hex(Bytes(content.begin() + 0x1000, content.end())));
    EXPECT_EQ(status(*f, 32), 0);
    EXPECT_EQ(f->size(), 36);
    // 8 KiB at the ROM's 2 s per MiB.
    EXPECT_GE(host.clock().now() - before, 15ms);

    // 0x3FF000 + 0x2000 ends at 0x401000, past the 4 MB chip.
    const auto outside = host.command(kMd5, words({0x3FF000, 0x2000, 0, 0}));
    EXPECT_EQ(status(*outside), 1);
}

// The ROM erases the announced region at FLASH_BEGIN and writes each block before answering.
TEST(RomLoader, PlainFlashWriteErasesFirstThenProgramsEachBlock) {
    SimOptions o;
    o.initialFlash = Bytes(0x30000, 0x00);
    Host host(o);
    host.connect();
    ASSERT_TRUE(host.attachFlash());
    const auto before = host.clock().now();
    // Eight blocks of 0x400 make 0x2000 bytes, which is two 4 KiB sectors from 0x10000 to 0x11FFF.
    const auto begin = host.command(kFlashBegin, words({0x2000, 8, 0x400, 0x10000}));
    ASSERT_TRUE(begin);
    EXPECT_EQ(status(*begin), 0);
    EXPECT_GE(host.clock().now() - before, 2 * 45ms) << "two sectors erased";

    const Bytes block(0x400, 0x5A);
    EXPECT_EQ(status(*host.command(kFlashData, dataBlock(0, block))), 0);
    // A reference to the board's memory, so the checks below see the state after the latest
    // command.
    const auto& flash = host.board().flash();
    EXPECT_EQ(flash[0x10000], 0x5A);
    EXPECT_EQ(flash[0x10400], 0xFF) << "erased, not yet written";
    EXPECT_EQ(flash[0x11FFF], 0xFF) << "erased, not yet written";
    EXPECT_EQ(flash[0x12000], 0x00) << "outside the announced region";
    EXPECT_EQ(status(*host.command(kFlashData, dataBlock(0, block))), 1) << "sequence repeats";
    // The refused repeat did not move the sequence on, so block 1 is still the next one expected.
    EXPECT_EQ(status(*host.command(kFlashData, dataBlock(1, block))), 0);
    EXPECT_EQ(status(*host.command(kFlashEnd, words({1}))), 0);
    // Block 1 covers 0x10400 to 0x107FF; this is its last byte.
    EXPECT_EQ(host.board().flash()[0x107FF], 0x5A);
}

struct LimitCase {
    const char* name;
    std::uint32_t maxBlock;    // SimOptions::romMaxDataBlock
    std::uint32_t defaultSize; // SimOptions::romDefaultFlashSize
    std::uint32_t offset;
    std::uint32_t block;
};

class RomLimitOptions : public ::testing::TestWithParam<LimitCase> {};

// With a limit switched off (0) the ROM takes what it refuses by default.
TEST_P(RomLimitOptions, SwitchedOffLimitAcceptsTheWrite) {
    // Both limits are fixed when the Host is built, so they have to be set in the options first.
    SimOptions o;
    o.romMaxDataBlock = GetParam().maxBlock;
    o.romDefaultFlashSize = GetParam().defaultSize;
    Host host(o);
    host.connect();
    // SPI_ATTACH alone, without SPI_SET_PARAMS: a geometry from the host would take the place of
    // the assumed size under test.
    ASSERT_EQ(status(*host.command(kSpiAttach, words({0, 0}))), 0);
    const Bytes data(GetParam().block, 0x3C);
    const auto begin = host.command(
        kFlashBegin, words({GetParam().block, 1, GetParam().block, GetParam().offset}));
    ASSERT_TRUE(begin);
    EXPECT_EQ(status(*begin), 0);
    EXPECT_EQ(status(*host.command(kFlashData, dataBlock(0, data))), 0);
    // The last byte of the block shows that it was written to its full length.
    EXPECT_EQ(host.board().flash()[GetParam().offset + GetParam().block - 1], 0x3C);
}

// The first case sends 0x4000 bytes in one block, 16 times the usual limit. The second writes at
// 0x3D0000, above the usual 2 MB. The third raises the assumed size to 4 MB and ends at 0x3FF400,
// just within it.
INSTANTIATE_TEST_SUITE_P(Rom, RomLimitOptions,
                         ::testing::Values(LimitCase{"NoBlockLimit", 0, 0x200000, 0x10000, 0x4000},
                                           LimitCase{"NoAssumedSize", 0x400, 0, 0x3D0000, 0x400},
                                           LimitCase{"LargerAssumedSize", 0x400, 0x400000, 0x3FF000,
                                                     0x400}),
                         [](const auto& info) { return std::string(info.param.name); });

Bytes zlibOf(const Bytes& data) {
    // compressBound gives the worst-case size. compress2 overwrites n with the real one, and the
    // buffer is cut to that; the surplus would otherwise be sent as data.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

// A linear congruential generator in unsigned arithmetic, which wraps by definition, so a seed
// gives the same bytes on each platform. The values run from 0 to 6 and so cannot be mistaken for
// erased flash.
Bytes pseudoRandom(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>((seed >> 16) % 7); // compresses, but not to nothing
    }
    return out;
}

// A whole compressed write through the ROM, as an uploader without a stub does it.
TEST(RomLoader, CompressedWriteErasesTheRegionAtBeginAndWritesEachBlockBeforeItsAnswer) {
    SimOptions o;
    o.initialFlash = Bytes(0x40000, 0x00); // old content everywhere
    Host host(o);
    host.connect();
    ASSERT_TRUE(host.attachFlash());
    // 0x5123 bytes reach into a sixth 4 KiB sector, hence the erase size of 0x6000 below.
    const Bytes image = pseudoRandom(0x5123, 7);
    const Bytes z = zlibOf(image);
    // Rounded up, so that a remainder gets a block of its own: 0x401 bytes need two.
    const std::uint32_t blocks = static_cast<std::uint32_t>((z.size() + 0x3FF) / 0x400);
    // Guards the test itself: an image that compressed into one or two blocks would hardly test
    // the sequence.
    ASSERT_GT(blocks, 2u);

    const auto before = host.clock().now();
    // The first word is the size to erase, while the number of blocks counts compressed data; the
    // two are unrelated.
    const auto begin = host.command(kDeflBegin, words({0x6000, blocks, 0x400, 0x20000}));
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->data(), (Bytes{0, 0, 0, 0}));
    EXPECT_GE(host.clock().now() - before, 6 * 45ms) << "six sectors erased before the answer";
    const auto& flash = host.board().flash();
    // Checked before any data is sent, which shows that the erase belongs to the begin command and
    // not to the blocks.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x20000, flash.begin() + 0x26000,
                            [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(flash[0x26000], 0x00) << "only the announced region";

    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::size_t at = seq * 0x400;
        // The final block is cut at the end of the stream and may be shorter than 0x400.
        const Bytes block(z.begin() + static_cast<std::ptrdiff_t>(at),
                          z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), at + 0x400)));
        const auto answer = host.command(kDeflData, dataBlock(seq, block));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data(), (Bytes{0, 0, 0, 0})) << "block " << seq;
    }
    // Written before the last answer: a reset right now loses nothing.
    host.hardReset();
    EXPECT_EQ(host.board().report().lostWriteBytes, 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x20000));
    // From the end of the image to the end of the sixth sector the flash stays blank: nothing is
    // padded or written past the image.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x20000 + static_cast<std::ptrdiff_t>(image.size()),
                            flash.begin() + 0x26000, [](auto b) { return b == 0xFF; }));
    // The counter holds inflated bytes, not the compressed ones that were sent.
    EXPECT_EQ(host.board().report().romProgrammedBytes, image.size());
    EXPECT_EQ(host.board().report().stubStarts, 0u);
}

// The ROM writes where it is told, erased or not: an erase size that falls short of the image
// leaves its tail ANDed into the old content.
TEST(RomLoader, DataBeyondTheAnnouncedEraseLandsOnUnerasedFlash) {
    SimOptions o;
    o.initialFlash = Bytes(0x40000, 0x0F);
    Host host(o);
    host.connect();
    ASSERT_TRUE(host.attachFlash());
    const Bytes image(0x1800, 0xF3);
    const Bytes z = zlibOf(image);
    // The run of equal bytes has to fit one block, since only one is announced.
    ASSERT_LE(z.size(), 0x400u);
    // The erase covers 0x1000 of the 0x1800 image bytes, so the last 0x800 fall on old content
    // from 0x21000 on.
    ASSERT_EQ(status(*host.command(kDeflBegin, words({0x1000, 1, 0x400, 0x20000}))), 0);
    ASSERT_EQ(status(*host.command(kDeflData, dataBlock(0, z))), 0);
    const auto& flash = host.board().flash();
    EXPECT_EQ(flash[0x20FFF], 0xF3);
    // Programming can only clear bits: 11110011 over 00001111 leaves 00000011.
    EXPECT_EQ(flash[0x21000], 0x03) << "0xF3 AND the old 0x0F";
}

TEST(RomLoader, FlashBeginWithTheFlashSizeErasesEverythingBeforeItAnswers) {
    SimOptions o;
    // The old content is all zero, so a sector missed by the erase would show in the check for
    // 0xFF.
    o.initialFlash = Bytes(0x400000, 0x00);
    Host host(o);
    host.connect();
    ASSERT_TRUE(host.attachFlash());
    const auto before = host.clock().now();
    // No blocks are announced, which makes this a pure erase. The long limit is needed because 64
    // blocks at 150 ms take 9.6 s of device time before the answer.
    const auto answer = host.command(kFlashBegin, words({0x400000, 0, 0x400, 0}), 20000ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status(*answer), 0);
    EXPECT_GE(host.clock().now() - before, 64 * 150ms) << "64 blocks of 64 KiB";
    const auto& flash = host.board().flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; }));
    // The erase leaves no write open, so even block 0 is refused.
    EXPECT_EQ(status(*host.command(kFlashData, dataBlock(0, kFour))), 1) << "no blocks announced";
}

} // namespace
