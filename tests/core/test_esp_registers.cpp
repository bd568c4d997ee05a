// Register access, MAC address, baud rate change and the connection object's lifetime.

#include "platform/Error.h"
#include "tests/support/ExpectError.h"
#include "tests/support/Bytes.h"
#include "tests/support/Printing.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

using brivan::test::PrintTo;

// Register commands run on a port that is already open, so the constructor opens it here, whereas
// the connection tests leave that to ConnectESP. The order of the members matters: esp is built on
// bench's link and stub, so bench must be declared first, which also keeps it alive until esp has
// been destroyed and has written its last log line.
class RegisterTest : public ::testing::Test {
protected:
    RegisterTest() { bench.openPort(); }
    EspBench bench;
    TEsp esp{bench.link, bench.stub};
};

TEST_F(RegisterTest, ReadRegSendsTheAddressAndReturnsTheValue) {
    bench.device.expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0x00F01D83));
    std::uint32_t value = 0;
    esp.ReadReg(0x40001000, value);
    EXPECT_EQ(value, 0x00F01D83u);
    ASSERT_EQ(bench.device.frames().size(), 1u);
    // Between the C0 delimiters: direction 00, command 0A, length 0004, four zero bytes of
    // checksum, then the address 0x40001000 with its low byte first as 00 10 00 40.
    EXPECT_EQ(toHex(bench.device.frames()[0].wire), "C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0");
}

// The value 0xC0DB is chosen because it contains both bytes that SLIP reserves. Sent low byte
// first, DB becomes DB DD and C0 becomes DB DC. The length field stays at 0x10, as it counts the
// sixteen payload bytes before escaping: address, value, a mask of all ones and a zero delay.
TEST_F(RegisterTest, WriteRegSendsValueMaskAndDelayEscaped) {
    bench.device.expect(EspCommand::WRITE_REG, romOk(EspCommand::WRITE_REG));
    esp.WriteReg(0x3FF5A000, 0xC0DB);
    ASSERT_EQ(bench.device.frames().size(), 1u);
    EXPECT_EQ(
        toHex(bench.device.frames()[0].wire),
        "C0 00 09 10 00 00 00 00 00 00 A0 F5 3F DB DD DB DC 00 00 FF FF FF FF 00 00 00 00 C0");
}

// An answer each register command must take as a failure.
struct BadAnswer {
    const char* name;
    std::vector<std::uint8_t> bytes; // what the device sends (empty: nothing)
    ErrorCause cause;
    // Set this only for an answer that must match its request to be judged by its status. Index 2
    // follows the C0 delimiter and the direction byte, so the bytes must be a whole frame.
    bool answersTheRequest = false; // the command byte at bytes[2] becomes the request's
};

class BadAnswerTest : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(BadAnswerTest, FailsEveryRegisterCommand) {
    const BadAnswer& c = GetParam();
    struct Command {
        EspCommand code;
        std::function<void(TEsp&)> run;
        const char* error; // empty: the command fails silently
    };
    // ChangeBaud is the odd one out: it throws nothing on a bad answer, so its empty error text
    // selects the check on the host's baud rate instead.
    const std::vector<Command> commands = {
        {EspCommand::READ_REG,
         [](TEsp& e) {
             std::uint32_t v = 0;
             e.ReadReg(0x40001000, v);
         },
         "Read Reg: 0x40001000"},
        {EspCommand::WRITE_REG, [](TEsp& e) { e.WriteReg(0x3FF5A000, 1); },
         "Write Reg: 0x3FF5A000"},
        {EspCommand::CHANGE_BAUDRATE, [](TEsp& e) { e.ChangeBaud(921600, 115200); }, ""},
    };
    for (const Command& cmd : commands) {
        SCOPED_TRACE(static_cast<int>(cmd.code));
        EspBench bench;
        bench.openPort();
        TEsp esp(bench.link, bench.stub);
        // A good answer first, so that a stale status byte 0 sits in the record.
        auto bytes = c.bytes;
        if (c.answersTheRequest) bytes.at(2) = static_cast<std::uint8_t>(cmd.code);
        // The script is consumed in order, so each command runs twice: the first run gets the good
        // answer, the second the bad one.
        bench.device.expect(cmd.code, romOk(cmd.code)).expect(cmd.code, bytes);
        if (*cmd.error == '\0') {
            cmd.run(esp);
            EXPECT_EQ(bench.pair.host().baudRate(), 921600u);
            // The accepted first run left the host at 921600. Going back to the old rate gives the
            // second run the same start, and a stale success status would then show up as 921600
            // instead of 115200.
            bench.pair.host().setBaudRate(115200);
            cmd.run(esp);
            EXPECT_EQ(bench.pair.host().baudRate(), 115200u);
            continue;
        }
        // This run must succeed. It stays outside the try block so that an error here fails the
        // test instead of passing for the expected one.
        cmd.run(esp);
        try {
            cmd.run(esp);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // The system's text, then a line that says what happened.
            const std::string text = e.what();
            // Without a line break find gives npos and substr returns the whole text, so the next
            // check still compares something useful and the one after it reports the missing
            // second line.
            const auto lineEnd = text.find('\n');
            EXPECT_EQ(text.substr(0, lineEnd), cmd.error);
            EXPECT_NE(lineEnd, std::string::npos) << text;
            EXPECT_EQ(e.cause(), c.cause);
        }
    }
}

// Only a well-formed answer with a non-zero status counts as Refused. The others, such as an
// escape byte DB followed by 41 instead of DC or DD, must end as NoAnswer, just like silence.
INSTANTIATE_TEST_SUITE_P(
    Registers, BadAnswerTest,
    ::testing::Values(
        BadAnswer{"FailureStatus", responseFrame(0x0A, 0x1234, {1, 0x05, 0, 0}),
                  ErrorCause::Refused, true},
        BadAnswer{"Silence", {}, ErrorCause::NoAnswer},
        BadAnswer{"WrongDirection", slipFrame(hex("00 0A 04 00 00 00 00 00 00 00 00 00")),
                  ErrorCause::NoAnswer},
        BadAnswer{"BrokenEscape", hex("C0 01 0A 04 00 DB 41 00 00 00 00 00 00 C0"),
                  ErrorCause::NoAnswer},
        // Too short to carry a status: the previous answer's status must not count.
        BadAnswer{"NoStatusByte", slipFrame(hex("01 0A 00 00 34 12 00 00")), ErrorCause::NoAnswer},
        BadAnswer{"EmptyFrame", hex("C0 C0"), ErrorCause::NoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

struct MacCase {
    std::uint32_t w1;
    std::uint32_t w2;
    const char* mac;
};

class MacTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacTest, ReadsTheEfuseWordsHighFirst) {
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    // The high word is queued first because ReadMac asks for offset 8 before offset 4. The payload
    // checks below pin that order.
    bench.device.expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, GetParam().w2))
        .expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, GetParam().w1));

    EXPECT_EQ(esp.ReadMac(), GetParam().mac);
    ASSERT_EQ(bench.device.frames().size(), 2u);
    EXPECT_EQ(toHex(bench.device.frames()[0].payload()), "08 A0 F5 3F");
    EXPECT_EQ(toHex(bench.device.frames()[1].payload()), "04 A0 F5 3F");
}

// In the second row 0x00B230AE supplies only 30:AE and B2 is dropped. The first row has zeros
// there and could not reveal a missing mask.
INSTANTIATE_TEST_SUITE_P(Registers, MacTest,
                         ::testing::Values(MacCase{0xC4123456, 0x0000240A, "24:0A:C4:12:34:56"},
                                           // w2 bits 16..23 hold a CRC, not part of the MAC
                                           MacCase{0xA453DCB1, 0x00B230AE, "30:AE:A4:53:DC:B1"}));

TEST_F(RegisterTest, ReadMacReadsWhereTheDescriptorSays) {
    // A copy of the ESP32 descriptor with another base and other offsets: the high word is now
    // read at 0x60008804 and the low word at 0x60008800, so an address fixed in the code would
    // fail here.
    ChipDescriptor other = chipDescriptor(ChipType::Esp32);
    other.EFUSE_RD_REG_BASE = 0x60008800;
    other.macHighWordOffset = 4;
    other.macLowWordOffset = 0;
    TeMain plain(bench.link, other);
    bench.device.expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0x0000ABCD))
        .expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0x01020304));
    EXPECT_EQ(plain.ReadMac(), "AB:CD:01:02:03:04");
    ASSERT_EQ(bench.device.frames().size(), 2u);
    EXPECT_EQ(toHex(bench.device.frames()[0].payload()), "04 88 00 60");
    EXPECT_EQ(toHex(bench.device.frames()[1].payload()), "00 88 00 60");
}

// The first read succeeds and the second fails, so the message must name 0x3FF5A004, the low
// word's address, and no partial MAC is returned.
TEST_F(RegisterTest, ReadMacPassesOnTheFailedRead) {
    bench.device.expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0x1234))
        .expect(EspCommand::READ_REG, romFailed(EspCommand::READ_REG));
    try {
        esp.ReadMac();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "Read Reg: 0x3FF5A004\nThe device refused the request: status 1, error 0x05.");
    }
}

TEST_F(RegisterTest, ChangeBaudSwitchesBothEndsWhenAccepted) {
    // The callback moves the device's end of the wire to the new rate; the host's end is left to
    // ChangeBaud.
    bench.device.expect(EspCommand::CHANGE_BAUDRATE, romOk(EspCommand::CHANGE_BAUDRATE), 0ns,
                        [this] { bench.pair.device().setBaudRate(921600); });
    bench.device.expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0x00F01D83));

    esp.ChangeBaud(921600, 115200);

    // New rate, then old rate, each low byte first: 921600 is 0x000E1000 and 115200 is 0x0001C200.
    EXPECT_EQ(toHex(bench.device.frames()[0].payload()), "00 10 0E 00 00 C2 01 00");
    EXPECT_EQ(bench.pair.host().baudRate(), 921600u);
    std::uint32_t value = 0;
    // A register read after the change shows that both ends still understand each other, and its
    // frame must have gone out at 921600.
    esp.ReadReg(0x40001000, value);
    EXPECT_EQ(value, 0x00F01D83u);
    EXPECT_EQ(bench.device.frames()[1].baud, 921600u);
}

// The ROM answers one SYNC several times; the leftovers must not pass for the next answer.
TEST(RegisterAfterSync, ExtraSyncAnswersAreDropped) {
    EspBench bench;
    TEsp esp(bench.link, bench.stub);
    // All eight answers go out as one reply to a single SYNC. ConnectESP needs just the first,
    // which leaves seven ahead of the register answer.
    std::vector<std::uint8_t> eight;
    for (int i = 0; i < 8; ++i) {
        const auto frame = romOk(EspCommand::SYNC);
        eight.insert(eight.end(), frame.begin(), frame.end());
    }
    bench.device.expect(EspCommand::SYNC, eight)
        .expect(EspCommand::READ_REG, romOk(EspCommand::READ_REG, 0x00F01D83));

    ASSERT_TRUE(esp.ConnectESP(115200, true));
    bench.clock.sleep(100ms); // as the update run does before the first command
    std::uint32_t value = 0;
    esp.ReadReg(0x40001000, value);
    EXPECT_EQ(value, 0x00F01D83u);
}

struct TimeoutCase {
    const char* name;
    EspCommand code;
    std::chrono::milliseconds timeout;
};

class RegisterTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(RegisterTimeoutTest, AnswerCountsOnlyWithinTheTimeout) {
    const TimeoutCase& c = GetParam();
    // One millisecond on either side pins the limit: for ReadReg an answer after 299 ms counts and
    // one after 301 ms does not. Each delay gets its own bench, so a late answer cannot leak into
    // the next round.
    for (const auto delay : {c.timeout - 1ms, c.timeout + 1ms}) {
        SCOPED_TRACE(delay.count());
        EspBench bench;
        bench.openPort();
        TEsp esp(bench.link, bench.stub);
        bench.device.expect(c.code, romOk(c.code), delay);
        const bool inTime = delay < c.timeout;
        // A late answer makes ChangeBaud keep the old rate without throwing, so the host's rate is
        // the only sign of the outcome.
        if (c.code == EspCommand::CHANGE_BAUDRATE) {
            esp.ChangeBaud(230400, 115200);
            EXPECT_EQ(bench.pair.host().baudRate(), inTime ? 230400u : 115200u);
        } else if (inTime) {
            std::uint32_t v = 0;
            EXPECT_NO_THROW(c.code == EspCommand::READ_REG ? esp.ReadReg(1, v)
                                                           : esp.WriteReg(1, 1));
        } else {
            std::uint32_t v = 0;
            EXPECT_THROW(c.code == EspCommand::READ_REG ? esp.ReadReg(1, v) : esp.WriteReg(1, 1),
                         Error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Registers, RegisterTimeoutTest,
                         ::testing::Values(TimeoutCase{"ReadReg", EspCommand::READ_REG, 300ms},
                                           TimeoutCase{"WriteReg", EspCommand::WRITE_REG, 300ms},
                                           TimeoutCase{"ChangeBaud", EspCommand::CHANGE_BAUDRATE,
                                                       200ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EspLifetime, CreatingLoadsTheEsp32StubAndDestroyingIsLogged) {
    EspBench bench;
    {
        // The inner scope ends esp's life before the log is read, so that the destructor's line is
        // already there.
        TEsp esp(bench.link, bench.stub);
        EXPECT_EQ(bench.stub.source, "STUB_ESP32");
        EXPECT_EQ(bench.stub.textStart, 0x400BDC00u);
        EXPECT_GE(bench.stub.entryAddr, bench.stub.textStart);
        // The entry point must lie inside the loaded text, so its offset from textStart has to be
        // smaller than the text's size.
        EXPECT_LT(bench.stub.entryAddr - bench.stub.textStart, bench.stub.TextBytes.size());
        EXPECT_EQ(esp.Sequence, 0);
    }
    // An assertion rather than an expectation, because front and back on an empty list are
    // undefined.
    ASSERT_FALSE(bench.log.lines().empty());
    EXPECT_EQ(bench.log.lines().front(), "--- STUB_ESP32 ---");
    EXPECT_EQ(bench.log.lines().back(), "ESP32 DESTROY");
}

} // namespace
