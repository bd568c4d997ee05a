// The flasher stub: compressed and plain writes, erase, MD5, the acknowledge-then-write pipeline
// and its baud change.

#include "SimHost.h"
#include "StubStreams.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include <functional>

using namespace simtest;
using brivan::sim::SimOptions;

namespace {

using simtest::PrintTo;

// A board in its stub, its flash holding zeros up to 0x40000 so that erasing shows.
class Stub : public ::testing::Test {
public:
    // Starting from zeros matters because an erased byte reads 0xFF: a test can tell erased
    // (0xFF), untouched (0x00) and programmed bytes apart. The four 64 KiB blocks filled here also
    // set the erase time that EraseFlashBlanksEverythingInTimeThatGrowsWithUsedBlocks expects.
    static SimOptions zeroedFlash() {
        SimOptions o;
        o.initialFlash = Bytes(0x40000, 0x00);
        return o;
    }
    void SetUp() override {
        host.connect();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // board whose stub did not start.
        ASSERT_TRUE(host.startStub());
    }
    // Sends a request and expects an answer with the given status.
    Frame expectStatus(std::uint8_t command, const Bytes& payload, std::uint8_t expected,
                       std::size_t outputBytes = 0) {
        // The long timeout has to outlast the slowest requests, such as the whole-flash erase at
        // about 3.4 s.
        auto f = host.command(command, payload, 30000ms);
        EXPECT_TRUE(f) << "command " << int(command);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a missing answer is
        // recorded as a failure and the caller gets an empty Frame.
        if (!f) return {};
        // outputBytes is the length of the result that precedes the status bytes, 16 for an MD5
        // and 0 for requests that return only a status.
        EXPECT_EQ(status(*f, outputBytes), expected) << "command " << int(command);
        return *f;
    }
    // Public, because the set-up functions of StubRefusal are not members and reach the board
    // through it.
    Host host{zeroedFlash()};
};

// The parameter is the size of the blocks into which the compressed stream is cut.
class DeflatedWrite : public Stub, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(DeflatedWrite, InflatesAcrossBlocksIntoErasedFlash) {
    const std::uint32_t blockSize = GetParam();
    const Bytes image = pattern(100000, 1);
    const Bytes stream = compress(image);
    // Rounds up so that a short last block is counted: 1500 bytes in blocks of 700 give (1500 +
    // 699) / 700 = 3.
    const std::uint32_t blocks =
        static_cast<std::uint32_t>((stream.size() + blockSize - 1) / blockSize);
    // The first word is the size after inflating, while the block count and block size describe
    // the compressed stream.
    expectStatus(kDeflBegin,
                 words({static_cast<std::uint32_t>(image.size()), blocks, blockSize, 0x10000}), 0);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::size_t from = std::size_t{i} * blockSize;
        // The last block carries only what remains of the stream, without padding.
        const std::size_t n = std::min<std::size_t>(blockSize, stream.size() - from);
        expectStatus(kDeflData,
                     dataBlock(i, Bytes(stream.begin() + from, stream.begin() + from + n)), 0);
    }
    // The flash may be compared only after this answer, since the last data block is acknowledged
    // before it has been written.
    expectStatus(kDeflEnd, words({1}), 0);

    const auto& flash = host.board().flash();
    EXPECT_EQ(slice(flash, 0x10000, image.size()), image);
    // The image ends at 0x10000 + 0x186A0 = 0x286A0, inside the 4 KiB sector that ends at 0x29000,
    // so 2400 bytes after it must read as erased.
    const std::size_t end = 0x10000 + image.size();
    EXPECT_EQ(slice(flash, end, 0x29000 - end), Bytes(0x29000 - end, 0xFF))
        << "the rest of the last sector is erased";
    EXPECT_EQ(flash[0x29000], 0x00) << "no further";
    EXPECT_EQ(flash[0xFFFF], 0x00) << "nor before";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DeflatedWrite, ::testing::Values(700u, 0x4000u, 0x10000u));

// One request the stub must refuse, with the requests that bring it into the right state first.
struct StubRefusal {
    const char* name;
    std::function<void(Stub&)> before; // requests that are accepted
    std::uint8_t command;
    // A function, so the payload is built when the test runs and not while the cases are being
    // registered.
    std::function<Bytes()> payload;
    // Set only to send a wrong checksum on purpose; the other cases pass nullopt and have to fail
    // for their own reason.
    std::optional<std::uint32_t> checksum;
    std::uint8_t error;
};

class StubRefuses : public Stub, public ::testing::WithParamInterface<StubRefusal> {};

TEST_P(StubRefuses, WithItsOwnErrorCode) {
    const StubRefusal& c = GetParam();
    // The set-up requests go through command, which takes their answers, so the frame read below
    // belongs to the refused request.
    c.before(*this);
    host.send(c.command, c.payload(), c.checksum);
    const auto f = host.readFrame();
    ASSERT_TRUE(f);
    // The first status byte marks the failure and the second tells which one.
    EXPECT_EQ(f->data(), (Bytes{1, c.error}));
    EXPECT_EQ(f->size(), 0) << "the stub's Size leaves out its status bytes";
}

const Bytes kImage = pattern(5000, 2);

// Opens a compressed write of a single block at 0x20000. The size is what the stream is said to
// inflate to, so a case can announce a wrong one.
void beginExact(Stub& s, std::uint32_t size) {
    s.host.command(kDeflBegin, words({size, 1, 0x4000, 0x20000}));
}
// Always sends the same 5000-byte image, so announcing 4999 makes it one byte too long and 5001
// one byte too short. The answer to the data block is not checked here, because the mismatch shows
// only in the next request.
void writeAll(Stub& s, std::uint32_t announced) {
    beginExact(s, announced);
    s.host.command(kDeflData, dataBlock(0, compress(kImage)));
}

INSTANTIATE_TEST_SUITE_P(
    Stub, StubRefuses,
    ::testing::Values(
        StubRefusal{"DataBadChecksum", [](Stub& s) { beginExact(s, 5000); }, kDeflData,
                    [] { return dataBlock(0, compress(kImage)); }, 0x00, 0xC1},
        StubRefusal{"DataWrongSequence", [](Stub& s) { beginExact(s, 5000); }, kDeflData,
                    [] { return dataBlock(1, compress(kImage)); }, std::nullopt, 0xC2},
        StubRefusal{"DataWithoutBegin", [](Stub&) {}, kDeflData,
                    [] { return dataBlock(0, compress(kImage)); }, std::nullopt, 0xC3},
        StubRefusal{"PlainDataInCompressedWrite", [](Stub& s) { beginExact(s, 5000); }, kFlashData,
                    [] { return dataBlock(0, kImage); }, std::nullopt, 0xC3},
        // Found after the block was acknowledged, so reported with the next request.
        StubRefusal{"InflatesToMoreThanAnnounced", [](Stub& s) { writeAll(s, 4999); }, kDeflEnd,
                    [] { return words({1}); }, std::nullopt, 0xC6},
        StubRefusal{"InflatesToLessThanAnnounced", [](Stub& s) { writeAll(s, 5001); }, kDeflEnd,
                    [] { return words({1}); }, std::nullopt, 0xC7},
        StubRefusal{"NotAZlibStream",
                    [](Stub& s) {
                        beginExact(s, 5000);
                        // A zlib stream names its compression method in the low four bits of the
                        // first byte, and that must be 8; a zero byte cannot start one.
                        s.host.command(kDeflData, dataBlock(0, Bytes(100, 0x00)));
                    },
                    kDeflEnd, [] { return words({1}); }, std::nullopt, 0xC5},
        StubRefusal{"BeginBeyondFlash", [](Stub&) {}, kDeflBegin,
                    [] {
                        // The size comes first and the offset last: 0x3FF000 + 0x2000 = 0x401000,
                        // one sector past the end of the 4 MiB flash.
                        return words({0x2000, 1, 0x4000, 0x3FF000});
                    },
                    std::nullopt, 0xC8},
        StubRefusal{"EraseRegionUnaligned", [](Stub&) {}, kEraseRegion,
                    [] {
                        // Here the offset comes first, and 0x1800 is not a multiple of the
                        // 0x1000-byte sector.
                        return words({0x1800, 0x1000});
                    },
                    std::nullopt, 0xC0},
        StubRefusal{"EraseRegionBeyondFlash", [](Stub&) {}, kEraseRegion,
                    [] {
                        // The start is aligned and inside the flash, but the region ends at
                        // 0x401000, beyond 0x400000.
                        return words({0x3FF000, 0x2000});
                    },
                    std::nullopt, 0xC8},
        StubRefusal{"UnknownCommand", [](Stub&) {}, 0x55, [] { return Bytes{}; }, std::nullopt,
                    0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

struct PipelineCase {
    const char* name;
    bool resetAfterLastAck;
};

class AckBeforeWrite : public Stub, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(AckBeforeWrite, LastBlockIsWrittenAfterItsAcknowledgement) {
    const std::vector<Bytes> segments{pattern(40000, 3), pattern(40000, 4), pattern(30000, 5)};
    Bytes image;
    for (const auto& s : segments)
        image.insert(image.end(), s.begin(), s.end());
    // Each piece has to inflate to exactly its own segment, so that losing the third block loses
    // those 30000 bytes and no others.
    const auto pieces = compressInPieces(segments);
    expectStatus(kDeflBegin, words({static_cast<std::uint32_t>(image.size()), 3, 0x10000, 0}), 0);
    for (std::uint32_t i = 0; i < 3; ++i)
        expectStatus(kDeflData, dataBlock(i, pieces[i]), 0);

    // Acknowledged, but still being written.
    const std::size_t tail = 80000;
    // The first two segments fill 80000 bytes, so the third starts there. This must be checked
    // before any other request, since that would wait for the write.
    EXPECT_NE(slice(host.board().flash(), tail, 30000), segments[2]);

    if (GetParam().resetAfterLastAck) {
        host.hardReset();
        const auto& report = host.board().report();
        // The reset cuts off the pending write, and the report counts the inflated bytes, not the
        // compressed ones received.
        EXPECT_EQ(report.lostWriteBytes, segments[2].size());
        EXPECT_EQ(slice(host.board().flash(), 0, tail), slice(image, 0, tail));
        // The fixture filled this range with zeros, so 0xFF proves that the erase had reached it
        // before the reset.
        EXPECT_EQ(slice(host.board().flash(), tail, 30000), Bytes(30000, 0xFF))
            << "erased, never programmed";
        EXPECT_EQ(nlohmann::json::parse(report.toJson())["lost_write_bytes"], 30000);
        return;
    }
    // A following request waits for the write, so the digest covers the whole image.
    const Frame f =
        expectStatus(kMd5, words({0, static_cast<std::uint32_t>(image.size()), 0, 0}), 0, 16);
    EXPECT_EQ(slice(f.data(), 0, 16), md5(image));
    EXPECT_EQ(host.board().report().lostWriteBytes, 0u);
    EXPECT_EQ(slice(host.board().flash(), 0, image.size()), image);
}

INSTANTIATE_TEST_SUITE_P(Stub, AckBeforeWrite,
                         ::testing::Values(PipelineCase{"FollowedByMd5", false},
                                           PipelineCase{"ResetRightAfter", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stub, Md5IsSixteenRawBytesAndTwoStatusBytes) {
    const Frame f = expectStatus(kMd5, words({0x1000, 0x3000, 0, 0}), 0, 16);
    EXPECT_EQ(f.data().size(), 18u);
    EXPECT_EQ(f.size(), 16);
    EXPECT_EQ(slice(f.data(), 0, 16), md5(Bytes(0x3000, 0x00)));
}

TEST_F(Stub, PlainWriteIsAcknowledgedBeforeItIsProgrammed) {
    const Bytes block(0x1000, 0xA5);
    expectStatus(kFlashBegin, words({0x2000, 2, 0x1000, 0x30000}), 0);
    expectStatus(kFlashData, dataBlock(0, block), 0);
    expectStatus(kFlashData, dataBlock(1, block), 0);
    // This is the last byte of the second block, 0x30000 + 0x2000 - 1, still unwritten although
    // both blocks have been acknowledged.
    EXPECT_NE(host.board().flash()[0x31FFF], 0xA5);
    expectStatus(kFlashEnd, words({1}), 0);
    EXPECT_EQ(slice(host.board().flash(), 0x30000, 0x2000), Bytes(0x2000, 0xA5));
    // Sequence number 2 would have been the next in order, so the refusal comes from the closed
    // write and not from the numbering.
    EXPECT_EQ(host.command(kFlashData, dataBlock(2, block))->data(), (Bytes{1, 0xC3}))
        << "the write has ended";
}

TEST_F(Stub, EraseFlashBlanksEverythingInTimeThatGrowsWithUsedBlocks) {
    const auto before = host.clock().now();
    expectStatus(kEraseFlash, {}, 0);
    // 2 s plus 350 ms for each of the four 64 KiB blocks that held data.
    EXPECT_GE(host.clock().now() - before, 3400ms);
    // The upper limit leaves 100 ms of slack, less than one more block would cost, so charging for
    // a fifth block would fail.
    EXPECT_LT(host.clock().now() - before, 3500ms);
    EXPECT_EQ(host.board().flash(), std::vector<std::uint8_t>(4 << 20, 0xFF));
}

TEST_F(Stub, EraseRegionBlanksOnlyTheRegion) {
    expectStatus(kEraseRegion, words({0x3000, 0x2000}), 0);
    const auto& flash = host.board().flash();
    // The bytes just before and just after the region keep their zeros, which pins both ends of
    // the erase.
    EXPECT_EQ(flash[0x2FFF], 0x00);
    EXPECT_EQ(slice(flash, 0x3000, 0x2000), Bytes(0x2000, 0xFF));
    EXPECT_EQ(flash[0x5000], 0x00);
}

struct StubBaudCase {
    const char* name;
    std::uint32_t oldWord;            // second word of the request
    std::chrono::milliseconds settle; // before the host talks at the new rate
    bool answered;
};

class StubBaudChange : public Stub, public ::testing::WithParamInterface<StubBaudCase> {};

TEST_P(StubBaudChange, SwitchesSomeMillisecondsAfterItsAnswer) {
    const auto& c = GetParam();
    expectStatus(kChangeBaud, words({921600, c.oldWord}), 0);
    // The host changes its rate only after reading the answer, which still arrives at the old
    // rate.
    host.port().setBaudRate(921600);
    host.wait(c.settle);
    const auto f = host.command(kReadReg, words({0x40001000}), 100ms);
    // At a wrong rate there may be no frame or a garbled one; comparing the value as well counts
    // both as unanswered.
    EXPECT_EQ(f.has_value() && f->value() == 0x00F01D83, c.answered);
}

// In the last case the stub is told 230400 while it runs at 115200, so it reaches 921600 * 115200
// / 230400 = 460800 and the host, at 921600, cannot talk to it.
INSTANTIATE_TEST_SUITE_P(
    Stub, StubBaudChange,
    ::testing::Values(StubBaudCase{"AfterTheSwitch", 115200, 20ms, true},
                      StubBaudCase{"TooSoon", 115200, 2ms, false},
                      // The stub scales from the rate it is told: it ends at 460800.
                      StubBaudCase{"WrongCurrentRate", 230400, 20ms, false}),
    [](const auto& info) { return std::string(info.param.name); });

// NOR flash: programming only clears bits. The ROM writes without erasing when told to erase
// nothing, which shows it.
TEST(NorFlash, ProgrammingOverDataLeavesTheAnd) {
    SimOptions o;
    o.initialFlash = Bytes(0x21000, 0x3C);
    Host host(o);
    host.connect();
    ASSERT_TRUE(host.attachFlash());
    // The first word is the size to erase. Zero leaves the old bytes in place under the one block
    // of 0x100 bytes.
    ASSERT_EQ(status(*host.command(kFlashBegin, words({0, 1, 0x100, 0x20000}))), 0);
    ASSERT_EQ(status(*host.command(kFlashData, dataBlock(0, Bytes(0x100, 0xF0)))), 0);
    const auto& flash = host.board().flash();
    // 0x3C & 0xF0 = 0x30; had the sector been erased first, the result would be 0xF0.
    EXPECT_EQ(slice(flash, 0x20000, 0x100), Bytes(0x100, 0x30));
    EXPECT_EQ(flash[0x20100], 0x3C);
}

} // namespace
