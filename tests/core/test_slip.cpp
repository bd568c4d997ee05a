#include "link/uEsp.h"
#include "platform/MemoryPort.h"
#include "tests/support/Bytes.h"
#include "tests/support/FixedPort.h"
#include "tests/support/Printing.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace brivan;
using brivan::test::hex;
using brivan::test::toHex;
using namespace std::chrono_literals;

namespace {

using brivan::test::PrintTo;

class SlipTest : public ::testing::Test {
protected:
    SlipTest() {
        auto p = std::make_unique<test::FixedPort>();
        port = p.get();
        comIo = std::make_unique<TComIo>(std::move(p), clock);
        slip = std::make_unique<TSlip>(*comIo);
    }
    std::vector<std::uint8_t> send(const std::vector<std::uint8_t>& payload, std::uint8_t com) {
        slip->sendPacket(com, payload);
        auto w = port->written();
        return {w.begin(), w.end()};
    }
    VirtualClock clock;
    test::FixedPort* port;
    std::unique_ptr<TComIo> comIo;
    std::unique_ptr<TSlip> slip;
};

struct SendCase {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::uint8_t command;
    std::string wire;
};

class SendPacket : public SlipTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendPacket, WritesTheExactFrame) {
    EXPECT_EQ(toHex(send(GetParam().payload, GetParam().command)), GetParam().wire);
    EXPECT_EQ(port->purges(), 1);
}

std::vector<std::uint8_t> memDataPayload() {
    auto p = hex("03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 41 42 C0");
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, SendPacket,
    ::testing::Values(
        SendCase{"EraseFlash", {}, 0xD0, "C0 00 D0 00 00 00 00 00 00 C0"},
        SendCase{"ReadReg", hex("00 10 00 40"), 0x0A, "C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0"},
        SendCase{"MemDataChecksumAndEscape", memDataPayload(), 0x07,
                 "C0 00 07 13 00 2C 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 41 42 "
                 "DB DC C0"},
        // Sixteen bytes are only a header: checksum 0, not 0xEF.
        SendCase{"SixteenBytes", std::vector<std::uint8_t>(16, 0), 0x07,
                 "C0 00 07 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C0"},
        SendCase{"SeventeenthByteZero", std::vector<std::uint8_t>(17, 0), 0x07,
                 "C0 00 07 11 00 EF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                 "C0"},
        SendCase{"WriteRegValueEscaped", hex("00 A0 F5 3F DB C0 00 00 FF FF FF FF 00 00 00 00"),
                 0x09,
                 "C0 00 09 10 00 00 00 00 00 00 A0 F5 3F DB DD DB DC 00 00 FF FF FF FF 00 00 00 "
                 "00 C0"}),
    [](const auto& info) { return info.param.name; });

// Every write of the link gets the wire time of the bytes it hands on (the escaped frame, not
// the payload) at the port's rate, in whole ms rounded up, and the one margin.
TEST_F(SlipTest, EveryWriteGetsTheWireTimeOfItsBytesAndTheMargin) {
    const struct {
        const char* name;
        std::uint32_t baud;
        std::function<void()> write;
        std::size_t wireBytes;
        std::chrono::milliseconds timeout;
    } cases[] = {
        // 46 bytes at 86,805 ns: 3.99 ms.
        {"SYNC at 115200", 115200, [&] { comIo->ComWriteStr(std::string(46, 'U')); }, 46, 1004ms},
        // 14 bytes at 1,041,666 ns: 14.6 ms.
        {"register read at 9600", 9600, [&] { send(hex("00 10 00 40"), 0x0A); }, 14, 1015ms},
        // 16,410 bytes at 10,850 ns: 178.05 ms.
        {"full block at 921600", 921600,
         [&] { send(std::vector<std::uint8_t>(kMaxPayload, 0x55), 0x11); }, 16410, 1179ms},
        // Every payload byte escaped: 32,810 bytes at 86,805 ns, 2,848.07 ms.
        {"escaped block at 115200", 115200,
         [&] { send(std::vector<std::uint8_t>(kMaxPayload, 0xC0), 0x11); }, 32810, 3849ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port->setBaudRate(c.baud);
        c.write();
        EXPECT_EQ(port->written().size(), c.wireBytes);
        EXPECT_EQ(port->writeTimeout(), c.timeout);
    }
}

TEST_F(SlipTest, HeaderBytesAreEscapedToo) {
    auto frame192 = send(std::vector<std::uint8_t>(192, 0x11), 0x07);
    EXPECT_EQ(toHex({frame192.begin(), frame192.begin() + 5}), "C0 00 07 DB DC");
    auto frame219 = send(std::vector<std::uint8_t>(219, 0x11), 0x07);
    EXPECT_EQ(toHex({frame219.begin(), frame219.begin() + 5}), "C0 00 07 DB DD");
}

TEST_F(SlipTest, LargestPayloadOfEscapedBytesFitsTheFrameBuffer) {
    std::vector<std::uint8_t> payload(kMaxPayload, 0xC0);
    auto frame = send(payload, 0x11);
    // 8 header bytes (length 0x4010 needs no escape), every payload byte doubled, two ends.
    std::size_t headerEscapes = 0;
    EXPECT_EQ(frame.size(), 2 + 8 + headerEscapes + 2 * kMaxPayload);
    EXPECT_EQ(frame.back(), 0xC0);
    EXPECT_EQ(slip->Request.Size(), kMaxPayload);
}

TEST_F(SlipTest, PayloadBeyondTheRequestIsRefused) {
    std::vector<std::uint8_t> payload(kMaxPayload + 1, 0);
    EXPECT_THROW(send(payload, 0x11), std::length_error);
    const std::vector<std::uint8_t> fields(16, 0);
    const std::vector<std::uint8_t> block(kMaxBlockSize + 1, 0);
    EXPECT_THROW(slip->sendPacket(0x11, fields, block), std::length_error);
}

// A payload handed down as fields and block goes on the wire as the same payload in one piece
// would: the checksum starts at its 17th byte wherever the two parts meet, and the escapes run
// across the seam.
TEST_F(SlipTest, FieldsAndBlockFrameAsOnePayload) {
    std::vector<std::uint8_t> payload(40);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xC0 : i % 3 == 1 ? 0xDB : i * 11);
    const auto whole = send(payload, 0x07);
    for (const std::size_t split : {0u, 4u, 15u, 16u, 17u, 39u, 40u}) {
        SCOPED_TRACE(split);
        const std::span<const std::uint8_t> all(payload);
        slip->sendPacket(0x07, all.first(split), all.subspan(split));
        const auto w = port->written();
        EXPECT_EQ(toHex({w.begin(), w.end()}), toHex(whole));
    }
}

// The fields ahead of a block: 32-bit words, little-endian, in order; at most eight of them.
TEST(Fields, AreLittleEndianWordsInOrderAndAtMostEight) {
    const TFields fields{0x40001000, 3, 0xFFFFFFFF};
    const auto bytes = fields.bytes();
    EXPECT_EQ(toHex({bytes.begin(), bytes.end()}), "00 10 00 40 03 00 00 00 FF FF FF FF");
    EXPECT_TRUE(TFields{}.bytes().empty());
    EXPECT_NO_THROW((TFields{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_THROW((TFields{1, 2, 3, 4, 5, 6, 7, 8, 9}), std::length_error);
}

struct ReceiveCase {
    const char* name;
    std::string input;
    bool chkDir;
    int result;
    std::string stored; // first bytes of the response record afterwards
};

class GetPacket : public SlipTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(GetPacket, StoresAndJudges) {
    const auto& c = GetParam();
    port->feed(hex(c.input));
    EXPECT_EQ(slip->getPacket(100, c.chkDir), c.result);
    auto expected = hex(c.stored);
    std::vector<std::uint8_t> got(slip->Response.raw.begin(),
                                  slip->Response.raw.begin() + expected.size());
    EXPECT_EQ(toHex(got), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GetPacket,
    ::testing::Values(
        ReceiveCase{"SkipsBootTextBeforeTheFrame",
                    "55 0D C0 01 08 04 00 00 00 00 00 00 00 00 00 C0", true, 12,
                    "01 08 04 00 00 00 00 00 00 00 00 00"},
        ReceiveCase{"EscapePairs", "C0 01 0A DB DC DB DD C0", true, 4, "01 0A C0 DB"},
        ReceiveCase{"BrokenEscape", "C0 01 DB 41 C0", true, TSlip::kBadEscape, "01"},
        ReceiveCase{"WrongDirection", "C0 00 08 04 00 C0", true, TSlip::kWrongDirection, "00 08"},
        ReceiveCase{"DirectionNotChecked", "C0 00 08 04 00 C0", false, 4, "00 08 04 00"},
        ReceiveCase{"Greeting", "C0 4F 48 41 49 C0", false, 4, "4F 48 41 49"},
        ReceiveCase{"SilenceBeforeFrame", "", true, TSlip::kTimeout, ""},
        ReceiveCase{"StopsInsideFrame", "C0 01 08 04", true, TSlip::kTimeout, "01 08 04"},
        ReceiveCase{"StopsAfterEscape", "C0 01 DB", true, TSlip::kTimeout, "01"},
        ReceiveCase{"EmptyFrameUnchecked", "C0 C0", false, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(SlipTest, EmptyFrameJudgesTheDirectionLeftByThePreviousFrame) {
    port->feed(hex("C0 01 08 C0"));
    ASSERT_EQ(slip->getPacket(100, true), 2);
    port->feed(hex("C0 C0"));
    EXPECT_EQ(slip->getPacket(100, true), 0);
    port->feed(hex("C0 4F 48 C0"));
    ASSERT_EQ(slip->getPacket(100, false), 2);
    port->feed(hex("C0 C0"));
    EXPECT_EQ(slip->getPacket(100, true), TSlip::kWrongDirection);
}

TEST_F(SlipTest, FrameLongerThanTheRecordIsRejectedWithoutOverrun) {
    std::vector<std::uint8_t> frame{0xC0, 0x01};
    frame.insert(frame.end(), TResponse().raw.size() + 10, 0x22);
    frame.push_back(0xC0);
    port->feed(frame);
    EXPECT_EQ(slip->getPacket(100, true), TSlip::kFrameTooLong);
    EXPECT_EQ(slip->Response.raw.back(), 0x22);
}

TEST_F(SlipTest, FrameThatExactlyFillsTheRecordIsAccepted) {
    std::vector<std::uint8_t> frame{0xC0, 0x01};
    frame.insert(frame.end(), TResponse().raw.size() - 1, 0x22);
    frame.push_back(0xC0);
    port->feed(frame);
    EXPECT_EQ(slip->getPacket(100, true), static_cast<int>(TResponse().raw.size()));
}

// A board that keeps talking (a boot loop, a firmware log) or keeps answering something else
// must not hold a packet read beyond its time-out and the allowance for one frame; nor may a
// frame that starts just before the time-out and then stops.
struct ChattyCase {
    const char* name;
    std::vector<std::uint8_t> stream; // repeated for about 20 s of wire time
    bool repeated = true;             // else sent once
    Nanos startsAt{0};
    friend void PrintTo(const ChattyCase& c, std::ostream* os) { *os << c.name; }
};

class ChattyBoard : public ::testing::TestWithParam<ChattyCase> {};

TEST_P(ChattyBoard, ReadEndsWithinItsDeadline) {
    test::EspBench bench;
    bench.openPort();
    std::vector<std::uint8_t> wire = GetParam().stream;
    while (GetParam().repeated && wire.size() < 20 * 11520)
        wire.insert(wire.end(), GetParam().stream.begin(), GetParam().stream.end());
    bench.device.sendAt(GetParam().startsAt, wire);

    const Nanos start = bench.clock.now();
    EXPECT_EQ(bench.slip.getPacket(250, true, static_cast<int>(EspCommand::SYNC)), TSlip::kTimeout);
    const Nanos elapsed = bench.clock.now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    // A byte's wait is whole milliseconds: the last one may end up to 1 ms past the deadline.
    EXPECT_LE(elapsed, std::chrono::milliseconds(250) + TSlip::kFrameAllowance +
                           std::chrono::milliseconds(1));
}

INSTANTIATE_TEST_SUITE_P(Streams, ChattyBoard,
                         ::testing::Values(ChattyCase{"BootLoopText",
                                                      {'r', 's', 't', ':', '0', 'x', 'c', ' ', 'b',
                                                       'o', 'o', 't', '\r', '\n'}},
                                           ChattyCase{"AnswersToAnotherCommand",
                                                      test::romOk(EspCommand::READ_REG)},
                                           ChattyCase{"FrameStartsLateThenGoesSilent",
                                                      {0xC0, 0x01, 0x08, 0x04},
                                                      false,
                                                      std::chrono::milliseconds(240)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SlipCommandMatch, AnswersToOtherCommandsAreSkippedAndLogged) {
    test::EspBench bench;
    bench.slip.setLog(&bench.debug);
    bench.openPort();
    // A late extra answer to the synchronisation, then the answer asked for.
    bench.device.sendAt(Nanos{0}, test::concat({test::romOk(EspCommand::SYNC, 0x20120707),
                                                test::romOk(EspCommand::READ_REG, 0x00F01D83)}));
    const int result = bench.slip.getPacket(300, true, static_cast<int>(EspCommand::READ_REG));
    EXPECT_EQ(result, 12);
    EXPECT_EQ(bench.slip.Response.Command(), 0x0A);
    EXPECT_EQ(bench.slip.Response.Value(), 0x00F01D83u);
    ASSERT_EQ(bench.logLines().size(), 1u);
    EXPECT_EQ(bench.logLines()[0], "Skipped an answer to 0x08 while waiting for 0x0A");
}

TEST(SlipCommandMatch, WithoutACommandEveryAnswerCounts) {
    test::EspBench bench;
    bench.slip.setLog(&bench.debug);
    bench.openPort();
    bench.device.sendAt(Nanos{0}, test::romOk(EspCommand::SYNC));
    EXPECT_EQ(bench.slip.getPacket(300, true), 12);
    EXPECT_EQ(bench.slip.Response.Command(), 0x08);
    EXPECT_TRUE(bench.logLines().empty());
}

// A driver hands a frame on long before its last byte has left: at 115,200 baud a RAM block of
// 6 KiB is 0.53 s on the wire, longer than its answer's 500 ms time-out. The answer's time-out
// counts from the last byte.
TEST(SlipTiming, TheTimeOutCountsFromTheLastByteOfTheRequest) {
    test::EspBench bench;
    bench.pair.host().setBufferedWrites(true);
    bench.openPort(115200);
    const std::vector<std::uint8_t> block(16 + 6144, 0x11);
    const Nanos sent = bench.clock.now();
    bench.slip.sendPacket(0x07, block);
    ASSERT_EQ(bench.clock.now(), sent) << "the write waited for the wire: the test proves nothing";
    const Nanos wire = static_cast<std::int64_t>(2 + 8 + block.size()) * MemoryPort::byteTime(115200);
    // The board answers 450 ms after the request has reached it.
    bench.device.sendAt(sent + wire + std::chrono::milliseconds(450),
                        test::romOk(EspCommand::MEM_DATA));
    EXPECT_EQ(bench.slip.getPacket(500, true, static_cast<int>(EspCommand::MEM_DATA)), 12);
}

// An answer that comes after its read gave up must not pass for the answer to the next request
// of the same command: it is drained before that request goes out.
TEST(SlipTiming, ALateAnswerIsDrainedBeforeTheNextRequest) {
    test::EspBench bench;
    bench.slip.setLog(&bench.debug);
    bench.openPort();
    const auto readReg = [&bench] {
        const std::vector<std::uint8_t> address = {0x00, 0x10, 0x00, 0x40};
        bench.slip.sendPacket(0x0A, address);
        return bench.slip.getPacket(100, true, static_cast<int>(EspCommand::READ_REG));
    };
    const Nanos start = bench.clock.now();
    bench.device.sendAt(start + std::chrono::milliseconds(180),
                        test::romOk(EspCommand::READ_REG, 0x11111111));
    ASSERT_EQ(readReg(), TSlip::kTimeout);
    // The answer to the second read follows it closely; the late one comes first.
    bench.device.sendAt(start + std::chrono::milliseconds(300),
                        test::romOk(EspCommand::READ_REG, 0x22222222));
    EXPECT_EQ(readReg(), 12);
    EXPECT_EQ(bench.slip.Response.Value(), 0x22222222u);
}

// A board that keeps answering something else fills the log with one line per frame; a few
// are enough to see what happened.
TEST(SlipCommandMatch, SkippedAnswersAreLoggedAFewTimesPerRead) {
    test::EspBench bench;
    bench.slip.setLog(&bench.debug);
    bench.openPort();
    std::vector<std::vector<std::uint8_t>> frames(200, test::romOk(EspCommand::SYNC));
    frames.push_back(test::romOk(EspCommand::READ_REG, 0x00F01D83));
    std::vector<std::uint8_t> wire;
    for (const auto& f : frames)
        wire.insert(wire.end(), f.begin(), f.end());
    bench.device.sendAt(Nanos{0}, wire);
    EXPECT_EQ(bench.slip.getPacket(300, true, static_cast<int>(EspCommand::READ_REG)), 12);
    const auto lines = bench.logLines();
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "Skipped 196 more answers to other requests");
}

} // namespace
