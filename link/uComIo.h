#pragma once
// The serial link: owns the one port, writes whole frames and reads single bytes.

#include "platform/Clock.h"
#include "platform/SerialPort.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brivan {

class TDebug;
class TComponentUSB;
class UsbEventSource;

// What the USB watch needs from the program: where device notices come from, the debug log it
// writes to, the port selector's current text, and the program's central error report.
struct UsbWatchLinks {
    std::unique_ptr<UsbEventSource> source;
    TDebug& debug;
    std::function<std::string()> selectedPort;
    std::function<void(std::exception_ptr)> reportError;
};

class TComIo {
public:
    TComIo(std::unique_ptr<SerialPort> port, Clock& clock);
    ~TComIo();
    TComIo(const TComIo&) = delete;
    TComIo& operator=(const TComIo&) = delete;

    SerialPort& cPort() { return *m_port; }
    // The clock every wait of the link goes through; its long waits breathe (below).
    Clock& clock() { return m_clock; }
    // Called at least every BreathingClock::kSlice while a read waits longer than that, and
    // after every pause of that length or more, so that the window on this thread keeps
    // painting and answering; the call must not use the port. None by default.
    void setWhileWaiting(std::function<void()> whileWaiting) {
        m_clock.setWhileWaiting(std::move(whileWaiting));
    }

    // Next received byte 0..255, or -1 when none arrived within timeoutMs. A long wait is read
    // in slices with the whileWaiting call between them; the deadline stays the same.
    int ComGetSer(std::int32_t timeoutMs);
    // A write may take its wire time at the port's rate plus this much; past that the device
    // has stopped reading, which is a broken link, not a slow one.
    static constexpr std::chrono::milliseconds kWriteMargin{1000};
    // Writes the block with one write that gets that time-out. Throws PortError(Write).
    void ComWrite(std::span<const std::uint8_t> data);
    // Purges both directions, then writes the low 8 bits of every character with ComWrite.
    void ComWriteStr(std::string_view s);
    // Discards received bytes until 10 ms pass without one.
    void ComFlush();
    // Opens cPort with its current name and rate; the lamp goes on. Throws PortError.
    void open();
    // Closes the port when it is open; the lamp goes off.
    void DisConnect();

    // The window's lamp follows the port through these.
    std::function<void()> cPortAfterOpen;
    std::function<void()> cPortAfterClose;

    // Creates the USB watch on usb.source, which then lives as long as this object; without a
    // source there is no watch. A watch that cannot start says so in one line of usb.debug and
    // stays silent. Called once, by whoever creates this object, with the log's sinks in place.
    void watchUsb(UsbWatchLinks usb);
    // The USB watch's handlers: they log the device path, and on a removal "CLOSE COM" when the
    // removed device's port is the selected one. Nothing else: the port stays as it is.
    void UsbArrival(TComponentUSB& sender);
    void UsbRemove(TComponentUSB& sender);
    // The port of the USB device at path as the port selector shows it, or "".
    std::string UsbPortName(std::string_view path);

private:
    std::unique_ptr<SerialPort> m_port;
    BreathingClock m_clock;
    TDebug* m_debug = nullptr;
    std::function<std::string()> m_selectedPort;
    // Last, so that it goes first: its handlers use the members above.
    std::unique_ptr<TComponentUSB> TUsb;
};

} // namespace brivan
