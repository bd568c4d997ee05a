// The carried ESP32 image is the project's own stub: once it is uploaded, the board runs the
// stub's portable core (built for the host) instead of its own stub model.

#include "SimHost.h"
#include "StubStreams.h"

#include "app/Uploader.h"
#include "diag/uDebug.h"
#include "flash/EspCommands.h"
#include "flash/uStub.h"
#include "platform/MemoryPort.h"
#include "sim/InProcessSim.h"
#include "tests/support/RunRecorder.h"

#include <gtest/gtest.h>

using namespace simtest;

namespace {

class OwnStub : public ::testing::Test {
public:
    explicit OwnStub(brivan::sim::SimOptions options = zeroedFlash()) : host(std::move(options)) {}
    static brivan::sim::SimOptions zeroedFlash() {
        brivan::sim::SimOptions o;
        o.initialFlash = Bytes(0x80000, 0x00);
        return o;
    }
    void SetUp() override {
        brivan::TDebug debug;
        brivan::TStub image(debug);
        image.InitStub(brivan::ChipType::Esp32);
        host.connect();
        const auto load = [&](const std::vector<std::uint8_t>& seg, std::uint32_t address) {
            const auto blocks = static_cast<std::uint32_t>((seg.size() + 0x17FF) / 0x1800);
            host.command(kMemBegin,
                         words({static_cast<std::uint32_t>(seg.size()), blocks, 0x1800, address}));
            for (std::uint32_t i = 0; i < blocks; ++i) {
                const std::size_t at = i * 0x1800;
                host.command(
                    kMemData,
                    dataBlock(i, slice(seg, at, std::min<std::size_t>(0x1800, seg.size() - at))));
            }
        };
        load(image.TextBytes, image.textStart);
        load(image.DataBytes, image.dataStart);
        ASSERT_TRUE(host.command(kMemEnd, words({0, image.entryAddr})));
        const auto greeting = host.readFrame(100ms);
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->body, (Bytes{'O', 'H', 'A', 'I'}));
    }
    std::uint8_t errorOf(std::uint8_t command, const Bytes& payload, std::size_t output = 0) {
        const auto f = host.command(command, payload, 30000ms);
        return f ? errorCode(*f, output) : 0xEE;
    }
    Host host;
};

TEST_F(OwnStub, AnswersAsOurCoreDoesWhereTheBoardsModelWouldNot) {
    // The model accepts RAM loads and 64 KiB blocks in its stub; our stub does neither.
    EXPECT_EQ(errorOf(kMemBegin, words({16, 1, 0x1800, 0x3FFD0000})), 0xFF);
    EXPECT_EQ(errorOf(kDeflBegin, words({0x10000, 1, 0x10000, 0})), 0xC0);
    EXPECT_EQ(errorOf(kEraseRegion, words({0x1000, 0x800})), 0xC0);
}

// The receive FIFO's size itself, where our stub cannot read: a register write whose delay (a
// blocking ROM call) lasts far longer than the next request takes on the wire, and that request
// (129 bytes with its two ENDs) arriving during the delay. A FIFO of 128 bytes holds the first
// 128; the frame's end is lost, so the request stays open until the next frame's start closes it.
TEST_F(OwnStub, ABlockingCallLosesExactlyTheByteTheFifoCannotHold) {
    constexpr std::uint32_t kScratch = 0x3FF48000;
    host.send(kWriteReg, words({kScratch, 1, 0xFFFFFFFF, 200'000})); // 200 ms, against 11 ms
    host.wait(20ms);
    const Bytes unknown = requestFrame(0x7E, Bytes(119, 0x00));
    ASSERT_EQ(unknown.size(), 129u);
    host.send(unknown);
    const auto written = host.readFrame(1000ms);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->command(), kWriteReg);
    EXPECT_FALSE(host.readFrame(5000ms)) << "the request without its end was answered";
    EXPECT_EQ(host.board().report().rxOverflowBytes, 1u);
    // The next request's start closes the open one: both are answered, in order.
    host.send(kReadReg, words({kScratch}));
    const auto closed = host.readFrame(1000ms);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->command(), 0x7E);
    const auto read = host.readFrame(1000ms);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->command(), kReadReg);
    EXPECT_EQ(read->value(), 1u);
}

struct PipelineCase {
    const char* name;
    bool resetAfterLastAck;
};

class OwnStubPipeline : public OwnStub, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(OwnStubPipeline, LastBlockIsWrittenAfterItsAcknowledgement) {
    const std::vector<Bytes> segments{pattern(40000, 3), pattern(40000, 4), pattern(30000, 5)};
    Bytes image;
    for (const auto& s : segments)
        image.insert(image.end(), s.begin(), s.end());
    const auto pieces = compressInPieces(segments);
    const auto offset = 0x10000u;
    ASSERT_EQ(
        errorOf(kDeflBegin, words({static_cast<std::uint32_t>(image.size()), 3, 0x4000, offset})),
        0);
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(errorOf(kDeflData, dataBlock(i, pieces[i])), 0);

    const std::size_t tail = 80000;
    if (GetParam().resetAfterLastAck) {
        host.hardReset();
        EXPECT_GT(host.board().report().lostWriteBytes, 0u);
        EXPECT_EQ(slice(host.board().flash(), offset, tail), slice(image, 0, tail));
        EXPECT_NE(slice(host.board().flash(), offset + tail, 30000), segments[2]);
        return;
    }
    EXPECT_EQ(errorOf(kDeflEnd, words({1})), 0);
    const auto f =
        host.command(kMd5, words({offset, static_cast<std::uint32_t>(image.size()), 0, 0}));
    ASSERT_TRUE(f);
    EXPECT_EQ(slice(f->data(), 0, 16), md5(image));
    EXPECT_EQ(host.board().report().lostWriteBytes, 0u);
    EXPECT_EQ(slice(host.board().flash(), offset, image.size()), image);
    // Erased just ahead of the writes: the flash before the region and after its last sector
    // keeps its content.
    EXPECT_EQ(slice(host.board().flash(), 0, offset), Bytes(offset, 0x00));
    const std::size_t sectorEnd = (offset + image.size() + 0xFFF) & ~std::size_t{0xFFF};
    EXPECT_EQ(host.board().flash()[sectorEnd], 0x00);
}

INSTANTIATE_TEST_SUITE_P(Runs, OwnStubPipeline,
                         ::testing::Values(PipelineCase{"Completed", false},
                                           PipelineCase{"ResetAfterLastAck", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused SPI_FLASH_MD5 carries its status bytes alone, from our stub and from the ROM alike:
// the uploader, on the same wire, must take it for the device's refusal, not a broken answer.
struct Md5RefusalCase {
    const char* name;
    bool throughStub; // our stub answers; else the ROM loader
    friend void PrintTo(const Md5RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Md5RefusalOnTheWire : public ::testing::TestWithParam<Md5RefusalCase> {};

TEST_P(Md5RefusalOnTheWire, IsTheDevicesRefusal) {
    brivan::VirtualClock clock;
    brivan::MemoryPortPair pair{clock};
    brivan::sim::InProcessSim board(pair.device(), brivan::sim::SimOptions{});
    brivan::MemoryLogSink log;
    brivan::test::RunRecorder ui;
    ui.port = "sim";
    brivan::Uploader uploader{std::make_unique<brivan::BorrowedPort>(pair.host()), clock, &log, ui};
    brivan::TEsp esp(uploader.link(), uploader.stub());
    ASSERT_TRUE(esp.ConnectESP(115200, true));
    if (GetParam().throughStub) esp.InstallStub();
    // The region runs past the end of the 4 MB flash.
    try {
        esp.FlashMd5(0x3FF000, 0x2000);
        ADD_FAILURE() << "the device computed a digest";
    } catch (const brivan::Error& e) {
        // The stub's own code for a region out of range, the ROM's for an invalid message.
        EXPECT_EQ(std::string(e.what()),
                  std::string("Error Flash MD5\nThe device refused the digest of 0x003FF000 to "
                              "0x00401000 (status 1, error ") +
                      (GetParam().throughStub ? "0xC8" : "0x06") +
                      "): check that the region lies inside the board's flash.");
        EXPECT_EQ(e.cause(), brivan::ErrorCause::Refused);
    }
    EXPECT_EQ(board.board().report().stubStarts, GetParam().throughStub ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, Md5RefusalOnTheWire,
                         ::testing::Values(Md5RefusalCase{"OurStub", true},
                                           Md5RefusalCase{"RomLoader", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
