// The Win32 port backend against a real COM port: under Wine, a pseudo-terminal of brivan-sim
// mapped as a COM port by scripts/windows, which names it in BRIVAN_TEST_COM.

#include "platform/Error.h"
#include "ports/WinSerialPort.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
    EXPECT_THROW(port.write({&byte, 1}), PortError);
    EXPECT_THROW(port.readByte(10ms), PortError);
    EXPECT_THROW(port.setDtr(true), PortError);
    try {
        port.write({&byte, 1});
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
    port.write(sync);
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

} // namespace
} // namespace brivan
