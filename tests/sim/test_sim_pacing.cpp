// Real time that cannot beat the wire: every byte from the host reaches the board one byte time
// after the previous one, a frame counts from its last byte, and the stub's device work runs
// while the next block arrives. Shown in virtual time on brivan-sim's inbound wire (what its
// socket and pty feed) and on the in-process pair.

#include "SimHost.h"

#include "sim/InboundWire.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace simtest;
using brivan::MemoryPort;
using brivan::Nanos;
using brivan::sim::DeviceTimes;
using brivan::sim::InboundWire;
using brivan::sim::kNever;
using brivan::sim::SimBoard;
using brivan::sim::SimOptions;

namespace {

constexpr std::uint32_t kFast = 921600;
constexpr std::uint32_t kBlock = 0x4000;

Nanos wireTime(std::size_t bytes, std::uint32_t baud) {
    return MemoryPort::byteTime(baud) * static_cast<std::int64_t>(bytes);
}

// A zlib stream of random bytes (stored, so it does not shrink) cut into 16 KiB blocks.
struct Stream {
    std::uint32_t imageSize = 0;
    std::vector<Bytes> blocks;
};

Stream incompressible(std::uint32_t imageSize) {
    Bytes image(imageSize);
    std::mt19937 rng(5);
    for (auto& b : image)
        b = static_cast<std::uint8_t>(rng());
    uLongf n = compressBound(imageSize);
    Bytes z(n);
    compress2(z.data(), &n, image.data(), imageSize, Z_NO_COMPRESSION);
    Stream s{imageSize, {}};
    for (std::size_t at = 0; at < n; at += kBlock)
        s.blocks.emplace_back(
            z.begin() + static_cast<std::ptrdiff_t>(at),
            z.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + kBlock, n)));
    return s;
}

// brivan-sim's loop in virtual time: the host hands each request over whole, the way a socket
// or a pty passes it on, and the board sees it through the inbound wire.
class WireLoop {
public:
    WireLoop() : board(strapped()) {}

    static SimOptions strapped() {
        SimOptions o;
        o.startInLoader = true; // a pty's board: in the loader at once, typical device times
        return o;
    }

    // Hands a request over at `now`, then runs until the board starts its next answer frame;
    // returns when that answer starts leaving the chip.
    Nanos exchange(std::uint8_t command, const Bytes& payload) {
        const Bytes frame = requestFrame(command, payload);
        lastFrameBytes = frame.size();
        wire.send(now, frame, baud, baud);
        return nextAnswer();
    }

    Nanos nextAnswer() {
        for (;;) {
            const Nanos t = std::min(wire.nextDue(), board.nextEventTime());
            if (t == kNever) {
                ADD_FAILURE() << "no answer";
                return kNever;
            }
            now = std::max(now, t);
            wire.deliver(now, board);
            board.advanceTo(now);
            for (const auto& out : board.takeOutputs(now)) {
                if (out.bytes.size() < 3 || out.bytes[0] != 0xC0) continue; // boot text
                // The host has it once its last byte is in.
                now = std::max(now, out.start + wireTime(out.bytes.size(), out.baud));
                return out.start;
            }
        }
    }

    // Into the stub at 921,600 baud, as an uploader gets there.
    void reachFastStub() {
        exchange(kSync, syncPayload());
        idle(50ms); // the remaining SYNC answers
        exchange(kMemBegin, words({64, 1, 0x1800, kStubText}));
        exchange(kMemData, dataBlock(0, Bytes(64, 0x36)));
        exchange(kMemEnd, words({0, kStubText + 8}));
        nextAnswer(); // OHAI
        exchange(kChangeBaud, words({kFast, 115200}));
        idle(50ms);
        baud = kFast;
        wire.setLinkBaud(now, baud);
        ASSERT_EQ(board.chipBaud(), kFast);
    }

    // In the stub at 921,600 baud with a compressed write of 128 KiB begun, the board idle.
    Stream beginWrite() {
        reachFastStub();
        Stream s = incompressible(0x20000);
        exchange(kDeflBegin, words({s.imageSize, static_cast<std::uint32_t>(s.blocks.size()),
                                    kBlock, 0x10000}));
        idle(1s);
        return s;
    }

    void idle(Nanos d) {
        now += d;
        wire.deliver(now, board);
        board.advanceTo(now);
        board.takeOutputs(now);
    }

    InboundWire wire{true};
    SimBoard board;
    Nanos now{0};
    std::uint32_t baud = 115200;
    std::size_t lastFrameBytes = 0;
};

TEST(InboundWire, A16KiBBlockIsAcknowledgedOnlyAfterItsWireTime) {
    WireLoop loop;
    const Stream s = loop.beginWrite();

    const Nanos handedOver = loop.now;
    const Nanos ack = loop.exchange(kDeflData, dataBlock(0, s.blocks[0]));
    ASSERT_GT(loop.lastFrameBytes, kBlock);
    // A whole 16 KiB block takes about 178 ms at 921,600 baud; the stub answers 30 us after its
    // last byte, not when the socket delivered it.
    EXPECT_EQ(ack,
              handedOver + wireTime(loop.lastFrameBytes, kFast) + DeviceTimes{}.stubTurnaround);
}

TEST(InboundWire, TheStubWritesABlockWhileTheNextArrives) {
    WireLoop loop;
    const Stream s = loop.beginWrite();
    const Nanos ack0 = loop.exchange(kDeflData, dataBlock(0, s.blocks[0]));
    const Nanos sent1 = loop.now;
    const Nanos ack1 = loop.exchange(kDeflData, dataBlock(1, s.blocks[1]));
    const Nanos wire1 = wireTime(loop.lastFrameBytes, kFast);
    EXPECT_GE(ack1, sent1 + wire1);
    // Programming block 0 alone takes 16 x 2.8 ms; one after the other, block 1 could not be
    // answered before that plus its own wire time.
    EXPECT_LT(ack1, ack0 + DeviceTimes{}.programPerKiB * 16 + wire1);
}

TEST(InboundWire, BytesArriveOneByteTimeApartAtTheRateInForce) {
    InboundWire wire(true);
    const Nanos t0 = 1s;
    const Bytes first(100, 0x11), second(50, 0x22);
    wire.send(t0, first, 115200, 115200);
    // The host changes its rate while the first bytes are still on their way (a socket hands
    // everything over at once): the change and the rest follow them.
    wire.setLinkBaud(t0, kFast);
    wire.send(t0, second, kFast, kFast);
    EXPECT_EQ(wire.backlog(), 150u);

    const auto items = wire.take(t0 + 1s);
    ASSERT_EQ(items.size(), 151u);
    const Nanos firstEnd = t0 + wireTime(100, 115200);
    EXPECT_EQ(items[0].at, t0 + wireTime(1, 115200));
    EXPECT_EQ(items[99].at, firstEnd);
    EXPECT_EQ(items[100].kind, InboundWire::Item::Kind::LinkBaud);
    EXPECT_EQ(items[100].at, firstEnd);
    EXPECT_EQ(items[101].at, firstEnd + wireTime(1, kFast));
    EXPECT_EQ(items[150].at, firstEnd + wireTime(50, kFast));
    EXPECT_EQ(items[150].baud, kFast);
    EXPECT_EQ(wire.backlog(), 0u);
}

TEST(InboundWire, AByteHandedOverLaterWaitsForTheWireOrForItsOwnTime) {
    InboundWire wire(true);
    wire.send(0ms, Bytes(10, 0x11), kFast, kFast);
    wire.send(10ms, Bytes(1, 0x22), kFast, kFast); // the wire has long been idle
    const auto items = wire.take(1s);
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[10].at, 10ms + wireTime(1, kFast));
}

TEST(InboundWire, NothingIsTakenBeforeItArrivesAndTheNextWakeIsTheFrameEnd) {
    InboundWire wire(true);
    const Bytes frame = requestFrame(kReadReg, words({0x40001000}));
    wire.send(0ms, frame, 115200, 115200);
    const Nanos end = wireTime(frame.size(), 115200);
    // The first 0xC0 opens the frame; the board acts on the closing one.
    EXPECT_EQ(wire.nextDue(), wireTime(1, 115200));
    EXPECT_EQ(wire.take(wireTime(1, 115200)).size(), 1u);
    EXPECT_EQ(wire.nextDue(), end);
    EXPECT_EQ(wire.take(end - 1ns).size(), frame.size() - 2);
    EXPECT_EQ(wire.take(end).size(), 1u);
    EXPECT_EQ(wire.nextDue(), kNever);
}

TEST(InboundWire, APurgeDropsWhatHasNotArrivedButKeepsTheLines) {
    InboundWire wire(true);
    wire.setLines(0ms, true, false);
    wire.send(0ms, Bytes(100, 0x11), 115200, 115200);
    wire.purge();
    EXPECT_EQ(wire.backlog(), 0u);
    // The wire is free again at once: a byte sent while the dropped ones would still have been
    // on their way takes one byte time from now.
    wire.send(1ms, Bytes(1, 0x22), 115200, 115200);
    const auto items = wire.take(1s);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, InboundWire::Item::Kind::Lines);
    EXPECT_EQ(items[1].value, 0x22);
    EXPECT_EQ(items[1].at, 1ms + wireTime(1, 115200));
}

TEST(InboundWire, WithoutRealTimeEverythingArrivesWhenHandedOver) {
    InboundWire wire(false);
    wire.send(5ms, Bytes(1000, 0x11), kFast, kFast);
    const auto items = wire.take(5ms);
    ASSERT_EQ(items.size(), 1000u);
    EXPECT_EQ(items.back().at, 5ms);
}

// The in-process pair charges the same wire time, so virtual-time runs cannot beat the wire
// either.
TEST(InProcessPacing, A16KiBBlockIsAcknowledgedOnlyAfterItsWireTime) {
    Host host;
    host.connect();
    ASSERT_TRUE(host.startStub());
    ASSERT_TRUE(host.command(kChangeBaud, words({kFast, 115200})));
    host.port().setBaudRate(kFast);
    host.wait(20ms);
    const Stream s = incompressible(0x20000);
    ASSERT_TRUE(host.command(
        kDeflBegin,
        words({s.imageSize, static_cast<std::uint32_t>(s.blocks.size()), kBlock, 0x10000})));
    host.wait(1s);

    const Bytes frame = requestFrame(kDeflData, dataBlock(0, s.blocks[0]));
    const Nanos t0 = host.clock().now();
    host.send(frame);
    const auto ack = host.readFrame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(status(*ack), 0);
    const std::size_t ackBytes = ack->body.size() + 2;
    EXPECT_EQ(host.clock().now(), t0 + wireTime(frame.size(), kFast) +
                                      DeviceTimes{}.stubTurnaround + wireTime(ackBytes, kFast));
}

} // namespace
