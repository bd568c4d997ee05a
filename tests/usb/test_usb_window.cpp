// The USB watch in the whole program: the window's port list decides "CLOSE COM", and the lines
// reach the debug window, also in the middle of an update run.

#include "window/UsbWatchQt.h"
#include "tests/gui/GuiBench.h"
#include "tests/usb/MockTree.h"

#include <QPlainTextEdit>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace brivan::test {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> debugWindowLines(const GuiBench& b) {
    std::vector<std::string> out;
    for (const QString& line : b.debug->Memo->toPlainText().split('\n'))
        out.push_back(line.toStdString());
    return out;
}

bool debugWindowHas(const GuiBench& b, const std::string& line) {
    const auto lines = debugWindowLines(b);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines from the first one that starts with prefix on.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& prefix) {
    const auto first = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.starts_with(prefix); });
    return {first, lines.end()};
}

// The watched program with the two adapters' ports in its list, /dev/ttyUSB0 chosen.
void prepare(GuiBench& b) {
    b.systemPorts = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    b.writeSettings("[CONFIG]\nComPort=/dev/ttyUSB0\n");
    b.env.makeUsbSource = makeUsbEventSource;
}

TEST(UsbWatchInTheWindow, PlugAndUnplugReachTheDebugWindow) {
    MockTree tree;
    GuiBench b;
    prepare(b);
    b.start();
    ASSERT_TRUE(b.discover());
    ASSERT_EQ(b.main->selectedPort(), "/dev/ttyUSB0");

    const Adapter selected = tree.addAdapter("1-1", "ttyUSB0");
    const Adapter other = tree.addAdapter("1-2", "ttyUSB1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return debugWindowHas(b, "ARRIVE: " + other.usb); }, 5000));
    tree.unplug(other);
    tree.unplug(selected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return debugWindowHas(b, "CLOSE COM"); }, 5000));

    EXPECT_THAT(linesFrom(debugWindowLines(b), "ARRIVE: "),
                ElementsAre("ARRIVE: " + selected.usb, "ARRIVE: " + other.usb, "REMOVE: " + other.usb,
                            "REMOVE: " + selected.usb, "CLOSE COM"));
    EXPECT_TRUE(b.boxTexts.empty());
    EXPECT_EQ(b.main->cbPort->count(), 2) << "the port list is left alone";
}

// Pulls the adapter out at the first write after the run has raised the baud rate.
class UnplugDuringRun final : public BorrowedPort {
public:
    UnplugDuringRun(SerialPort& port, std::function<void()> unplug)
        : BorrowedPort(port), m_unplug(std::move(unplug)) {}
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        if (m_unplug && baudRate() > 115200) std::exchange(m_unplug, nullptr)();
        BorrowedPort::write(data, timeout);
    }

private:
    std::function<void()> m_unplug;
};

// Notes when the window's thread has logged a line.
class LineSeen final : public LogSink {
public:
    explicit LineSeen(std::string line) : m_line(std::move(line)) {}
    void appendLine(std::string_view line) override {
        if (line == m_line) seen = true;
    }
    void clear() override {}
    std::atomic<bool> seen{false};

private:
    std::string m_line;
};

TEST(UsbWatchInTheWindow, AnUnplugDuringARunIsLoggedAmongItsLinesAndTheRunGoesOn) {
    MockTree tree;
    const Adapter adapter = tree.addAdapter("1-1", "ttyUSB0");
    GuiBench b;
    prepare(b);
    LineSeen closeCom("CLOSE COM");
    b.log.addSink(&closeCom);
    std::atomic<bool> unplugged = false;
    b.env.makePort = [&] {
        return std::make_unique<UnplugDuringRun>(b.pair.host(), [&] {
            tree.unplug(adapter);
            unplugged = true;
            // The run, on its own thread, goes on once the window has heard of the unplug: its
            // further lines come after the watch's.
            for (int i = 0; i < 1000 && !closeCom.seen; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    };
    b.start();
    ASSERT_TRUE(b.discover());
    const std::size_t before = b.lines.lines().size();

    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(b.runEnds());
    b.log.removeSink(&closeCom);
    ASSERT_TRUE(unplugged);
    EXPECT_EQ(b.main->statusLine(), "OK") << "the run is not told";

    const auto lines = debugWindowLines(b);
    const auto removal = std::find(lines.begin(), lines.end(), "REMOVE: " + adapter.usb);
    ASSERT_NE(removal, lines.end());
    ASSERT_NE(removal + 1, lines.end());
    EXPECT_EQ(*(removal + 1), "CLOSE COM");
    const auto at = static_cast<std::size_t>(removal - lines.begin());
    EXPECT_GT(at, before) << "logged after the run began";
    EXPECT_GT(lines.size(), at + 2) << "and the run's own lines go on after it";
    EXPECT_TRUE(b.boxTexts.empty());
}

} // namespace
} // namespace brivan::test
