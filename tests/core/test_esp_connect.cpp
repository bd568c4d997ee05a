// Reset into the boot loader, synchronisation and hard reset, against a scripted device in
// virtual time.

#include "link/Error.h"
#include "tests/support/Bytes.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

// Test names in failure messages instead of the case's bytes.
template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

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
        // Another command ends the cycle at once; in the second cycle that means failure.
        SyncCase{"OtherCommandEndsEachCycle", {kOtherCommand, kOtherCommand}, false, 2},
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

} // namespace
