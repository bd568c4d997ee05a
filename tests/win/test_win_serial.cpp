// The Win32 port backend against a real COM port: under Wine, a pseudo-terminal of brivan-sim
// mapped as a COM port by scripts/windows, which names it in BRIVAN_TEST_COM.

#include "platform/Error.h"
#include "ports/WinSerialPort.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace brivan {
namespace {

using namespace std::chrono_literals;

std::string testPort() {
    const char* name = std::getenv("BRIVAN_TEST_COM");
    return name ? name : "";
}

// A test that needs the mapped port refuses to pass without it.
#define REQUIRE_TEST_PORT()                                                                      \
    if (testPort().empty()) FAIL() << "BRIVAN_TEST_COM is not set: run these through scripts/windows"

TEST(WinSerialPort, DevicePathUsesTheDeviceNamespaceAboveCom9) {
    struct Case {
        const char* name;
        const wchar_t* path;
    };
    for (const Case& c : {Case{"COM1", L"COM1"}, Case{"COM9", L"COM9"}, Case{"com3", L"com3"},
                          Case{"COM10", L"\\\\.\\COM10"}, Case{"COM256", L"\\\\.\\COM256"},
                          Case{"COM0", L"\\\\.\\COM0"}, Case{"\\\\.\\COM12", L"\\\\.\\COM12"}})
        EXPECT_EQ(WinSerialPort::devicePath(c.name), c.path) << c.name;
}

TEST(WinSerialPort, OpenOfAMissingPortCarriesTheSystemErrorNumber) {
    for (const char* name : {"COM8", "COM42"}) {
        WinSerialPort port;
        port.setName(name);
        try {
            port.open();
            FAIL() << name << " opened";
        } catch (const PortError& e) {
            EXPECT_EQ(e.op(), PortOp::Open) << name;
            EXPECT_EQ(e.systemError(), ERROR_FILE_NOT_FOUND) << name;
            EXPECT_STREQ(e.what(), "Unable to open com port (Error: 2)") << name;
        }
        EXPECT_FALSE(port.isOpen());
    }
}

TEST(WinSerialPort, OperationsOnAClosedPortThrowTheirOwnTexts) {
    WinSerialPort port;
    const std::uint8_t byte = 0x55;
    EXPECT_THROW(port.write({&byte, 1}, 1s), PortError);
    EXPECT_THROW(port.readByte(10ms), PortError);
    EXPECT_THROW(port.setDtr(true), PortError);
    try {
        port.write({&byte, 1}, 1s);
    } catch (const PortError& e) {
        EXPECT_STREQ(e.what(), "WriteFile function failed (Error: 6)");
    }
    port.purge(); // never throws
    port.close(); // does nothing
}

TEST(WinSerialPort, TheRegistryListsTheMappedPort) {
    REQUIRE_TEST_PORT();
    const auto names = winSerialPortNames();
    std::string listed;
    for (const auto& n : names)
        listed += n + " ";
    EXPECT_NE(std::find(names.begin(), names.end(), testPort()), names.end()) << listed;
}

// The board behind the pty answers a SYNC frame; a silent port times out after the time-out,
// not before, and a waiting byte comes back at once.
TEST(WinSerialPort, WritesAndReadsBytesAndHonoursTheReadTimeout) {
    REQUIRE_TEST_PORT();
    WinSerialPort port;
    port.setName(testPort());
    port.setBaudRate(115200);
    port.open();
    port.setBaudRate(921600);
    port.setBaudRate(115200);
    port.purge();

    std::vector<std::uint8_t> sync = {0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x07, 0x07, 0x12, 0x20};
    sync.insert(sync.end(), 32, 0x55);
    sync.push_back(0xC0);
    port.write(sync, 1s);
    std::vector<int> answer;
    while (answer.size() < 3) {
        const int b = port.readByte(2000ms);
        ASSERT_GE(b, 0) << "no answer to SYNC";
        if (answer.empty() && b != 0xC0) continue;
        answer.push_back(b);
    }
    EXPECT_EQ(answer, (std::vector<int>{0xC0, 0x01, 0x08}));

    // The board sends several answers to one SYNC; let them arrive, then drop them.
    while (port.readByte(300ms) >= 0) {
    }
    port.purge();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.readByte(250ms), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 240ms);
    EXPECT_LT(waited, 5s);
}

// A pty has no modem lines: the failure must say so, so that the connection goes on without
// the reset pulses, as it does on Linux.
TEST(WinSerialPort, ModemLinesOfAPtyFailAsNoModemLines) {
    REQUIRE_TEST_PORT();
    WinSerialPort port;
    port.setName(testPort());
    port.open();
    for (bool on : {true, false}) {
        try {
            port.setDtr(on);
            ADD_FAILURE() << "DTR changed on a pty";
        } catch (const PortError& e) {
            EXPECT_EQ(e.op(), PortOp::EscapeCommFunction);
            EXPECT_TRUE(e.noModemLines()) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("EscapeCommFunction function failed (Error: ", 0), 0u);
        }
    }
}

// A device that stopped taking data (the board behind COM6 is frozen by scripts/windows): the
// write ends once its wire time at the port's rate and the margin have passed, not after minutes.
TEST(WinSerialPort, AWriteToADeviceThatStoppedTakingDataEndsAfterItsWireTime) {
    const char* stalled = std::getenv("BRIVAN_TEST_STALLED_COM");
    if (!stalled) FAIL() << "BRIVAN_TEST_STALLED_COM is not set: run these through scripts/windows";
    constexpr std::uint32_t kBaud = 2'000'000;
    // Far more than the pseudo-terminal holds (about 68 KiB) while nobody reads it.
    constexpr std::size_t kBlock = 256 * 1024;
    // Its wire time and the link's margin.
    const auto deadline = std::chrono::milliseconds(kBlock * 10'000 / kBaud) + std::chrono::milliseconds(1000);

    struct Outcome {
        bool timedOut = false;
        std::string error;
        std::chrono::steady_clock::duration took{};
    };
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto ended = outcome->get_future();
    // A write without a proper deadline would hang: it runs on a thread that the test can leave
    // behind (the process's end stops it).
    std::thread([outcome, deadline, name = std::string(stalled)] {
        Outcome o;
        try {
            WinSerialPort port;
            port.setName(name);
            port.setBaudRate(kBaud);
            port.open();
            const std::vector<std::uint8_t> block(kBlock, 0x55);
            const auto start = std::chrono::steady_clock::now();
            try {
                port.write(block, deadline);
            } catch (const PortError& e) {
                o.timedOut = e.op() == PortOp::Write;
                o.error = e.what();
            }
            o.took = std::chrono::steady_clock::now() - start;
        } catch (const std::exception& e) {
            o.error = std::string("before the write: ") + e.what();
        }
        outcome->set_value(o);
    }).detach();

    ASSERT_EQ(ended.wait_for(deadline + 10s), std::future_status::ready)
        << "the write still ran " << (deadline + 10s).count() << " ms later";
    const Outcome o = ended.get();
    EXPECT_TRUE(o.timedOut) << "the write ended without a write error: " << o.error;
    EXPECT_GE(o.took, deadline - 100ms) << o.error;
    EXPECT_LT(o.took, deadline + 5s) << o.error;
}

} // namespace
} // namespace brivan
