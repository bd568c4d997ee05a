// The port list as a person reads it: two adapters or two network ports never look the same in
// a list 88 pixels wide, and what is opened is always the full name.

#include "app/PortList.h"

#include <gtest/gtest.h>

using namespace brivan;

namespace {

TEST(PortChoice, ShowsAShortNameAndOpensTheFullOne) {
    const struct {
        const char* entry;
        bool network;
        PortChoice choice;
    } cases[] = {
        {"/dev/ttyUSB0", false, {"/dev/ttyUSB0", "ttyUSB0"}},
        {"/dev/serial/by-id/usb-FTDI", false, {"/dev/serial/by-id/usb-FTDI", "serial/by-id/usb-FTDI"}},
        {"COM3", false, {"COM3", "COM3"}},
        {"/dev/", false, {"/dev/", "/dev/"}},
        {"rfc2217://192.168.1.20:4000", true, {"rfc2217://192.168.1.20:4000", "192.168.1.20:4000"}},
        {"Bench 3=rfc2217://10.0.0.3:4000", true, {"rfc2217://10.0.0.3:4000", "Bench 3"}},
        {" Bench 4 = rfc2217://10.0.0.4:4000 ", true, {"rfc2217://10.0.0.4:4000", "Bench 4"}},
        {"=rfc2217://10.0.0.5:4000", true, {"rfc2217://10.0.0.5:4000", "10.0.0.5:4000"}},
        // An '=' after the scheme belongs to the address, not to a label.
        {"rfc2217://host:4000/?a=b", true, {"rfc2217://host:4000/?a=b", "host:4000/?a=b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(c.network ? netPortChoice(c.entry) : systemPortChoice(c.entry), c.choice);
    }
}

TEST(PortChoice, PortsThatLookAlikeInTheClosedListDifferInWhatIsShown) {
    const auto choices = portChoices({"/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB0"},
                                     {"rfc2217://10.0.0.3:4000", "rfc2217://10.0.0.4:4000",
                                      "Bench 10=rfc2217://10.0.0.10:4000",
                                      "Bench 9=rfc2217://10.0.0.9:4000"});
    std::vector<std::string> shown;
    for (const auto& c : choices)
        shown.push_back(c.shown);
    EXPECT_EQ(shown, (std::vector<std::string>{"10.0.0.3:4000", "10.0.0.4:4000", "Bench 9",
                                               "Bench 10", "ttyS0", "ttyUSB0", "ttyUSB1"}));
    // The saved name is the full one, found whatever its letter case.
    EXPECT_EQ(choices[static_cast<std::size_t>(selectPortChoice(choices, "/DEV/TTYUSB1"))].name,
              "/dev/ttyUSB1");
    EXPECT_EQ(choices[static_cast<std::size_t>(
                          selectPortChoice(choices, "rfc2217://10.0.0.10:4000"))]
                  .shown,
              "Bench 10");
    EXPECT_EQ(selectPortChoice(choices, "ttyUSB1"), 0) << "the shown name is not a port name";
    EXPECT_EQ(selectPortChoice({}, "/dev/ttyUSB0"), -1);
}

} // namespace
