#include "diag/uDebug.h"
#include "link/U_Usb.h"
#include "window/UsbWatchQt.h"
#include "link/uComIo.h"
#include "tests/support/FixedPort.h"
#include "tests/usb/MockTree.h"

#include <QComboBox>
#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace brivan;
using ::testing::ElementsAre;
using test::Adapter;
using test::MockTree;

namespace {

class UdevWatch : public ::testing::Test {
protected:
    UdevWatch() {
        debug.addSink(&log);
        selector.addItems({"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"});
        selector.setCurrentText("/dev/ttyUSB0");
    }
    // The watch starts here, so that a test can lay out the tree it starts with.
    void startWatch() {
        comIo = std::make_unique<TComIo>(std::make_unique<test::FixedPort>(), clock);
        comIo->watchUsb(UsbWatchLinks{.source = makeUsbEventSource(),
                                      .debug = debug,
                                      .selectedPort = [this] { return selector.currentText().toStdString(); },
                                      .reportError = [this](std::exception_ptr) { ++reported; }});
    }
    // Lets the event loop run until done() holds, or five seconds have passed.
    template <class Done> void runLoopUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const std::vector<std::string>& waitForLines(std::size_t n) {
        runLoopUntil([&] { return log.lines().size() >= n; });
        return log.lines();
    }

    MockTree tree;
    VirtualClock clock;
    TDebug debug;
    MemoryLogSink log;
    QComboBox selector;
    int reported = 0;
    std::unique_ptr<TComIo> comIo;
};

TEST_F(UdevWatch, ArrivalAndRemovalOfTheSelectedPortsAdapter) {
    startWatch();
    Adapter a{tree.addUsbDevice("1-1"), {}, {}};
    EXPECT_THAT(waitForLines(1), ElementsAre("ARRIVE: " + a.usb));
    // The driver binds after the arrival has been handled: the port is learnt from its own event.
    tree.addPort(a, "ttyUSB0");
    runLoopUntil([&] { return !comIo->UsbPortName(a.usb).empty(); });
    EXPECT_EQ(comIo->UsbPortName(a.usb), "/dev/ttyUSB0");
    tree.unplug(a);
    EXPECT_THAT(waitForLines(3), ElementsAre("ARRIVE: " + a.usb, "REMOVE: " + a.usb, "CLOSE COM"));
    EXPECT_EQ(reported, 0);
}

TEST_F(UdevWatch, PortsPresentAtStartAreKnownAtTheirRemoval) {
    const Adapter a = tree.addAdapter("1-1", "ttyUSB0");
    startWatch();
    EXPECT_EQ(comIo->UsbPortName(a.usb), "/dev/ttyUSB0");
    tree.unplug(a);
    EXPECT_THAT(waitForLines(2), ElementsAre("REMOVE: " + a.usb, "CLOSE COM"));
    // Forgotten once the removal is through.
    EXPECT_EQ(comIo->UsbPortName(a.usb), "");
}

TEST_F(UdevWatch, RemovalOfAnotherAdapterOnlyLogsIt) {
    startWatch();
    const Adapter selected = tree.addAdapter("1-1", "ttyUSB0");
    const Adapter other = tree.addAdapter("1-2", "ttyUSB1");
    ASSERT_THAT(waitForLines(2), ElementsAre("ARRIVE: " + selected.usb, "ARRIVE: " + other.usb));
    tree.unplug(other);
    EXPECT_THAT(waitForLines(3), ElementsAre("ARRIVE: " + selected.usb, "ARRIVE: " + other.usb,
                                             "REMOVE: " + other.usb));
    // The removal just read was the last event: nothing more is on its way.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(comIo->UsbPortName(selected.usb), "/dev/ttyUSB0");
}

TEST_F(UdevWatch, OtherActionsAndDevicesLogNothing) {
    const Adapter a = tree.addAdapter("1-1", "ttyUSB0");
    startWatch();
    tree.uevent(a.usb, "change");
    tree.uevent(a.usb, "bind");
    tree.uevent(a.interface, "remove");
    tree.uevent(a.tty, "remove");
    // A removal that comes through marks the end of the events above.
    const Adapter marker = tree.addAdapter("1-9", "ttyUSB9");
    EXPECT_THAT(waitForLines(1), ElementsAre("ARRIVE: " + marker.usb));
    // The port's own removal did not make its USB device forget it.
    EXPECT_EQ(comIo->UsbPortName(a.usb), "/dev/ttyUSB0");
}

} // namespace
