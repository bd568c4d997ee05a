/*
 * Tests the serial transport TComIo and the in-memory port pair beneath it on a virtual clock, so
 * that durations can be compared exactly and no test really waits. The fixture gives TComIo the
 * host end of a MemoryPortPair while the test plays the device at the other end; both ends share
 * one clock, which reads, writes and sleeps move forward. The MemoryPortWire tests use the pair
 * alone and pin down the wire timing that the transport tests build on. The host port is opened
 * first, and both ends need the same baud rate for bytes to arrive unchanged.
 */
#include "platform/Error.h"
#include "platform/MemoryPort.h"
#include "link/uComIo.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

using namespace brivan;
using namespace std::chrono_literals;
using brivan::test::hex;
using brivan::test::toHex;

namespace {

class ComIoTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: clock, then the pair that uses it, then
    // comIo on the pair's host end. comIo owns just the BorrowedPort, so the tests can still reach
    // the host port through pair.
    ComIoTest() : pair(clock), comIo(std::make_unique<BorrowedPort>(pair.host()), clock) {
        comIo.cPortAfterOpen = [this] { lamp = true; };
        comIo.cPortAfterClose = [this] { lamp = false; };
        pair.host().setBaudRate(115200);
        pair.device().setBaudRate(115200);
    }
    VirtualClock clock;
    MemoryPortPair pair;
    TComIo comIo;
    bool lamp = false;
};

TEST_F(ComIoTest, LampFollowsThePort) {
    // Closing a port that was never opened is allowed and leaves the lamp off.
    comIo.DisConnect();
    EXPECT_FALSE(lamp);
    comIo.open();
    EXPECT_TRUE(lamp);
    EXPECT_TRUE(comIo.cPort().isOpen());
    comIo.DisConnect();
    EXPECT_FALSE(lamp);
    EXPECT_FALSE(comIo.cPort().isOpen());
}

TEST_F(ComIoTest, ByteWaitingReturnsAtOnceAndSilenceCostsTheTimeOut) {
    comIo.open();
    const std::uint8_t b[] = {0x42};
    // One byte is 10 bits, about 87 us at 115200, which is why the limit of 1 ms below is ample.
    pair.device().writeAt(clock.now(), b);
    const Nanos before = clock.now();
    EXPECT_EQ(comIo.ComGetSer(250), 0x42);
    // Only the wire time of one byte at 115200 passed, not the time-out.
    EXPECT_LT(clock.now() - before, 1ms);
    const Nanos silentFrom = clock.now();
    EXPECT_EQ(comIo.ComGetSer(250), -1);
    EXPECT_EQ(clock.now() - silentFrom, 250ms);
}

TEST_F(ComIoTest, WriteStrPurgesFirstAndSendsEveryCharacterAsOneByte) {
    comIo.open();
    const std::uint8_t stale[] = {0x01, 0x02};
    pair.device().writeAt(clock.now(), stale);
    // Two bytes need about 174 us, so both have arrived after 1 ms. A purge drops only what has
    // arrived; without the sleep they could turn up later.
    clock.sleep(1ms);
    // The length is passed because the text holds a 0 byte; built from the bare literal, the
    // string would end after C0.
    comIo.ComWriteStr(std::string("\xC0\x00\x08", 3));
    std::vector<std::uint8_t> got;
    for (const auto& b : pair.device().takeAll())
        got.push_back(b.value);
    EXPECT_EQ(toHex(got), "C0 00 08");
    EXPECT_EQ(comIo.ComGetSer(10), -1); // the stale bytes were purged
}

TEST_F(ComIoTest, FlushDiscardsUntilQuiet) {
    comIo.open();
    // Junk in bursts 8 ms apart: each gap is shorter than the quiet time, together they are
    // longer. A byte after a real pause must survive the flush.
    const std::uint8_t junk[] = {1, 2, 3, 4};
    const std::uint8_t keep[] = {0x42};
    const Nanos start = clock.now();
    // The bursts start at 0, 8 and 16 ms and last about 0.35 ms each, so some 43 ms of silence
    // precede the byte to keep at 60 ms.
    for (int burst = 0; burst < 3; ++burst)
        pair.device().writeAt(start + burst * 8ms, junk);
    pair.device().writeAt(start + 60ms, keep);
    comIo.ComFlush();
    EXPECT_EQ(comIo.ComGetSer(100), 0x42);
    EXPECT_EQ(comIo.ComGetSer(100), -1);
}

TEST_F(ComIoTest, UnpluggedAdapterRaisesReadAndWriteErrors) {
    comIo.open();
    // EIO is 5, the number expected in the message below.
    pair.host().breakLink(EIO);
    try {
        comIo.ComGetSer(100);
        FAIL() << "read did not fail";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "ReadFile function failed (Error: 5)");
        EXPECT_EQ(e.cause(), ErrorCause::LinkBroken);
    }
    EXPECT_THROW(comIo.ComWriteStr("x"), PortError);
}

// A system error of 0 means that there is no number to show, so the bracketed suffix is left out.
TEST(PortErrorText, SuffixOnlyForNonZeroSystemErrors) {
    EXPECT_STREQ(PortError(PortOp::Open, 2).what(), "Unable to open com port (Error: 2)");
    EXPECT_STREQ(PortError(PortOp::Open, 0).what(), "Unable to open com port");
    EXPECT_STREQ(PortError(PortOp::EscapeCommFunction, 25).what(),
                 "EscapeCommFunction function failed (Error: 25)");
    EXPECT_STREQ(PortError(PortOp::SetCommTimeouts, 0).what(), "SetCommTimeouts failed");
}

TEST(MemoryPortWire, BytesTakeTenBitTimesAndTheWrongRateGarbles) {
    VirtualClock clock;
    MemoryPortPair pair(clock);
    pair.host().open();
    pair.host().setBaudRate(115200);
    pair.device().setBaudRate(115200);
    const std::uint8_t data[] = {0x10, 0x20, 0x30};
    pair.host().write(data, 1s);
    // The write returns when the last byte has left: 3 bytes at 115200 is about 260 us.
    EXPECT_EQ(clock.now(), 3 * MemoryPort::byteTime(115200));
    auto got = pair.device().takeAll();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].arrival, clock.now());
    EXPECT_EQ(got[0].baud, 115200u);

    pair.device().writeAt(clock.now(), data);
    // The device still sends at 115200. A byte does come through, but with another value than the
    // 0x10 sent.
    pair.host().setBaudRate(921600);
    const int first = pair.host().readByte(10ms);
    EXPECT_GE(first, 0);
    EXPECT_NE(first, 0x10);
}

// A write ends at its time-out at the latest, whether its own bytes take too long or the wire
// is still busy with bytes handed on before; what had not left by then never arrives.
TEST(MemoryPortWire, AWriteEndsAtItsTimeOutAndWhatHadNotLeftIsDropped) {
    const Nanos bt = MemoryPort::byteTime(9600);
    // At 9600 a byte takes about 1.04 ms. So 48 bytes just fit into 50 ms, and of 100 bytes 48 get
    // out. In the last case the 40 earlier bytes need about 41.7 ms, so at 30 ms none of the 20
    // new ones has left, yet the 40 already handed on still arrive.
    const struct {
        const char* name;
        std::size_t busyBytes; // handed on before, by a buffered write
        std::size_t bytes;
        std::chrono::milliseconds timeout;
        bool timesOut;
        std::size_t arrived; // bytes the device gets, the busy ones included
        Nanos endsAt;
    } cases[] = {
        {"fits", 0, 10, 11ms, false, 10, 10 * bt},
        {"ends exactly at the time-out", 0, 48, 50ms, false, 48, 48 * bt},
        {"too long for its time-out", 0, 100, 50ms, true, 48, 50ms},
        {"wire busy with earlier bytes", 40, 20, 30ms, true, 40, 30ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        MemoryPortPair pair(clock);
        MemoryPort& host = pair.host();
        host.open();
        host.setBaudRate(9600);
        pair.device().setBaudRate(9600);
        host.setBufferedWrites(true);
        // Buffered, this returns without moving the clock even with a time-out of 0, leaving the
        // bytes on the wire. Buffering goes off again so that the measured write waits for its own
        // bytes.
        host.write(std::vector<std::uint8_t>(c.busyBytes, 0x11), 0ms);
        host.setBufferedWrites(false);
        std::optional<PortError> error;
        try {
            host.write(std::vector<std::uint8_t>(c.bytes, 0x22), c.timeout);
        } catch (const PortError& e) {
            error = e;
        }
        EXPECT_EQ(error.has_value(), c.timesOut);
        if (error) {
            EXPECT_EQ(error->op(), PortOp::Write);
            EXPECT_EQ(error->systemError(), ETIMEDOUT);
        }
        EXPECT_EQ(clock.now(), c.endsAt);
        EXPECT_EQ(pair.device().takeAll().size(), c.arrived);
    }
}

TEST(MemoryPortWire, PurgeDropsOnlyWhatHasArrived) {
    VirtualClock clock;
    MemoryPortPair pair(clock);
    pair.host().open();
    pair.host().setBaudRate(115200);
    pair.device().setBaudRate(115200);
    const std::uint8_t early[] = {1};
    const std::uint8_t late[] = {2};
    pair.device().writeAt(clock.now(), early);
    // Still on its way when the purge runs at 1 ms, so it must survive and be read at about 50 ms.
    pair.device().writeAt(clock.now() + 50ms, late);
    clock.sleep(1ms);
    pair.host().purge();
    EXPECT_EQ(pair.host().readByte(100ms), 2);
}

TEST(MemoryPortWire, LineChangesAreRecordedWithTheirTime) {
    VirtualClock clock;
    MemoryPortPair pair(clock);
    pair.host().open();
    pair.host().setRts(true);
    clock.sleep(100ms);
    pair.host().setDtr(true);
    const auto& h = pair.device().peerLineHistory();
    // The history begins with the initial state, both lines off, followed by one entry for each of
    // the two changes.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_FALSE(h[0].dtr || h[0].rts);
    EXPECT_TRUE(h[1].rts);
    EXPECT_EQ(h[2].at, 100ms);
    EXPECT_TRUE(h[2].dtr && h[2].rts);
}

} // namespace
