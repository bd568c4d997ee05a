// The native port on a real pseudo-terminal: the test plays the device on the master side.

#include "PtyPair.h"
#include "platform/Error.h"
#include "ports/QtSerialPort.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <numeric>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace brivan {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::toHex;

template <typename F> PortError portErrorOf(F&& f) {
    try {
        f();
    } catch (const PortError& e) {
        return e;
    }
    ADD_FAILURE() << "no PortError";
    return PortError(PortOp::Open, 0);
}

class QtSerialPortTest : public testing::Test {
protected:
    void SetUp() override {
        port.setName(pty.slavePath());
        port.setBaudRate(115200);
        port.open();
    }

    test::PtyPair pty;
    QtSerialPort port;
};

TEST_F(QtSerialPortTest, OpensRawEightNOneWithoutFlowControl) {
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slaveFd(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(test::terminalSpeed(pty.slaveFd()), 115200u);
}

// A terminal left cooked would turn CR into LF, eat XON/XOFF and ^C, echo, and wait for a line.
TEST_F(QtSerialPortTest, EveryByteValueTravelsBothWays) {
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);

    port.write(all, 1s);
    EXPECT_EQ(toHex(pty.read(all.size(), 10s)), toHex(all));

    pty.write(all);
    EXPECT_EQ(toHex(test::readFromPort(port, all.size(), 10s)), toHex(all));
    EXPECT_TRUE(pty.read(1, 50ms).empty()) << "the port echoed";
}

TEST_F(QtSerialPortTest, BaudRateChangesOnTheOpenPort) {
    for (const std::uint32_t baud : {921600u, 2000000u, 74880u, 115200u}) {
        port.setBaudRate(baud);
        EXPECT_EQ(test::terminalSpeed(pty.slaveFd()), baud);
        EXPECT_EQ(port.baudRate(), baud);
        ASSERT_TRUE(port.isOpen());
    }
    for (const std::uint32_t bad : {0u, 0x80000000u}) {
        const PortError e = portErrorOf([&] { port.setBaudRate(bad); });
        EXPECT_EQ(e.op(), PortOp::SetCommState) << bad;
        EXPECT_EQ(port.baudRate(), 115200u) << "a refused rate must not be taken as set";
    }
    port.write(hex("55 AA"), 1s);
    EXPECT_EQ(toHex(pty.read(2, 10s)), "55 AA");
}

TEST_F(QtSerialPortTest, WaitingByteComesAtOnceAndSilenceTimesOut) {
    pty.write({0x5A});
    ASSERT_TRUE(pty.waitForQueued(1, 10s));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readByte(60s), 0x5A);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited for more than one byte";

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readByte(200ms), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms) << "gave up before the time-out";
    EXPECT_EQ(port.readByte(0ms), -1);
}

// Input sits in two places: the driver's queue and what the port has already taken from it.
TEST_F(QtSerialPortTest, PurgeDropsAllPendingInput) {
    pty.write(hex("41 42"));
    ASSERT_TRUE(pty.waitForQueued(2, 10s));
    ASSERT_EQ(port.readByte(10s), 0x41);
    pty.write(hex("43 44"));
    ASSERT_TRUE(pty.waitForQueued(2, 10s));
    port.purge();
    EXPECT_EQ(port.readByte(100ms), -1);
    pty.write(hex("45"));
    EXPECT_EQ(port.readByte(10s), 0x45);
}

TEST_F(QtSerialPortTest, DeviceIsExclusiveUntilClosed) {
    QtSerialPort second;
    second.setName(pty.slavePath());
    const PortError e = portErrorOf([&] { second.open(); });
    EXPECT_EQ(e.op(), PortOp::OpenInUse);
    EXPECT_NE(e.systemError(), 0);
    EXPECT_EQ(std::string(e.what()).rfind("Unable to open com port: in use", 0), 0u) << e.what();
    EXPECT_FALSE(second.isOpen());
    EXPECT_TRUE(port.isOpen());

    port.close();
    EXPECT_NO_THROW(second.open());
    EXPECT_TRUE(second.isOpen());
}

TEST(QtSerialPortOpen, MissingDeviceGivesTheOpenErrorWithTheSystemNumber) {
    QtSerialPort port;
    port.setName("/dev/brivan-no-such-port");
    const PortError e = portErrorOf([&] { port.open(); });
    EXPECT_EQ(std::string(e.what()),
              "Unable to open com port (Error: " + std::to_string(ENOENT) + ")");
    EXPECT_FALSE(port.isOpen());
}

// A pseudo-terminal has no modem lines: it opens (SetUp), but every explicit change fails with the
// number the system gives for that request.
TEST_F(QtSerialPortTest, ModemLineChangeOnAPseudoTerminalFails) {
    int bit = TIOCM_DTR;
    errno = 0;
    ASSERT_NE(::ioctl(pty.slaveFd(), TIOCMBIS, &bit), 0) << "this pseudo-terminal has modem lines";
    const int systemError = errno;
    const std::string text =
        "EscapeCommFunction function failed (Error: " + std::to_string(systemError) + ")";
    const std::function<void()> changes[] = {
        [&] { port.setDtr(true); }, [&] { port.setDtr(false); }, [&] { port.setRts(true); },
        [&] { port.setRts(false); }};
    for (const auto& change : changes) {
        const PortError e = portErrorOf(change);
        EXPECT_EQ(e.op(), PortOp::EscapeCommFunction);
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_TRUE(e.noModemLines());
    }
    EXPECT_TRUE(port.isOpen());
    // Any other failure of a line change is a failure, not a port without lines.
    port.close();
    EXPECT_FALSE(portErrorOf([&] { port.setDtr(true); }).noModemLines());
}

// Held elsewhere is not a permission problem: the message says the port is in use.
TEST_F(QtSerialPortTest, APortHeldElsewhereIsReportedInUse) {
    const std::string inUse =
        "Unable to open com port: in use by another program (Error: " + std::to_string(EBUSY) + ")";
    QtSerialPort second;
    second.setName(pty.slavePath());
    EXPECT_EQ(std::string(portErrorOf([&] { second.open(); }).what()), inUse);

    // Another program's lock on the device itself.
    port.close();
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(std::string(portErrorOf([&] { second.open(); }).what()), inUse);
    EXPECT_FALSE(second.isOpen());
    ::close(other);
    EXPECT_NO_THROW(second.open());
}

// An adapter pulled out must not look like a quiet device.
TEST_F(QtSerialPortTest, HangUpRaisesReadAndWriteErrors) {
    pty.closeMaster();
    const PortError read = portErrorOf([&] { port.readByte(10s); });
    EXPECT_EQ(read.op(), PortOp::Read);
    EXPECT_EQ(std::string(read.what()),
              "ReadFile function failed (Error: " + std::to_string(EIO) + ")");
    const PortError write = portErrorOf([&] { port.write(hex("01 02"), 1s); });
    EXPECT_EQ(write.op(), PortOp::Write);
    EXPECT_EQ(std::string(write.what()),
              "WriteFile function failed (Error: " + std::to_string(EIO) + ")");
}

// A device that stops taking data (output suspended, as by flow control) makes the write fail
// at its deadline, as the seam promises, and what was left is not sent later.
TEST_F(QtSerialPortTest, WriteThatTheDeviceDoesNotTakeInTimeThrows) {
    ASSERT_EQ(::tcflow(pty.slaveFd(), TCOOFF), 0);
    const auto start = std::chrono::steady_clock::now();
    const PortError write = portErrorOf([&] { port.write(hex("01"), 300ms); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(write.op(), PortOp::Write);
    EXPECT_EQ(std::string(write.what()),
              "WriteFile function failed (Error: " + std::to_string(ETIMEDOUT) + ")");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1300ms) << "the write outlived the time-out it was given";
    ASSERT_EQ(::tcflow(pty.slaveFd(), TCOON), 0);
    port.write(hex("02"), 1s);
    EXPECT_EQ(pty.read(2, 500ms), hex("02"));
}

TEST_F(QtSerialPortTest, ClosedPortRefusesIoAndPurgeAndCloseAreHarmless) {
    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_NO_THROW(port.close());
    EXPECT_NO_THROW(port.purge());
    const struct {
        std::function<void()> call;
        PortOp op;
    } cases[] = {
        {[&] { port.setDtr(true); }, PortOp::EscapeCommFunction},
        {[&] { port.write(hex("01"), 1s); }, PortOp::Write},
        {[&] { port.readByte(0ms); }, PortOp::Read},
    };
    for (const auto& c : cases)
        EXPECT_EQ(portErrorOf(c.call).op(), c.op);
    // The name and rate stay for the next open.
    port.setBaudRate(921600);
    port.open();
    EXPECT_EQ(test::terminalSpeed(pty.slaveFd()), 921600u);
}

// A device that stops reading (a frozen board behind the terminal) fills the buffers on the
// way; from then on a write may take its wire time and a margin, not 100 ms per byte (a 16 KiB
// frame would hold the run for half an hour).
TEST_F(QtSerialPortTest, WriteToADeviceThatStoppedReadingEndsAfterItsWireTime) {
    port.setBaudRate(921600);
    const std::vector<std::uint8_t> frame(16400, 0x55);
    const auto timeout = 178ms + 1s; // 178 ms on the wire and the link's margin
    const auto bound = timeout + 1s;
    bool blocked = false;
    for (int i = 0; i < 40 && !blocked; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            port.write(frame, timeout);
        } catch (const PortError& e) {
            EXPECT_EQ(e.op(), PortOp::Write);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, bound) << "write " << i;
        blocked = took > 500ms;
    }
    EXPECT_TRUE(blocked) << "the buffers never filled: the test proves nothing";
}

} // namespace
} // namespace brivan
