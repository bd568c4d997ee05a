#pragma once
// The USB watch: notices USB devices that come and go and passes each one on as an event. It is
// diagnostic only; what to do with an event is up to its handlers (TComIo logs them).
//
// Where notices come from is a UsbEventSource: the udev monitor on Linux, a hidden window on
// Windows, a fake in tests. The component decides which notices become events, so the rule is
// the same on every platform.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brivan {

// Device-change event codes and the device type the watch acts on. The values are the window
// system's; the udev source uses them too, so one rule serves both.
inline constexpr std::uint32_t kWmDeviceChange = 0x0219;
inline constexpr std::uint32_t kDbtDevNodesChanged = 0x0007;
inline constexpr std::uint32_t kDbtDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDbtDeviceRemoveComplete = 0x8004;
inline constexpr std::uint32_t kDbtDevTypPort = 3;
inline constexpr std::uint32_t kDbtDevTypDeviceInterface = 5;

// One device-change notice. The device path is copied out of the system's record while the
// notice is handled, so it stays valid after the record is gone.
struct UsbNotice {
    std::uint32_t msg = kWmDeviceChange;
    std::uint32_t wParam = 0;     // the event code
    std::uint32_t deviceType = 0; // of the record the notice carries; 0 when it has none
    std::string devicePath;       // UTF-8; the syspath on Linux, the interface path on Windows
};

class UsbEventSource {
public:
    using Deliver = std::function<void(const UsbNotice&)>;
    virtual ~UsbEventSource() = default;
    // Begins passing notices to deliver, from the user-interface thread's event loop; deliver
    // does not throw. Throws std::runtime_error with the reason when the watch cannot start.
    virtual void start(Deliver deliver) = 0;
    // The serial port of the USB device at devicePath, in the form the port selector shows it,
    // or "" when there is none. Valid for a removed device while its removal is delivered.
    virtual std::string portName(std::string_view devicePath) = 0;
};

class TComponentUSB {
public:
    using NotifyEvent = std::function<void(TComponentUSB& sender)>;
    // Receives what a handler threw; the watch goes on after it.
    using ErrorReport = std::function<void(std::exception_ptr)>;

    // Starts the source at once. A source that cannot start leaves the watch silent, and
    // startError() says why; the constructor itself never throws for that.
    TComponentUSB(std::unique_ptr<UsbEventSource> source, ErrorReport report);
    virtual ~TComponentUSB() = default;
    TComponentUSB(const TComponentUSB&) = delete;
    TComponentUSB& operator=(const TComponentUSB&) = delete;

    NotifyEvent OnUSBArrival;
    NotifyEvent OnUSBRemove;

    // The last notice passed on to an event.
    UsbNotice Xmsg;

    const std::string& startError() const { return m_startError; }
    UsbEventSource& source() { return *m_source; }

protected:
    // Turns device-interface arrivals and removals into events; everything else is ignored.
    virtual void deviceChange(const UsbNotice& m);

private:
    void notice(const UsbNotice& m) noexcept;

    std::unique_ptr<UsbEventSource> m_source;
    ErrorReport m_report;
    std::string m_startError;
};

// The registry key below HKEY_LOCAL_MACHINE that holds "PortName" for the USB device with a
// Windows device-interface path such as \\?\USB#VID_1234&PID_5678#ABC#{guid}. Markers are
// found case-sensitively; a missing one makes a key that normally names nothing.
std::string usbRegistryKey(std::string_view devicePath);

} // namespace brivan
