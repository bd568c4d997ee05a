/*
 * Checks what the program does with USB notices: how a device path becomes a registry key, which
 * notices are logged as ARRIVE, REMOVE and CLOSE COM, and where errors end up. A fake event source
 * keeps the callback handed to its start() in a shared holder, and the tests call that callback to
 * play the system. The holder has to be taken before the source is moved into its owner. The same
 * kind of source drives three levels: TComponentUSB alone, TComIo with a selector and a log, and
 * the Uploader with its host.
 */
#include "app/Uploader.h"
#include "diag/uDebug.h"
#include "link/U_Usb.h"
#include "link/uComIo.h"
#include "tests/support/FixedPort.h"
#include "tests/support/RunRecorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace brivan;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ---- The registry key of a Windows device path ----

struct KeyCase {
    const char* name;
    const char* path;
    const char* key;
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryKey : public ::testing::TestWithParam<KeyCase> {};

// The piece between the markers loses its leading # and has the others turned into backslashes:
// #VID_1234&PID_5678#ABC#{ gives VID_1234&PID_5678\ABC. Without #{, or with it ahead of #VID, the
// piece is empty and the key goes straight from USB to Device Parameters.
TEST_P(RegistryKey, IsBuiltFromThePieceBetweenTheMarkers) {
    EXPECT_EQ(usbRegistryKey(GetParam().path), GetParam().key);
}

// The last argument makes the case name part of the test name, so names must be unique and consist
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegistryKey,
    ::testing::Values(
        KeyCase{"Usual", R"(\\?\USB#VID_1234&PID_5678#ABC#{a5dcbf10-6530-11d2-901f-00c04fb951ed})",
                R"(\SYSTEM\CurrentControlSet\Enum\USB\VID_1234&PID_5678\ABC\Device Parameters\)"},
        // Without "#VID" the piece runs from the first character up to the "#" of "#{".
        KeyCase{"NoVid", R"(\\?\USB#PID_5678#ABC#{guid})",
                R"(\SYSTEM\CurrentControlSet\Enum\USB\\\?\USB\PID_5678\ABC\Device Parameters\)"},
        KeyCase{"NoBrace", R"(\\?\USB#VID_1234&PID_5678#ABC)",
                R"(\SYSTEM\CurrentControlSet\Enum\USB\Device Parameters\)"},
        KeyCase{"BraceBeforeVid", R"(\\?\X#{guid}#VID_1234#ABC)",
                R"(\SYSTEM\CurrentControlSet\Enum\USB\Device Parameters\)"},
        KeyCase{"Empty", "", R"(\SYSTEM\CurrentControlSet\Enum\USB\Device Parameters\)"},
        // The markers are case-sensitive: "#vid" is no marker.
        KeyCase{"LowerCaseVid", R"(\\?\usb#vid_1234&pid_5678#abc#{guid})",
                R"(\SYSTEM\CurrentControlSet\Enum\USB\\\?\usb\vid_1234&pid_5678\abc\Device Parameters\)"},
        // The first "#{" counts, even when a later one follows.
        KeyCase{"TwoBraces", R"(\\?\USB#VID_1#A#{x}#{y})",
                R"(\SYSTEM\CurrentControlSet\Enum\USB\VID_1\A\Device Parameters\)"},
        KeyCase{"AdjacentMarkers", "#VID#{", R"(\SYSTEM\CurrentControlSet\Enum\USB\VID\Device Parameters\)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The handlers, fed by a fake source ----

constexpr const char* kUnreadable = "(unreadable)";

class FakeSource final : public UsbEventSource {
public:
    explicit FakeSource(std::map<std::string, std::string> ports, bool fails = false)
        : m_ports(std::move(ports)), m_fails(fails) {}
    void start(Deliver deliver) override {
        // Throws before the callback is stored, so after a failed start the holder still contains
        // an empty one.
        if (m_fails) throw std::runtime_error("no udev");
        *m_deliver = std::move(deliver);
    }
    // A port named kUnreadable stands for a lookup that fails.
    std::string portName(std::string_view devicePath) override {
        const auto it = m_ports.find(std::string(devicePath));
        if (it != m_ports.end() && it->second == kUnreadable) throw std::runtime_error("registry unreadable");
        return it == m_ports.end() ? std::string() : it->second;
    }
    // Survives the source, which TComIo owns.
    std::shared_ptr<Deliver> deliverer() const { return m_deliver; }

private:
    std::map<std::string, std::string> m_ports;
    bool m_fails;
    // Made with the object, so a test can take the holder first and find the callback in it once
    // start() has run.
    std::shared_ptr<Deliver> m_deliver = std::make_shared<Deliver>();
};

constexpr const char* kAdapter = "/sys/devices/pci0000:00/usb1/1-1";
constexpr const char* kMouse = "/sys/devices/pci0000:00/usb1/1-2";
// Listed in none of the port maps, so its port name is empty.
constexpr const char* kUnknown = "/sys/devices/pci0000:00/usb1/1-3";

UsbNotice notice(std::uint32_t code, const char* path, std::uint32_t type = kDbtDevTypDeviceInterface) {
    return UsbNotice{kWmDeviceChange, code, type, path};
}

// TComIo with its watch on a fake source, the log and the port selector's text.
class UsbLinks : public ::testing::Test {
protected:
    // The sink must be attached before create(), because a failed start writes its line while the
    // watch is being set up.
    UsbLinks() { debug.addSink(&log); }
    void create(std::unique_ptr<FakeSource> source) {
        // The move below leaves the source pointer null, so the holder is fetched first. Without a
        // source deliver stays null and send() must not be called.
        if (source) deliver = source->deliverer();
        comIo = std::make_unique<TComIo>(std::make_unique<test::FixedPort>(), clock);
        comIo->watchUsb(UsbWatchLinks{.source = std::move(source),
                                      .debug = debug,
                                      .selectedPort = [this] { return selected; },
                                      .reportError = [this](std::exception_ptr e) { reported.push_back(e); }});
    }
    void send(const UsbNotice& m) { (*deliver)(m); }

    VirtualClock clock;
    TDebug debug;
    MemoryLogSink log;
    std::string selected = "/dev/ttyUSB0";
    std::vector<std::exception_ptr> reported;
    std::shared_ptr<UsbEventSource::Deliver> deliver;
    // Declared last and so destroyed first, while the clock and the members its callbacks use
    // still exist.
    std::unique_ptr<TComIo> comIo;
};

class UsbHandlers : public UsbLinks {
protected:
    UsbHandlers() {
        create(std::make_unique<FakeSource>(
            std::map<std::string, std::string>{{kAdapter, "/dev/ttyUSB0"}, {kMouse, ""}}));
        comIo->open();
    }
};

TEST_F(UsbHandlers, ArrivalLogsItsPathOnly) {
    send(notice(kDbtDeviceArrival, kAdapter));
    EXPECT_THAT(log.lines(), ElementsAre(std::string("ARRIVE: ") + kAdapter));
    EXPECT_TRUE(comIo->cPort().isOpen());
}

struct RemovalCase {
    const char* name;
    const char* path;
    std::string selected;
    bool closeCom;
    friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
};

class UsbRemoval : public UsbHandlers, public ::testing::WithParamInterface<RemovalCase> {};

// The name looked up for the removed path is compared exactly with the selector: /dev/ttyUSB0
// against itself adds CLOSE COM, against /dev/TTYUSB0 it does not, and the mouse's empty name does
// not match a selected port.
TEST_P(UsbRemoval, SaysCloseComOnlyForTheSelectedPort) {
    const auto& c = GetParam();
    selected = c.selected;
    send(notice(kDbtDeviceRemoveComplete, c.path));
    std::vector<std::string> expected{std::string("REMOVE: ") + c.path};
    if (c.closeCom) expected.emplace_back("CLOSE COM");
    EXPECT_EQ(log.lines(), expected);
    EXPECT_TRUE(reported.empty());
    // Purely diagnostic: the port stays open even when its adapter is gone.
    EXPECT_TRUE(comIo->cPort().isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Removals, UsbRemoval,
    ::testing::Values(RemovalCase{"SelectedPortsAdapter", kAdapter, "/dev/ttyUSB0", true},
                      RemovalCase{"AnotherAdapterWhileOneIsSelected", kMouse, "/dev/ttyUSB0", false},
                      RemovalCase{"UnknownDeviceWhileOneIsSelected", kUnknown, "/dev/ttyUSB0", false},
                      // No port listed: the empty selector equals the empty name.
                      RemovalCase{"UnknownDeviceWithEmptySelector", kUnknown, "", true},
                      RemovalCase{"AdapterWithEmptySelector", kAdapter, "", false},
                      RemovalCase{"LetterCaseDiffers", kAdapter, "/dev/TTYUSB0", false},
                      RemovalCase{"OtherPortSelected", kAdapter, "/dev/ttyUSB1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first removal finds /dev/ttyS0 selected and logs one line; the second finds /dev/ttyUSB0 and
// logs two. A value kept from the start, which was /dev/ttyUSB0, would have given CLOSE COM twice.
TEST_F(UsbHandlers, TheSelectorIsReadAtTheRemovalNotAtStart) {
    selected = "/dev/ttyS0";
    send(notice(kDbtDeviceRemoveComplete, kAdapter));
    selected = "/dev/ttyUSB0";
    send(notice(kDbtDeviceRemoveComplete, kAdapter));
    EXPECT_THAT(log.lines(), ElementsAre(std::string("REMOVE: ") + kAdapter, std::string("REMOVE: ") + kAdapter,
                                         "CLOSE COM"));
}

struct IgnoredCase {
    const char* name;
    UsbNotice message;
    friend void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }
};

class UsbIgnored : public UsbHandlers, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(UsbIgnored, LogsNothing) {
    send(GetParam().message);
    EXPECT_THAT(log.lines(), IsEmpty());
    // A lookup still answers, so the silence comes from the notice being ignored and not from a
    // missing watch.
    EXPECT_EQ(comIo->UsbPortName(kAdapter), "/dev/ttyUSB0");
}

// A notice counts only if message, code and type all fit. The first three cases have another code,
// the next two keep a known code but have another device type, and the last differs in the message
// alone.
INSTANTIATE_TEST_SUITE_P(
    OtherNotices, UsbIgnored,
    ::testing::Values(IgnoredCase{"DeviceNodesChanged", notice(kDbtDevNodesChanged, kAdapter, 0)},
                      IgnoredCase{"QueryRemove", notice(0x8001, kAdapter)},
                      IgnoredCase{"RemovePending", notice(0x8003, kAdapter)},
                      IgnoredCase{"PortArrival", notice(kDbtDeviceArrival, kAdapter, kDbtDevTypPort)},
                      IgnoredCase{"VolumeRemoval", notice(kDbtDeviceRemoveComplete, kAdapter, 2)},
                      IgnoredCase{"OtherMessage", UsbNotice{0x0010, kDbtDeviceArrival,
                                                              kDbtDevTypDeviceInterface, kAdapter}}),
    [](const auto& info) { return std::string(info.param.name); });

// The component alone, with a recording error report.
class UsbComponent : public ::testing::Test {
protected:
    UsbComponent() {
        auto source = std::make_unique<FakeSource>(std::map<std::string, std::string>{});
        deliver = source->deliverer();
        watch = std::make_unique<TComponentUSB>(std::move(source),
                                                [this](std::exception_ptr e) { reported.push_back(e); });
    }
    void send(const UsbNotice& m) { (*deliver)(m); }

    std::vector<std::exception_ptr> reported;
    std::shared_ptr<UsbEventSource::Deliver> deliver;
    std::unique_ptr<TComponentUSB> watch;
};

TEST_F(UsbComponent, AnExceptionInAHandlerIsReportedAndTheWatchGoesOn) {
    int arrivals = 0;
    watch->OnUSBArrival = [&](TComponentUSB& sender) {
        ++arrivals;
        // Xmsg already holds the current notice when the handler runs, so the handler can tell the
        // devices apart.
        if (sender.Xmsg.devicePath == kMouse) throw std::runtime_error("registry unreadable");
    };

    send(notice(kDbtDeviceArrival, kMouse));
    // Has to be fatal, as front() below is undefined on an empty vector.
    ASSERT_EQ(reported.size(), 1u);
    try {
        std::rethrow_exception(reported.front());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "registry unreadable");
    }

    // The same handler stays assigned and runs again: arrivals reaches 2, and this notice adds no
    // report.
    send(notice(kDbtDeviceArrival, kAdapter));
    EXPECT_EQ(arrivals, 2);
    EXPECT_EQ(watch->Xmsg.devicePath, kAdapter);
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(UsbComponent, AFailingErrorReportDoesNotEscapeTheWatch) {
    auto source = std::make_unique<FakeSource>(std::map<std::string, std::string>{});
    // send() goes through this holder, so it must be switched to the new source; the old one
    // belongs to the component that is replaced next.
    deliver = source->deliverer();
    watch = std::make_unique<TComponentUSB>(std::move(source),
                                            [](std::exception_ptr) { throw std::logic_error("report broke"); });
    watch->OnUSBRemove = [](TComponentUSB&) { throw std::runtime_error("handler broke"); };
    // The remove handler throws, then the report about it throws too; both must be stopped before
    // they reach the source that delivered the notice.
    EXPECT_NO_THROW(send(notice(kDbtDeviceRemoveComplete, kAdapter)));
}

// An unset handler is passed over, yet Xmsg is still filled in: after the two notices it holds the
// removal of the adapter.
TEST_F(UsbComponent, UnassignedEventsAreSkippedWithoutAnError) {
    send(notice(kDbtDeviceArrival, kMouse));
    send(notice(kDbtDeviceRemoveComplete, kAdapter));
    EXPECT_EQ(watch->Xmsg.devicePath, kAdapter);
    EXPECT_EQ(watch->Xmsg.wParam, kDbtDeviceRemoveComplete);
    EXPECT_TRUE(reported.empty());
}

TEST_F(UsbLinks, AWatchThatCannotStartLogsOneLineAndStaysSilent) {
    // The error from start() is caught on the way and becomes a log line, so create() returns
    // normally and reportError is not called.
    create(std::make_unique<FakeSource>(std::map<std::string, std::string>{}, true));
    EXPECT_THAT(log.lines(), ElementsAre("USB watch off: no udev"));
    EXPECT_FALSE(*deliver);
    EXPECT_TRUE(reported.empty());
}

TEST_F(UsbLinks, WithoutASourceThereIsNoWatch) {
    create(nullptr);
    EXPECT_EQ(comIo->UsbPortName(kAdapter), "");
    EXPECT_THAT(log.lines(), IsEmpty());
}

// ---- The watch in the assembly: the host's port text and error report ----

class UsbInTheUploader : public ::testing::Test {
protected:
    void create(std::unique_ptr<FakeSource> source) {
        deliver = source->deliverer();
        // The Uploader takes the log directly and uses host for both the port text and the error
        // display, in place of the callbacks that UsbLinks supplies.
        uploader = std::make_unique<Uploader>(std::make_unique<test::FixedPort>(), clock, &log, host,
                                              std::filesystem::path{}, std::move(source));
    }
    void send(const UsbNotice& m) { (*deliver)(m); }

    VirtualClock clock;
    MemoryLogSink log;
    test::RunRecorder host;
    std::shared_ptr<UsbEventSource::Deliver> deliver;
    std::unique_ptr<Uploader> uploader;
};

TEST_F(UsbInTheUploader, ComparesWithTheHostsPortAndShowsAHandlersErrorThroughIt) {
    create(std::make_unique<FakeSource>(
        std::map<std::string, std::string>{{kAdapter, "/dev/ttyUSB0"}, {kMouse, kUnreadable}}));
    host.port = "/dev/ttyUSB0";
    send(notice(kDbtDeviceRemoveComplete, kAdapter));
    host.port = "/dev/ttyUSB1";
    send(notice(kDbtDeviceRemoveComplete, kAdapter));
    // The REMOVE line is written before the port name is looked up. That lookup throws here, so
    // CLOSE COM is not logged, the error text goes to host.errors, and the arrival after it is
    // still logged.
    send(notice(kDbtDeviceRemoveComplete, kMouse));
    send(notice(kDbtDeviceArrival, kAdapter));

    const std::string adapter = kAdapter;
    EXPECT_THAT(log.lines(), ElementsAre("REMOVE: " + adapter, "CLOSE COM", "REMOVE: " + adapter,
                                         "REMOVE: " + std::string(kMouse), "ARRIVE: " + adapter));
    EXPECT_THAT(host.errors, ElementsAre("registry unreadable"));
}

TEST_F(UsbInTheUploader, AWatchThatCannotStartIsHeardInTheLog) {
    create(std::make_unique<FakeSource>(std::map<std::string, std::string>{}, true));
    EXPECT_THAT(log.lines(), ElementsAre("USB watch off: no udev"));
    // The failed start stays a log line; the host gets no error and the Uploader is still built.
    EXPECT_THAT(host.errors, IsEmpty());
}

} // namespace
