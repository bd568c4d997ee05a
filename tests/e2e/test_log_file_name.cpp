// The production line's log file names: one file inside the log folder per port, never a path
// out of it, never a device, never two ports in one file. Built into the Windows tests too.

#include "cli/ProductionLine.h"

#include <gtest/gtest.h>

using namespace brivan;

namespace {

TEST(ProductionLineLogName, IsOneFileNameInsideTheFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0.log"},
        {"rfc2217://10.0.0.7:4000", "rfc2217_10.0.0.7_4000.log"},
        {"rfc2217://[::1]:4000", "rfc2217_1_4000.log"},
        {"/dev/serial/by-id/usb-FTDI_A1-if00", "serial_by-id_usb-FTDI_A1-if00.log"},
        {"../../etc/cron.d/x", ".._.._etc_cron.d_x.log"},
        {"..\\..\\Windows\\x", ".._.._Windows_x.log"},
        {"\\\\.\\COM12", "_._COM12.log"},
        {"C:\\ports\\jig", "C_ports_jig.log"},
        {"tty\xC3\xA9", "tty_.log"},
        {"/", "_.log"},
        {"/dev/", "_.log"},
        // Windows opens the device for these, whatever the extension.
        {"COM3", "COM3_.log"},
        {"com9", "com9_.log"},
        {"LPT1", "LPT1_.log"},
        {"nul", "nul_.log"},
        {"CON.x", "CON_.x.log"},
        {"COM10", "COM10.log"},
        {"CONSOLE", "CONSOLE.log"},
    };
    for (const auto& [port, file] : cases)
        EXPECT_EQ(logFileName(port), file) << port;
}

TEST(ProductionLineLogName, NoTwoPortsShareAFile) {
    const struct {
        std::vector<std::string> ports;
        std::vector<std::string> files;
    } cases[] = {
        {{"/", "*", "?"}, {"_.log", "_-2.log", "_-3.log"}},
        {{"/dev/ttyX1", "ttyX1"}, {"ttyX1.log", "ttyX1-2.log"}},
        // Where case does not count, COM3_ and com3_ are one file.
        {{"COM3", "com3"}, {"COM3_.log", "com3_-2.log"}},
        // "-2" is another port's own name: the next one is taken.
        {{"a/b", "a:b", "a_b-2"}, {"a_b.log", "a_b-3.log", "a_b-2.log"}},
        {{"ttyUSB0", "ttyUSB1"}, {"ttyUSB0.log", "ttyUSB1.log"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logFileNames(c.ports), c.files) << ::testing::PrintToString(c.ports);
}

} // namespace
