// Reset into the boot loader, synchronisation and hard reset, against a scripted device in
// virtual time.

#include "platform/Error.h"
#include "tests/support/Bytes.h"
#include "tests/support/Printing.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

using brivan::test::PrintTo;

std::string syncFrameHex() {
    std::string s = "C0 00 08 24 00 78 01 3A 00 07 07 12 20";
    for (int i = 0; i < 32; ++i)
        s += " 55";
    return s + " C0";
}

// Line changes since the port opened, as "+ms DTR RTS" with 1 for asserted.
std::vector<std::string> linesSinceOpen(const MemoryPort& deviceEnd, std::size_t from = 0) {
    const auto& history = deviceEnd.peerLineHistory();
    std::vector<std::string> out;
    const Nanos t0 = history.at(from).at;
    for (std::size_t i = from + 1; i < history.size(); ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(history[i].at - t0);
        out.push_back("+" + std::to_string(ms.count()) + " " + (history[i].dtr ? "1" : "0") + " " +
                      (history[i].rts ? "1" : "0"));
    }
    return out;
}

class ConnectTest : public ::testing::Test {
protected:
    EspBench bench;
    TEsp esp{bench.link, bench.stub};
};

TEST_F(ConnectTest, FirstAnswerEndsTheAttemptsAndIsLogged) {
    bench.openPort(9600); // left open by an earlier run
    bench.device.expect(EspCommand::SYNC, romOk(EspCommand::SYNC));
    bench.log.clear();

    EXPECT_TRUE(esp.ConnectESP(115200, true));

    ASSERT_EQ(bench.device.frames().size(), 1u);
    EXPECT_EQ(toHex(bench.device.frames()[0].wire), syncFrameHex());
    EXPECT_EQ(bench.device.frames()[0].wire.size(), 46u);
    EXPECT_EQ(bench.pair.host().name(), "COM7");
    EXPECT_TRUE(bench.pair.host().isOpen());
    EXPECT_EQ(bench.pair.host().baudRate(), 115200u);
    EXPECT_EQ(bench.ui.statusText(), "Verbinde #");
    EXPECT_EQ(bench.ui.messagePumps, 1);
    EXPECT_EQ(bench.log.lines(),
              std::vector<std::string>{
                  "0000:  01 08 04 00 00 00 00 00 00 00 00 00 .. .. .. ..  ............"});
}

TEST_F(ConnectTest, SilentDeviceCostsTwoResetCyclesOfTenAttempts) {
    const Nanos start = bench.clock.now();

    EXPECT_FALSE(esp.ConnectESP(115200, true));

    const auto& frames = bench.device.frames();
    ASSERT_EQ(frames.size(), 20u);
    for (const auto& f : frames)
        EXPECT_EQ(toHex(f.wire), syncFrameHex());
    // Per cycle a 50 ms pause and 600 ms of reset; per attempt the frame on the wire and 250 ms.
    const Nanos frameTime = 46 * MemoryPort::byteTime(115200);
    EXPECT_EQ(bench.clock.now() - start, 2 * (50ms + 600ms) + 20 * (frameTime + 250ms));

    const std::string tenMarks = "Verbinde ##########";
    ASSERT_EQ(bench.ui.statuses.size(), 22u);
    EXPECT_EQ(bench.ui.statuses[0], "Verbinde ");
    EXPECT_EQ(bench.ui.statuses[10], tenMarks);
    EXPECT_EQ(bench.ui.statuses[11], "Verbinde ");
    EXPECT_EQ(bench.ui.statuses[21], tenMarks);
    EXPECT_EQ(bench.ui.messagePumps, 20);
    EXPECT_TRUE(bench.pair.host().isOpen());
    EXPECT_EQ(bench.pair.host().baudRate(), 115200u);
    // Two reset sequences, each of five line changes.
    EXPECT_EQ(linesSinceOpen(bench.device.end()).size(), 10u);
}

// What the device does on each attempt, and what ConnectESP must make of it.
struct SyncCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> answers; // per attempt; empty: silence
    bool connected;
    std::size_t attempts;
};

class SyncAnswerTest : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncAnswerTest, DecidesOnTheAnswer) {
    const SyncCase& c = GetParam();
    EspBench bench;
    TEsp esp(bench.link, bench.stub);
    for (const auto& answer : c.answers)
        bench.device.expect(EspCommand::SYNC, answer);

    EXPECT_EQ(esp.ConnectESP(115200, true), c.connected);
    EXPECT_EQ(bench.device.frames().size(), c.attempts);
}

std::vector<std::vector<std::uint8_t>> silentThen(int n, const std::vector<std::uint8_t>& answer) {
    std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(n));
    out.push_back(answer);
    return out;
}

const std::vector<std::uint8_t> kOtherCommand = romOk(EspCommand::READ_REG);
const std::vector<std::uint8_t> kWrongDirection =
    slipFrame(hex("00 08 04 00 00 00 00 00 00 00 00 00"));

INSTANTIATE_TEST_SUITE_P(
    Connect, SyncAnswerTest,
    ::testing::Values(
        SyncCase{"AnswerOnThirdAttempt", silentThen(2, romOk(EspCommand::SYNC)), true, 3},
        SyncCase{"AnswerInSecondCycle", silentThen(12, romOk(EspCommand::SYNC)), true, 13},
        // The ROM answers one SYNC several times; the first answer is enough.
        SyncCase{
            "SeveralAnswers",
            {concat({romOk(EspCommand::SYNC), romOk(EspCommand::SYNC), romOk(EspCommand::SYNC)})},
            true,
            1},
        SyncCase{"BootTextBeforeTheAnswer",
                 {concat({std::vector<std::uint8_t>({'e', 't', 's', ' ', 'J', 'u', 'l', ' ', '2',
                                                     '9', '\r', '\n'}),
                          romOk(EspCommand::SYNC)})},
                 true,
                 1},
        SyncCase{
            "WrongDirectionCountsAsSilence", {kWrongDirection, romOk(EspCommand::SYNC)}, true, 2},
        // An answer to another command is no answer: the attempts go on.
        SyncCase{"OtherCommandCountsAsSilence", {kOtherCommand, kOtherCommand}, false, 20},
        SyncCase{"OtherCommandThenSync", {kOtherCommand, romOk(EspCommand::SYNC)}, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    bool mode;
    std::vector<std::string> lines; // "+ms DTR RTS" after the port opened
};

class ResetSequenceTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetSequenceTest, DrivesTheLinesInOrderAndOnTime) {
    EspBench bench;
    TEsp esp(bench.link, bench.stub);
    bench.device.expect(EspCommand::SYNC, romOk(EspCommand::SYNC));

    ASSERT_TRUE(esp.ConnectESP(115200, GetParam().mode));
    EXPECT_EQ(linesSinceOpen(bench.device.end()), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ResetSequenceTest,
    ::testing::Values(
        // EN held low 100 ms, IO0 held low 500 ms while EN rises.
        ResetCase{true, {"+50 0 0", "+50 0 1", "+150 1 1", "+150 1 0", "+650 0 0"}},
        ResetCase{false,
                  {"+50 0 0", "+150 1 0", "+150 1 0", "+250 1 1", "+250 0 1", "+250 0 1",
                   "+350 0 1", "+350 0 0"}}),
    [](const auto& info) { return std::string(info.param.mode ? "Slow" : "Fast"); });

TEST_F(ConnectTest, HardResetPulsesOnlyRts) {
    bench.openPort();
    bench.pair.host().setDtr(true);
    const std::size_t before = bench.pair.device().peerLineHistory().size() - 1;
    const Nanos start = bench.clock.now();

    esp.HardReset();

    EXPECT_EQ(linesSinceOpen(bench.device.end(), before),
              (std::vector<std::string>{"+0 1 1", "+200 1 0"}));
    EXPECT_EQ(bench.clock.now() - start, 400ms);
}

TEST_F(ConnectTest, PortThatCannotOpenRaisesItsError) {
    bench.pair.device().breakLink(2);
    try {
        esp.ConnectESP(115200, true);
        FAIL() << "no error";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "Unable to open com port (Error: 2)");
    }
    EXPECT_TRUE(bench.device.frames().empty());
}

// A pseudo-terminal or a bare adapter carries data only: every line change fails.
class LinelessPort final : public BorrowedPort {
public:
    LinelessPort(SerialPort& port, PortError error) : BorrowedPort(port), m_error(error) {}
    void setDtr(bool) override { throw m_error; }
    void setRts(bool) override { throw m_error; }

private:
    PortError m_error;
};

// The bench's wire behind a port of another kind.
struct WrappedBench {
    explicit WrappedBench(const std::function<std::unique_ptr<SerialPort>(SerialPort&)>& wrap)
        : comIo(wrap(bench.pair.host()), bench.clock) {}
    EspBench bench;
    TComIo comIo;
    TSlip slip{comIo};
    EspLink link{comIo, slip, bench.debug, bench.ui};
};

// When the system says the port has no modem lines, the board must already be in its loader:
// connect without the reset pulses, say so once, and leave the end of the run alone too.
TEST(ConnectWithoutModemLines, SynchronisesWithoutResetAndSaysSoOnce) {
    WrappedBench b([](SerialPort& p) {
        return std::make_unique<LinelessPort>(p,
                                              PortError(PortOp::EscapeCommFunction, ENOTTY, true));
    });
    TEsp esp(b.link, b.bench.stub);
    b.bench.device.expect(EspCommand::SYNC, {});
    b.bench.device.expect(EspCommand::SYNC, romOk(EspCommand::SYNC));
    b.bench.log.clear();
    const Nanos start = b.bench.clock.now();

    EXPECT_TRUE(esp.ConnectESP(115200, true));
    EXPECT_NO_THROW(esp.HardReset());

    EXPECT_EQ(b.bench.device.frames().size(), 2u);
    // No 650 ms of reset waits: the pause before the cycle, two attempts, the frames.
    EXPECT_LT(b.bench.clock.now() - start, 50ms + 2 * 260ms);
    const auto lines = b.bench.log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Port without modem lines: no reset, the board must be in its loader");
    EXPECT_EQ(lines[1].rfind("0000:  01 08", 0), 0u) << lines[1];
}

TEST(ConnectWithoutModemLines, AnyOtherLineFailureStopsTheConnection) {
    WrappedBench b([](SerialPort& p) {
        return std::make_unique<LinelessPort>(p, PortError(PortOp::EscapeCommFunction, EIO));
    });
    TEsp esp(b.link, b.bench.stub);
    try {
        esp.ConnectESP(115200, true);
        FAIL() << "no error";
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "EscapeCommFunction function failed (Error: 5)");
    }
    EXPECT_TRUE(b.bench.device.frames().empty());
}

class NetworkPort final : public BorrowedPort {
public:
    using BorrowedPort::BorrowedPort;
    bool isNetwork() const override { return true; }
};

// Every answer comes 150 ms after its request, as over a slow network: longer than the 100 ms
// time-outs of some commands. On a network port the round trip measured at the SYNC is added to
// every later time-out; a serial port keeps its time-outs exactly.
TEST(ConnectOverANetwork, LaterTimeOutsGrowByTheMeasuredRoundTrip) {
    for (const bool network : {true, false}) {
        SCOPED_TRACE(network ? "network" : "serial");
        WrappedBench b([network](SerialPort& p) -> std::unique_ptr<SerialPort> {
            if (network) return std::make_unique<NetworkPort>(p);
            return std::make_unique<BorrowedPort>(p);
        });
        TEsp esp(b.link, b.bench.stub);
        b.bench.device.expect(EspCommand::SYNC, romOk(EspCommand::SYNC), 150ms);
        b.bench.device.expect(EspCommand::FLASH_DEFL_END, romOk(EspCommand::FLASH_DEFL_END), 150ms);
        ASSERT_TRUE(esp.ConnectESP(115200, true));
        if (network) {
            EXPECT_NO_THROW(esp.FlashDeflEnd(100));
            EXPECT_EQ(b.slip.latencyAllowance(), 152ms);
            EXPECT_EQ(b.bench.log.lines().back(),
                      "Network round trip 152 ms: every time-out grows by it");
        } else {
            EXPECT_THROW(esp.FlashDeflEnd(100), Error);
            EXPECT_EQ(b.slip.latencyAllowance(), 0ms);
        }
    }
}

} // namespace
