// The stub's portable core on a fake board: framing, every command, corrupted input, compressed
// and plain writes, and the order of acknowledgement, erase, write and the next answer.

#include "FakeHal.h"
#include "ZlibHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

using namespace stubtest;

namespace {

// Sends request packets to a simulated board and checks three things: the answers, the flash and
// registers left behind, and the board's log of events. Each test builds its own board, so no
// state passes between tests, but within one test the flash, registers, answers and log carry over
// from request to request. Because answers, erases, writes, delays and rate changes share one log,
// comparing positions in it proves their order. Writes follow a session: a begin announces sizes,
// data blocks are numbered from 0, and an end closes it. A block is acknowledged before it is
// written, so a late failure shows up in a later answer.
constexpr std::uint8_t kFlashBegin = 0x02, kFlashData = 0x03, kFlashEnd = 0x04, kMemBegin = 0x05,
                       kSync = 0x08, kWriteReg = 0x09, kReadReg = 0x0A, kSetParams = 0x0B,
                       kAttach = 0x0D, kChangeBaud = 0x0F, kDeflBegin = 0x10, kDeflData = 0x11,
                       kDeflEnd = 0x12, kMd5 = 0x13, kEraseFlash = 0xD0, kEraseRegion = 0xD1;

// The 4 fixed bytes and 32 bytes of 0x55 make 36 bytes. The sync_wrong_pattern case sends the
// first four alone and is refused, so the length matters as well as the start.
Bytes syncPayload() {
    Bytes d{0x07, 0x07, 0x12, 0x20};
    d.insert(d.end(), 32, 0x55);
    return d;
}

// --- Framing ---

TEST(StubFraming, GreetsWithOhaiInOneFrame) {
    FakeBoard board;
    stub_greet(board.core());
    EXPECT_EQ(board.txBytes, (Bytes{0xC0, 'O', 'H', 'A', 'I', 0xC0}));
}

// The register value holds both special bytes. Little-endian it is DB C0 C0 DB, and on the wire
// each DB becomes DB DD and each C0 becomes DB DC, so four bytes turn into eight. The size field
// stays 2, because it counts the unescaped status bytes and not the value.
TEST(StubFraming, AnswerCarriesValueAndTwoStatusBytesEscaped) {
    FakeBoard board;
    board.registers[0x3FF5A004] = 0xDBC0C0DB;
    board.sendPacket(request(kReadReg, words({0x3FF5A004})));
    EXPECT_EQ(board.txBytes, (Bytes{0xC0, 0x01, 0x0A, 0x02, 0x00, 0xDB, 0xDD, 0xDB, 0xDC, 0xDB,
                                    0xDC, 0xDB, 0xDD, 0x00, 0x00, 0xC0}));
}

// One input for the receiver. The test appends a good READ_REG frame to the wire bytes, so every
// expected list ends with that command. If it is missing, the earlier bytes left the receiver out
// of step.
struct WireCase {
    std::string name;
    Bytes wire;                         // what arrives before a good READ_REG frame
    std::vector<std::uint8_t> answered; // commands answered, in order, the READ_REG last
};

class StubReceiveTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(StubReceiveTest, AnswersOnlyWholeRequests) {
    FakeBoard board;
    Bytes wire = GetParam().wire;
    const Bytes good = slipEncode(request(kReadReg, words({0x1000})));
    wire.insert(wire.end(), good.begin(), good.end());
    // Everything goes in as one run of raw bytes, so the receiver has to find the frame borders
    // itself.
    board.send(wire);
    std::vector<std::uint8_t> answered;
    for (const Answer& a : board.answers)
        answered.push_back(a.command);
    EXPECT_EQ(answered, GetParam().answered);
}

// With the 8-byte packet header this payload makes a packet of STUB_FRAME_MAX + 1 bytes, one more
// than fits. The filler 0x11 needs no escaping, so the excess comes from the packet itself and not
// from its encoding.
Bytes tooLong() {
    Bytes d(STUB_FRAME_MAX + 1 - 8, 0x11);
    return slipEncode(request(kWriteReg, d));
}

// Bad input is dropped without an answer, not even an error, so those cases list READ_REG alone.
// In escape_cut_by_frame_end the 0xC0 after 0xDB still has to count as a frame border, or the good
// frame behind it would be swallowed. The last two cases hold valid requests, which must be
// answered in order before READ_REG.
INSTANTIATE_TEST_SUITE_P(
    Wire, StubReceiveTest,
    ::testing::Values(
        WireCase{"boot_noise_before_the_frame", {'e', 't', 's', ' ', 0x0D, 0x0A}, {kReadReg}},
        WireCase{"empty_frames", {0xC0, 0xC0, 0xC0}, {kReadReg}},
        WireCase{"broken_escape_drops_the_frame",
                 {0xC0, 0x00, 0x08, 0x24, 0x00, 0xDB, 0x41, 0, 0, 0xC0}, {kReadReg}},
        WireCase{"escape_cut_by_frame_end", {0xC0, 0x00, 0x08, 0xDB, 0xC0}, {kReadReg}},
        WireCase{"answer_direction_is_not_a_request",
                 slipEncode({0x01, kSync, 0, 0, 0, 0, 0, 0}), {kReadReg}},
        WireCase{"shorter_than_a_header", slipEncode({0x00, kSync, 0, 0}), {kReadReg}},
        WireCase{"longer_than_the_largest_block", tooLong(), {kReadReg}},
        WireCase{"escaped_bytes_in_a_request",
                 slipEncode(request(kWriteReg, words({0xC0DB, 0xDBC0, 0xFFFFFFFF, 0}))),
                 {kWriteReg, kReadReg}},
        WireCase{"two_requests_back_to_back", slipEncode(request(kSync, syncPayload())),
                 {kSync, kReadReg}}),
    [](const auto& info) { return info.param.name; });

// The escaped_bytes_in_a_request case shows only that such a request is answered. Here the
// register contents prove that address and value were unescaped correctly.
TEST(StubFraming, EscapedRequestBytesReachTheCommand) {
    FakeBoard board;
    const Answer a = board.only(request(kWriteReg, words({0xC0DB, 0xDBC0C0DB, 0xFFFFFFFF, 0})));
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(board.registers[0xC0DB], 0xDBC0C0DBu);
}

// --- Commands: what each accepts and refuses ---

struct CommandCase {
    std::string name;
    Bytes packet;
    std::uint8_t error; // 0: success
};

class StubCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(StubCommandTest, AnswersWithStatus) {
    // The range cases in the table are built around this 4 MiB flash. With another size, offsets
    // such as 0x3FF000 would no longer sit at its end.
    FakeBoard board(0x400000);
    const Answer a = board.only(GetParam().packet);
    EXPECT_EQ(a.direction, 0x01);
    // The command byte is echoed even for commands the stub does not serve, so the host can match
    // a refusal to its request.
    EXPECT_EQ(a.command, GetParam().packet[1]);
    EXPECT_EQ(a.status, GetParam().error == 0 ? 0 : 1);
    EXPECT_EQ(a.error, GetParam().error);
    // The size field counts the output and the two status bytes, so an answer without output has
    // size 2.
    EXPECT_EQ(a.size, a.output.size() + 2);
}

// Limits are probed just past their edge. Region 0x3FF000 + 0x2000 ends at 0x401000, one sector
// beyond the flash. Offset 0xFFFFF000 + 0x2000 wraps to 0x1000 in 32 bits, so a plain sum would
// look in range. WRITE_REG entries are 16 bytes, so 20 bytes leave a partial one. FLASH_BEGIN
// takes four or five words but not three. An end without a session succeeds, while data without
// one is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, StubCommandTest,
    ::testing::Values(
        CommandCase{"sync", request(kSync, syncPayload()), 0},
        CommandCase{"sync_wrong_pattern", request(kSync, words({0x20120707})), STUB_E_BAD_LENGTH},
        CommandCase{"size_field_disagrees", {0x00, kReadReg, 0x05, 0x00, 0, 0, 0, 0, 1, 2, 3, 4},
                    STUB_E_BAD_LENGTH},
        CommandCase{"read_reg_short", request(kReadReg, {1, 2}), STUB_E_BAD_LENGTH},
        CommandCase{"write_reg_empty", request(kWriteReg, {}), STUB_E_BAD_LENGTH},
        CommandCase{"write_reg_partial_entry", request(kWriteReg, Bytes(20, 0)), STUB_E_BAD_LENGTH},
        CommandCase{"change_baud_short", request(kChangeBaud, words({921600})), STUB_E_BAD_LENGTH},
        CommandCase{"change_baud_zero_rate", request(kChangeBaud, words({0, 115200})), STUB_E_FAILED},
        CommandCase{"change_baud_current_unknown", request(kChangeBaud, words({921600, 0})),
                    STUB_E_FAILED},
        CommandCase{"change_baud_too_fast", request(kChangeBaud, words({8000000, 115200})),
                    STUB_E_FAILED},
        CommandCase{"spi_attach", request(kAttach, words({0, 0})), 0},
        CommandCase{"spi_set_params", request(kSetParams, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF})), 0},
        CommandCase{"spi_set_params_short", request(kSetParams, words({0, 0x400000})), STUB_E_BAD_LENGTH},
        CommandCase{"mem_begin_not_served", request(kMemBegin, words({4, 1, 0x1800, 0x3FFD0000})),
                    STUB_E_NOT_IMPLEMENTED},
        CommandCase{"unknown_command", request(0x55, {}), STUB_E_NOT_IMPLEMENTED},
        CommandCase{"flash_begin_short", request(kFlashBegin, words({0x1000, 1, 0x400})), STUB_E_BAD_LENGTH},
        CommandCase{"flash_begin_five_words", request(kFlashBegin, words({0x1000, 1, 0x400, 0, 0})), 0},
        CommandCase{"flash_begin_zero_block_size", request(kFlashBegin, words({0x1000, 1, 0, 0})),
                    STUB_E_BAD_LENGTH},
        CommandCase{"defl_begin_block_over_the_buffer",
                    request(kDeflBegin, words({0x1000, 1, STUB_MAX_BLOCK + 1, 0})), STUB_E_BAD_LENGTH},
        CommandCase{"defl_begin_past_the_flash", request(kDeflBegin, words({0x2000, 1, 0x4000, 0x3FF000})),
                    STUB_E_OUT_OF_RANGE},
        CommandCase{"defl_begin_offset_wraps", request(kDeflBegin, words({0x2000, 1, 0x4000, 0xFFFFF000})),
                    STUB_E_OUT_OF_RANGE},
        CommandCase{"flash_data_without_begin", dataRequest(kFlashData, 0, Bytes(16, 1)), STUB_E_NOT_WRITING},
        CommandCase{"defl_data_length_word_wrong", request(kDeflData, words({5, 0, 0, 0})), STUB_E_BAD_LENGTH},
        CommandCase{"flash_end_without_session", request(kFlashEnd, words({0})), 0},
        CommandCase{"defl_end_short", request(kDeflEnd, {}), STUB_E_BAD_LENGTH},
        CommandCase{"erase_flash_with_payload", request(kEraseFlash, words({0})), STUB_E_BAD_LENGTH},
        CommandCase{"erase_region_unaligned", request(kEraseRegion, words({0x800, 0x1000})), STUB_E_BAD_LENGTH},
        CommandCase{"erase_region_partial_sector", request(kEraseRegion, words({0x1000, 0x1800})),
                    STUB_E_BAD_LENGTH},
        CommandCase{"erase_region_past_the_flash", request(kEraseRegion, words({0x3FF000, 0x2000})),
                    STUB_E_OUT_OF_RANGE},
        CommandCase{"erase_region_short", request(kEraseRegion, words({0})), STUB_E_BAD_LENGTH},
        CommandCase{"md5_short", request(kMd5, words({0, 16})), STUB_E_BAD_LENGTH},
        CommandCase{"md5_past_the_flash", request(kMd5, words({0x3FFFF0, 0x20, 0, 0})),
                    STUB_E_OUT_OF_RANGE}),
    [](const auto& info) { return info.param.name; });

TEST(StubRegisters, ReadGivesTheValueWriteMergesUnderTheMask) {
    FakeBoard board;
    board.registers[0x3FF00010] = 0xAABBCCDD;
    Answer a = board.only(request(kReadReg, words({0x3FF00010})));
    EXPECT_EQ(a.value, 0xAABBCCDDu);
    EXPECT_TRUE(a.output.empty());

    // Drops the READ_REG answer from the log so that the indexes below start at the first register
    // write. The regReads counter is not reset, so it still includes that first read.
    board.events.clear();
    // Two entries of address, value, mask and delay. The first keeps the bits outside its mask:
    // 0xAABBCCDD with 0x0000FF00 taken from 0x11223344 gives 0xAABB33DD. That needs a read, which
    // with the earlier READ_REG makes two.
    a = board.only(request(kWriteReg, words({0x3FF00010, 0x11223344, 0x0000FF00, 0,     //
                                             0x3FF00020, 0x55667788, 0xFFFFFFFF, 250})));
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(board.registers[0x3FF00010], 0xAABB33DDu);
    EXPECT_EQ(board.registers[0x3FF00020], 0x55667788u);
    // The full-mask write did not read its register first; the delay came after it.
    EXPECT_EQ(board.regReads, 2u);
    // Two register writes, one delay and the answer. The first entry's delay of 0 leaves no event,
    // and the answer comes last, after all entries are done.
    ASSERT_EQ(board.events.size(), 4u);
    EXPECT_EQ(board.events[1].kind, FakeBoard::Kind::RegWrite);
    EXPECT_EQ(board.events[1].a, 0x3FF00020u);
    EXPECT_EQ(board.events[2].kind, FakeBoard::Kind::Delay);
    EXPECT_EQ(board.events[2].a, 250u);
    EXPECT_EQ(board.events[3].kind, FakeBoard::Kind::Answer);
}

// The payload holds the new rate and then the current one. If the switch came first, a host still
// listening at the old rate could not read the answer.
TEST(StubBaud, AnswersAtTheOldRateThenSwitches) {
    FakeBoard board;
    const Answer a = board.only(request(kChangeBaud, words({921600, 115200})));
    EXPECT_EQ(a.error, 0);
    ASSERT_EQ(board.events.size(), 2u);
    EXPECT_EQ(board.events[0].kind, FakeBoard::Kind::Answer);
    EXPECT_EQ(board.events[1].kind, FakeBoard::Kind::Baud);
    EXPECT_EQ(board.events[1].a, 921600u);
    EXPECT_EQ(board.events[1].b, 115200u);
}

// --- Writing ---

// Writes `image` at `offset` with the compressed commands, the stream cut into `block`-byte
// blocks; returns the answers' error codes (begin, each block, end).
std::vector<std::uint8_t> writeCompressed(FakeBoard& board, const Bytes& image, std::uint32_t offset,
                                          std::size_t block, const Bytes& stream) {
    std::vector<std::uint8_t> errors;
    // Rounds up so that a partial last block is counted: a stream of 0x4001 bytes in blocks of
    // 0x4000 gives 2. The stub refuses blocks beyond the announced count, so this must match the
    // number of sends below.
    const auto blocks = static_cast<std::uint32_t>((stream.size() + block - 1) / block);
    // The first word is the size of the image after decompression, while the block count and block
    // size describe the compressed stream. Mixing them up would make the stub expect the wrong
    // amount of data.
    errors.push_back(board.only(request(kDeflBegin, words({static_cast<std::uint32_t>(image.size()),
                                                           blocks, static_cast<std::uint32_t>(block),
                                                           offset})))
                         .error);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * block;
        // The last piece is cut at the end of the stream and may be shorter than a block. It is
        // sent as it is, without padding.
        const Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, stream.size())));
        errors.push_back(board.only(dataRequest(kDeflData, i, piece)).error);
    }
    errors.push_back(board.only(request(kDeflEnd, words({1}))).error);
    return errors;
}

// One image to write and read back. The offsets in the table are multiples of 0x1000, which the
// check for untouched flash before the region relies on: an erase clears whole sectors.
struct WriteCase {
    std::string name;
    std::size_t size;
    std::uint32_t offset;
    std::size_t block;
    bool noisy;
    // Polls each program keeps the flash busy: the output then waits for it in the window,
    // which wraps in a large image.
    unsigned programPolls = 0;
};

class StubCompressedWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StubCompressedWriteTest, LandsExactlyAndMd5Agrees) {
    const WriteCase& c = GetParam();
    FakeBoard board;
    board.busyAfterWrite = c.programPolls;
    // Noise hardly compresses and spreads over more blocks on the wire, while patterned data packs
    // tightly, so one block can expand into a lot of flash output.
    const Bytes image = c.noisy ? noise(c.size, 3) : patterned(c.size, 3);
    const auto errors = writeCompressed(board, image, c.offset, c.block, deflate(image, 6));
    EXPECT_TRUE(std::all_of(errors.begin(), errors.end(), [](auto e) { return e == 0; }));
    const Bytes written(board.flash.begin() + c.offset, board.flash.begin() + c.offset + c.size);
    EXPECT_TRUE(written == image);
    // Before the region: untouched (the fake flash starts as zeros). After it: erased up to the
    // end of the last sector written, untouched beyond.
    EXPECT_TRUE(std::all_of(board.flash.begin(), board.flash.begin() + c.offset, [](auto b) { return b == 0; }));
    // Rounds the end up to the next 4 KiB border. For 4097 bytes at 0x3000 the end is 0x4001 and
    // the sector end 0x5000, so 0x4001 to 0x4FFF must read 0xFF. For the empty image both are
    // 0x1000, so nothing may be erased.
    const std::size_t end = c.offset + c.size, sectorEnd = (end + 0xFFF) & ~std::size_t{0xFFF};
    EXPECT_TRUE(std::all_of(board.flash.begin() + end, board.flash.begin() + sectorEnd, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(board.flash.begin() + sectorEnd, board.flash.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(board.startedWhileBusy, 0u);

    // Sent after the end, this has the stub read the flash back through its own path. The host
    // compares the same digest, so it must agree with the image and not just with the fake flash.
    const Answer md5 = board.only(request(kMd5, words({c.offset, static_cast<std::uint32_t>(c.size), 0, 0})));
    EXPECT_EQ(md5.error, 0);
    EXPECT_EQ(md5.output, md5Of(image));
}

// The slow variants keep each program busy for 4 polls, so decompressed output piles up while the
// flash works. The 4097-byte image puts a single byte in its second sector, and the empty one
// still goes through begin, data and end.
INSTANTIATE_TEST_SUITE_P(
    Images, StubCompressedWriteTest,
    ::testing::Values(WriteCase{"factory_like", 300000, 0, 0x4000, false},
                      WriteCase{"small_blocks", 70000, 0x10000, 0x100, false},
                      WriteCase{"incompressible", 50000, 0x8000, 0x4000, true},
                      WriteCase{"unaligned_tail", 4097, 0x3000, 0x4000, false},
                      WriteCase{"empty_image", 0, 0x1000, 0x4000, false},
                      WriteCase{"factory_like_slow_flash", 300000, 0, 0x4000, false, 4},
                      WriteCase{"incompressible_slow_flash", 150000, 0x8000, 0x4000, true, 4}),
    [](const auto& info) { return info.param.name; });

TEST(StubWrite, PlainBlocksLandAndEraseOnlyWhatIsWritten) {
    // Runs once with programs that finish at once and once with 4 busy polls each. Contents and
    // erases must be the same in both.
    for (const unsigned programPolls : {0u, 4u}) {
        FakeBoard board;
        board.busyAfterWrite = programPolls;
        const Bytes image = noise(0x1800, 4);
        EXPECT_EQ(board.only(request(kFlashBegin, words({0x1800, 2, 0x1000, 0x20000}))).error, 0);
        EXPECT_EQ(
            board.only(dataRequest(kFlashData, 0, Bytes(image.begin(), image.begin() + 0x1000)))
                .error,
            0);
        // The second block holds only the remaining 0x800 bytes, although 0x1000 was announced as
        // the block size. A short last block is accepted.
        EXPECT_EQ(board.only(dataRequest(kFlashData, 1, Bytes(image.begin() + 0x1000, image.end())))
                      .error,
                  0);
        EXPECT_EQ(board.only(request(kFlashEnd, words({1}))).error, 0);
        EXPECT_TRUE(Bytes(board.flash.begin() + 0x20000, board.flash.begin() + 0x21800) == image);
        std::vector<std::uint32_t> erased;
        for (const auto& e : board.events)
            if (e.kind == FakeBoard::Kind::Erase) erased.push_back(e.a);
        // The 0x1800 bytes touch two sectors, so exactly two erases are expected. A 64 KiB erase
        // at 0x20000 would also clear flash the write does not cover.
        EXPECT_EQ(erased, (std::vector<std::uint32_t>{0x20000, 0x21000}));
        EXPECT_EQ(board.startedWhileBusy, 0u);
    }
}

// The flash erases ahead while the stub waits for the host's next block, at most one 64 KiB
// block beyond what is written, so that the erase does not hold up the block that needs it; it
// is done before the flash does anything else.
TEST(StubWrite, ErasesAheadWhileWaitingInBlocksWhereTheRegionCoversThem) {
    for (const bool noisy : {false, true}) { // one block on the wire, or ten
        FakeBoard board(0x400000);
        const Bytes image =
            noisy ? noise(0x24000, 5) : patterned(0x24000, 5); // 2 blocks, 4 sectors
        const auto errors = writeCompressed(board, image, 0x10000, 0x4000, deflate(image, 6));
        EXPECT_TRUE(std::all_of(errors.begin(), errors.end(), [](auto e) { return e == 0; }));
        EXPECT_TRUE(Bytes(board.flash.begin() + 0x10000, board.flash.begin() + 0x34000) == image);
        EXPECT_EQ(board.startedWhileBusy, 0u);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
        // A replay of the log: erasedTo is the end of the latest erase, written the highest
        // address programmed so far, and blocksAnswered the data acknowledgements seen. A single
        // end address is enough for the erased area because the erases run upward without gaps,
        // which the exact list below confirms.
        std::uint32_t erasedTo = 0, written = 0x10000, blocksAnswered = 0;
        // Maps each erase's start address to the number of data blocks already acknowledged when
        // it began.
        std::map<std::uint32_t, std::uint32_t> erasedAfterBlocks;
        for (const auto& e : board.events) {
            if (e.kind == FakeBoard::Kind::Answer && e.a == kDeflData) ++blocksAnswered;
            if (e.kind == FakeBoard::Kind::Erase) {
                erases.emplace_back(e.a, e.b);
                erasedTo = e.a + e.b;
                erasedAfterBlocks[e.a] = blocksAnswered;
                // Keeps the erase from running too far ahead. With written still at 0x10000 the
                // bound is 0x20000, so the second 64 KiB erase may not start until some data has
                // been programmed.
                EXPECT_LT(e.a, written + 0x10000) << std::hex << e.a;
            }
            if (e.kind == FakeBoard::Kind::Write) {
                // Every write lands in flash erased before it...
                EXPECT_LE(e.a + e.b, erasedTo) << std::hex << e.a;
                written = std::max(written, e.a + e.b);
                // ...by an erase started before the block that needed it was answered.
                if (noisy && e.a + e.b > 0x20000) {
                    // A block is acknowledged before its writes, so at this point the count
                    // already includes the block that brought the data. An erase with the same
                    // count would have started only after that acknowledgement. The patterned
                    // image arrives in a single block and cannot meet this, which is why only the
                    // noisy one is checked.
                    EXPECT_LT(erasedAfterBlocks[0x20000], blocksAnswered);
                }
            }
        }
        // The region runs from 0x10000 to 0x34000. Two aligned 64 KiB blocks fit inside it, and
        // the remaining 0x4000 bytes are erased sector by sector so that nothing beyond the end is
        // cleared.
        EXPECT_EQ(erases,
                  (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x10000, 0x10000},
                                                                        {0x20000, 0x10000},
                                                                        {0x30000, 0x1000},
                                                                        {0x31000, 0x1000},
                                                                        {0x32000, 0x1000},
                                                                        {0x33000, 0x1000}}));
        // The first erase started before any block came.
        EXPECT_EQ(erasedAfterBlocks[0x10000], 0u);
    }
}

TEST(StubWrite, BlockIsAcknowledgedBeforeItsWriteAndTheNextAnswerWaitsForIt) {
    FakeBoard board;
    const Bytes image = patterned(40000, 6);
    board.only(request(kDeflBegin, words({40000, 1, 0x4000, 0})));
    // Once the block's acknowledgement is out, the host's MD5 request arrives while the stub
    // is still writing.
    const Bytes md5Wire = slipEncode(request(kMd5, words({0, 40000, 0, 0})));
    // The board calls this as events are logged, so the MD5 request lands in the receive queue
    // right after the acknowledgement goes out, and before sendPacket returns.
    board.onEvent = [&](const FakeBoard::Event& e) {
        if (e.kind == FakeBoard::Kind::Answer && e.a == kDeflData)
            board.uart.insert(board.uart.end(), md5Wire.begin(), md5Wire.end());
    };
    board.sendPacket(dataRequest(kDeflData, 0, deflate(image, 6)));
    // Begin, data and MD5. The third answer comes from the request added by the hook, so the block
    // goes out with sendPacket and the answers are read from the board's list.
    ASSERT_EQ(board.answers.size(), 3u);
    EXPECT_EQ(board.answers[1].command, kDeflData);
    EXPECT_EQ(board.answers[2].command, kMd5);
    EXPECT_EQ(board.answers[2].output, md5Of(image));

    std::size_t ack = 0, firstWrite = 0, lastWrite = 0, md5Answer = 0;
    for (std::size_t i = 0; i < board.events.size(); ++i) {
        const auto& e = board.events[i];
        if (e.kind == FakeBoard::Kind::Answer && e.a == kDeflData) ack = i;
        if (e.kind == FakeBoard::Kind::Write) {
            // Index 0 can stand for "none yet" because the begin's answer is logged before any
            // data arrives, so a write cannot be the first event.
            if (firstWrite == 0) firstWrite = i;
            lastWrite = i;
        }
        if (e.kind == FakeBoard::Kind::Answer && e.a == kMd5) md5Answer = i;
    }
    // The two checks together place every write between the block's acknowledgement and the MD5
    // answer. If the digest were taken earlier, it would cover flash that is only partly written.
    EXPECT_LT(ack, firstWrite);
    EXPECT_LT(lastWrite, md5Answer);
}

TEST(StubWrite, UartIsReadWhileAnEraseRuns) {
    FakeBoard board;
    board.busyPolls = 1000; // longer than the request takes to arrive
    const Bytes image = patterned(5000, 7);
    board.only(request(kDeflBegin, words({5000, 1, 0x4000, 0})));
    const Bytes endWire = slipEncode(request(kDeflEnd, words({1})));
    // The value 1 means no write has been seen. It also makes the final check for 0 fail if no
    // write ever happens.
    std::size_t leftAtFirstWrite = 1;
    board.onEvent = [&](const FakeBoard::Event& e) {
        if (e.kind == FakeBoard::Kind::Answer && e.a == kDeflData)
            board.uart.insert(board.uart.end(), endWire.begin(), endWire.end());
        // The erase has to finish before the first write, so bytes still queued here were not read
        // during the erase. Zero means the whole end request was taken in while the flash was
        // busy.
        if (e.kind == FakeBoard::Kind::Write && leftAtFirstWrite == 1) leftAtFirstWrite = board.uart.size();
    };
    board.sendPacket(dataRequest(kDeflData, 0, deflate(image, 6)));
    EXPECT_EQ(leftAtFirstWrite, 0u);
    ASSERT_EQ(board.answers.size(), 3u);
    EXPECT_EQ(board.answers[2].command, kDeflEnd);
    EXPECT_EQ(board.answers[2].error, 0);
    EXPECT_TRUE(Bytes(board.flash.begin(), board.flash.begin() + 5000) == image);
}

// A sequence of requests that goes wrong inside an accepted compressed session. The requests come
// from a function, so the streams are built when the case runs and not when the table is set up.
struct BadWriteCase {
    std::string name;
    std::function<std::vector<Bytes>()> requests; // after DEFL_BEGIN: 20000 bytes, 2 blocks of 0x3000
    std::vector<std::uint8_t> errors;             // the answers' error codes, in order
    bool failWrite = false;
};

// The cases call this and stream20k several times and combine the results, for example a block
// from one call and its checksum from another. That works because the same size and seed give the
// same bytes.
Bytes image20k() {
    return patterned(20000, 8);
}
Bytes stream20k() {
    return deflate(image20k(), 6);
}
// Cuts at size / 2 rounded down, and secondHalf starts at the same point, so the two always join
// to the whole stream. A 5-byte stream splits into 2 and 3.
Bytes firstHalf(const Bytes& s) {
    return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2));
}
Bytes secondHalf(const Bytes& s) {
    return Bytes(s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2), s.end());
}

class StubBadWriteTest : public ::testing::TestWithParam<BadWriteCase> {};

TEST_P(StubBadWriteTest, IsReportedAndStops) {
    FakeBoard board;
    board.failWrite = GetParam().failWrite;
    // Announces 20000 bytes in two blocks of at most 0x3000. The cases exceed exactly these
    // numbers, and if the begin failed, their error codes would mean nothing.
    ASSERT_EQ(board.only(request(kDeflBegin, words({20000, 2, 0x3000, 0}))).error, 0);
    std::vector<std::uint8_t> errors;
    for (const Bytes& r : GetParam().requests())
        errors.push_back(board.only(r).error);
    EXPECT_EQ(errors, GetParam().errors);
}

// Faults visible in the request itself, such as checksum, sequence, block size or session kind,
// are refused in that block's own answer. Faults found while decompressing or writing come after
// the acknowledgement, so the block answers 0 and the error appears in the next answer. This is
// why several cases need an end request to show their error.
INSTANTIATE_TEST_SUITE_P(
    Cases, StubBadWriteTest,
    ::testing::Values(
        BadWriteCase{"bad_checksum",
                     [] {
                         // The checksum covers the block's data and not the 16-byte header before
                         // it. Flipping one bit leaves a well-formed request whose only fault is
                         // the checksum.
                         return std::vector<Bytes>{request(kDeflData, withHeader(0, firstHalf(stream20k())), checksum(firstHalf(stream20k())) ^ 1)};
                     },
                     {STUB_E_BAD_CHECKSUM}},
        BadWriteCase{"sequence_skips",
                     [] { return std::vector<Bytes>{dataRequest(kDeflData, 1, firstHalf(stream20k()))}; },
                     {STUB_E_BAD_SEQUENCE}},
        BadWriteCase{"more_blocks_than_announced",
                     [] {
                         // Only the last 4 bytes of the stream are held back for a third block.
                         // Blocks 0 and 1 are valid, and block 2 is refused because two were
                         // announced.
                         const Bytes s = stream20k(), rest = secondHalf(s);
                         return std::vector<Bytes>{dataRequest(kDeflData, 0, firstHalf(s)),
                                                   dataRequest(kDeflData, 1, Bytes(rest.begin(), rest.end() - 4)),
                                                   dataRequest(kDeflData, 2, Bytes(rest.end() - 4, rest.end()))};
                     },
                     {0, 0, STUB_E_BAD_SEQUENCE}},
        BadWriteCase{"block_larger_than_announced",
                     [] { return std::vector<Bytes>{dataRequest(kDeflData, 0, Bytes(0x3001, 0))}; },
                     {STUB_E_BAD_SEQUENCE}},
        BadWriteCase{"plain_data_in_a_compressed_write",
                     [] { return std::vector<Bytes>{dataRequest(kFlashData, 0, Bytes(16, 0))}; },
                     {STUB_E_NOT_WRITING}},
        BadWriteCase{"plain_end_of_a_compressed_write",
                     [] { return std::vector<Bytes>{request(kFlashEnd, words({0}))}; },
                     {STUB_E_NOT_WRITING}},
        BadWriteCase{"stream_stops_short",
                     [] {
                         return std::vector<Bytes>{dataRequest(kDeflData, 0, firstHalf(stream20k())),
                                                   request(kDeflEnd, words({0}))};
                     },
                     {0, STUB_E_NOT_ENOUGH_DATA}},
        BadWriteCase{"stream_larger_than_announced",
                     [] {
                         // One byte more than announced. The stub learns this only while
                         // decompressing, after the block was acknowledged, so the end reports it.
                         const Bytes big = deflate(patterned(20001, 8), 6);
                         return std::vector<Bytes>{dataRequest(kDeflData, 0, big),
                                                   request(kDeflEnd, words({0}))};
                     },
                     {0, STUB_E_TOO_MUCH_DATA}},
        BadWriteCase{"garbage_reported_with_the_next_block",
                     [] {
                         Bytes s = stream20k();
                         // Bytes 0 and 1, the zlib header, stay intact so that decoding gets as
                         // far as the deflate data. There 0xFF sets the two block type bits to 3,
                         // which the format reserves, so the first block header is already
                         // invalid.
                         for (std::size_t i = 2; i < 40; ++i)
                             s[i] = 0xFF;
                         return std::vector<Bytes>{dataRequest(kDeflData, 0, firstHalf(s)),
                                                   dataRequest(kDeflData, 1, secondHalf(s)),
                                                   request(kDeflEnd, words({0}))};
                     },
                     {0, STUB_E_INFLATE, STUB_E_INFLATE}},
        BadWriteCase{"trailer_wrong",
                     [] {
                         Bytes s = stream20k();
                         // The last byte belongs to the zlib stream's Adler-32 checksum. All 20000
                         // bytes still decompress, and only the final comparison fails, after both
                         // blocks were acknowledged.
                         s.back() ^= 1;
                         return std::vector<Bytes>{dataRequest(kDeflData, 0, firstHalf(s)),
                                                   dataRequest(kDeflData, 1, secondHalf(s)),
                                                   request(kDeflEnd, words({0}))};
                     },
                     {0, 0, STUB_E_INFLATE}},
        BadWriteCase{"flash_refuses_the_write",
                     [] {
                         return std::vector<Bytes>{dataRequest(kDeflData, 0, firstHalf(stream20k())),
                                                   request(kDeflEnd, words({0}))};
                     },
                     {0, STUB_E_FAILED}, true}),
    [](const auto& info) { return info.param.name; });

// The erase started while the stub waits for the first block fails: that block's answer says so
// (its data never reaches the flash), and so does the end's.
TEST(StubWrite, AFailedEraseAheadIsTheNextAnswersError) {
    FakeBoard board;
    board.failErase = true;
    // The begin succeeds even though erases are set to fail, because its answer goes out before
    // the first erase is started.
    ASSERT_EQ(board.only(request(kDeflBegin, words({20000, 2, 0x3000, 0}))).error, 0);
    EXPECT_EQ(board.only(dataRequest(kDeflData, 0, firstHalf(stream20k()))).error, STUB_E_FAILED);
    // The error stays with the session: reporting it once in the block's answer does not clear it
    // for the end.
    EXPECT_EQ(board.only(request(kDeflEnd, words({0}))).error, STUB_E_FAILED);
    EXPECT_TRUE(std::none_of(board.events.begin(), board.events.end(),
                             [](const auto& e) { return e.kind == FakeBoard::Kind::Write; }));
}

TEST(StubErase, WholeChipAndRegion) {
    FakeBoard board(0x200000);
    EXPECT_EQ(board.only(request(kEraseFlash, {})).error, 0);
    EXPECT_TRUE(std::all_of(board.flash.begin(), board.flash.end(), [](auto b) { return b == 0xFF; }));
    // The chip erase left 0xFF everywhere. Back at zero, the flash shows which bytes the region
    // erase touches.
    std::fill(board.flash.begin(), board.flash.end(), 0);
    board.events.clear();
    EXPECT_EQ(board.only(request(kEraseRegion, words({0x1F000, 0x12000}))).error, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
    for (const auto& e : board.events)
        if (e.kind == FakeBoard::Kind::Erase) erases.emplace_back(e.a, e.b);
    // The region runs from 0x1F000 to 0x31000. One sector leads up to the 64 KiB border at
    // 0x20000, a full block follows, and one sector is left over.
    EXPECT_EQ(erases, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {0x1F000, 0x1000}, {0x20000, 0x10000}, {0x30000, 0x1000}}));
    // These four bytes sit on either side of the region's two ends, so an erase that is off by one
    // at either border is caught.
    EXPECT_EQ(board.flash[0x1EFFF], 0);
    EXPECT_EQ(board.flash[0x1F000], 0xFF);
    EXPECT_EQ(board.flash[0x30FFF], 0xFF);
    EXPECT_EQ(board.flash[0x31000], 0);
}

TEST(StubErase, FailureIsReported) {
    FakeBoard board;
    board.failErase = true;
    EXPECT_EQ(board.only(request(kEraseFlash, {})).error, STUB_E_FAILED);
    EXPECT_EQ(board.only(request(kEraseRegion, words({0, 0x1000}))).error, STUB_E_FAILED);
}

// A flash whose status stays busy: every wait ends in an error answer once its deadline has
// passed on the board's clock, never in a hang; a flash that takes just under the deadline is
// waited out.
struct StuckCase {
    std::string name;
    // Left empty for the program case, where the test sends its own begin, data and end.
    Bytes request;
    bool afterWrite;       // busy after a program, not after an erase
    std::uint32_t limitUs; // the wait's deadline
};

class StubFlashDeadlineTest : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StubFlashDeadlineTest, AStuckFlashIsAnErrorAnswerAtItsDeadline) {
    const StuckCase& c = GetParam();
    // The two runs enclose the deadline from both sides. A flash two polls short of it must
    // succeed, and one that stays busy must fail, so a limit that is too short is caught as well
    // as one that is too long.
    for (const bool stuck : {true, false}) {
        FakeBoard board(0x200000);
        // Each busy poll takes 1 ms of board time; stuck: busy past the deadline, else just
        // inside it.
        const unsigned polls = stuck ? 0x7FFFFFFF : c.limitUs / board.usPerBusyPoll - 2;
        (c.afterWrite ? board.busyAfterWrite : board.busyPolls) = polls;
        Answer last{};
        std::uint32_t erasing = 0; // board time of the erase ahead of the write
        if (c.afterWrite) {
            board.only(request(kFlashBegin, words({0x100, 1, 0x100, 0x1000})));
            // The board's clock also counts the sector erase before the program. That erase takes
            // its busy polls plus the one that finds the flash ready, and the total is subtracted
            // below so that only the program's wait is compared with the limit.
            erasing = (board.busyPolls + 1) * board.usPerBusyPoll;
            board.only(dataRequest(kFlashData, 0, Bytes(0x100, 0x12)));
            // The data block is acknowledged before its program finishes, so a stuck program shows
            // up in the end's answer.
            last = board.only(request(kFlashEnd, words({1})));
        } else {
            last = board.only(c.request);
        }
        EXPECT_EQ(last.error, stuck ? STUB_E_FAILED : 0) << (stuck ? "stuck" : "slow");
        if (stuck) {
            // The wait must have passed its limit, but by no more than two polls. The lower bound
            // catches giving up early, the upper one polling on after the deadline.
            EXPECT_GT(board.clockUs - erasing, c.limitUs);
            EXPECT_LE(board.clockUs - erasing, c.limitUs + 2 * board.usPerBusyPoll);
        }
    }
}

// Each region erase is a single operation: 0x1000 bytes make one sector, and 0x10000 bytes at
// 0x10000 make one aligned 64 KiB block. So just one deadline is measured at a time.
INSTANTIATE_TEST_SUITE_P(
    Waits, StubFlashDeadlineTest,
    ::testing::Values(StuckCase{"sector", request(kEraseRegion, words({0x1000, 0x1000})), false,
                                STUB_WAIT_SECTOR_US},
                      StuckCase{"block", request(kEraseRegion, words({0x10000, 0x10000})), false,
                                STUB_WAIT_BLOCK_US},
                      StuckCase{"chip", request(kEraseFlash, {}), false, STUB_WAIT_CHIP_US},
                      StuckCase{"program", {}, true, STUB_WAIT_PROGRAM_US}),
    [](const auto& info) { return info.param.name; });

// A block that arrives damaged (one byte dropped: wrong length or wrong checksum) is refused and
// changes nothing: the same block sent whole is taken as if the damaged one never came.
TEST(StubWrite, ARefusedDamagedBlockLeavesTheWriteAsItWas) {
    for (const bool lengthField : {true, false}) {
        FakeBoard board;
        const Bytes image = patterned(40000, 9);
        const Bytes stream = deflate(image, 6);
        const auto half = static_cast<std::ptrdiff_t>(stream.size() / 2);
        const Bytes first(stream.begin(), stream.begin() + half),
            rest(stream.begin() + half, stream.end());
        ASSERT_EQ(board.only(request(kDeflBegin, words({40000, 2, 0x4000, 0}))).error, 0);
        ASSERT_EQ(board.only(dataRequest(kDeflData, 0, first)).error, 0);
        Bytes damaged = dataRequest(kDeflData, 1, rest);
        // Dropped from the block: the header's length no longer agrees, or (the length field
        // mended) the checksum does not.
        damaged.erase(damaged.begin() + 8 + 16 + 100);
        // The packet's own size field is corrected in both runs. Otherwise the mismatch would
        // already be refused there, and the checks on the block's length word and checksum would
        // not be reached.
        damaged[2] = static_cast<std::uint8_t>(damaged.size() - 8);
        damaged[3] = static_cast<std::uint8_t>((damaged.size() - 8) >> 8);
        if (!lengthField) {
            // The 24 bytes are the 8-byte packet header and the 16-byte data header. The length
            // word is the first of the data header, little-endian at bytes 8 to 11, so the loop
            // rewrites it there and leaves the checksum as the only disagreement.
            const std::uint32_t n = static_cast<std::uint32_t>(damaged.size() - 24);
            for (int i = 0; i < 4; ++i)
                damaged[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        }
        const Answer refused = board.only(damaged);
        EXPECT_EQ(refused.command, kDeflData);
        EXPECT_EQ(refused.error, lengthField ? STUB_E_BAD_LENGTH : STUB_E_BAD_CHECKSUM);
        // Sequence number 1 is accepted again, so the refused block neither moved the counter nor
        // fed any bytes to the decompressor. The MD5 at the end confirms that the image is
        // complete.
        EXPECT_EQ(board.only(dataRequest(kDeflData, 1, rest)).error, 0);
        EXPECT_EQ(board.only(request(kDeflEnd, words({1}))).error, 0);
        EXPECT_EQ(board.only(request(kMd5, words({0, 40000, 0, 0}))).output, md5Of(image));
    }
}

// An erase the flash reports done but that left data in the first word it erased.
struct LeftoverCase {
    std::string name;
    std::uint32_t kept; // the byte that keeps its content
    std::vector<Bytes> requests;
    std::uint8_t lastError; // of the last request's answer; the others succeed
};

class StubEraseLeftoverTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(StubEraseLeftoverTest, IsAnErrorAnswer) {
    const LeftoverCase& c = GetParam();
    FakeBoard board(0x200000);
    board.flash[c.kept] = 0x5A;
    board.keepsThroughErase = c.kept;
    std::vector<std::uint8_t> errors;
    for (const Bytes& r : c.requests)
        errors.push_back(board.only(r).error);
    // All answers but the last must be 0, so an error that appears too early fails the case too.
    std::vector<std::uint8_t> expected(c.requests.size(), 0);
    expected.back() = c.lastError;
    EXPECT_EQ(errors, expected);
}

Bytes plainBlock() { return Bytes(0x1000, 0xFF); }

// Region 0x1F000 to 0x31000 is erased as a sector, a 64 KiB block and a sector, and the three
// region cases put the leftover in the first four bytes of each. Every part therefore has to be
// checked after its erase, not just the start of the region. The write case puts it in the second
// sector, 0x21000, and the end reports it.
INSTANTIATE_TEST_SUITE_P(
    Erases, StubEraseLeftoverTest,
    ::testing::Values(
        LeftoverCase{"whole_chip", 3, {request(kEraseFlash, {})}, STUB_E_FAILED},
        LeftoverCase{"region_sector", 0x1F001, {request(kEraseRegion, words({0x1F000, 0x12000}))}, STUB_E_FAILED},
        LeftoverCase{"region_block", 0x20000, {request(kEraseRegion, words({0x1F000, 0x12000}))}, STUB_E_FAILED},
        LeftoverCase{"region_last_sector", 0x30002, {request(kEraseRegion, words({0x1F000, 0x12000}))}, STUB_E_FAILED},
        // Written over, an all-0xFF block would hide the leftover: only the erase shows it.
        LeftoverCase{"ahead_of_a_write",
                     0x21003,
                     {request(kFlashBegin, words({0x2000, 2, 0x1000, 0x20000})),
                      dataRequest(kFlashData, 0, plainBlock()), dataRequest(kFlashData, 1, plainBlock()),
                      request(kFlashEnd, words({1}))},
                     STUB_E_FAILED}),
    [](const auto& info) { return info.param.name; });

TEST(StubMd5, OfARegionAsOpenSslComputesIt) {
    FakeBoard board;
    const Bytes content = noise(board.flash.size(), 9);
    board.flash = content;
    // An empty range, a start that is not aligned to anything, and a full MiB from address 0. The
    // empty one must give the digest of no data and not an error.
    for (auto [addr, size] : {std::pair{0u, 0u}, {0x123u, 1000u}, {0u, 0x100000u}}) {
        const Answer a = board.only(request(kMd5, words({addr, size, 0, 0})));
        EXPECT_EQ(a.error, 0);
        // The digest's 16 bytes plus the two status bytes.
        EXPECT_EQ(a.size, 18);
        EXPECT_EQ(a.output, md5Of(Bytes(content.begin() + addr, content.begin() + addr + size)));
    }
}

} // namespace
