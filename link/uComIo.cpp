/*
 * Runs the serial link's timed reads and writes on one port and logs USB events. Long reads are
 * cut into slices so the clock can breathe between them, and writes get a time-out derived from
 * their size and the baud rate. The USB handlers read the device path from TUsb->Xmsg, so they
 * depend on watchUsb() having set up the watch and the log.
 */
#include "link/uComIo.h"

#include "diag/uDebug.h"
#include "link/U_Usb.h"

#include <algorithm>

namespace brivan {

TComIo::TComIo(std::unique_ptr<SerialPort> port, Clock& clock)
    : m_port(std::move(port)), m_clock(clock) {}

void TComIo::watchUsb(UsbWatchLinks usb) {
    m_debug = &usb.debug;
    m_selectedPort = std::move(usb.selectedPort);
    if (!usb.source) return;
    TUsb = std::make_unique<TComponentUSB>(std::move(usb.source), std::move(usb.reportError));
    // The source has already started in the constructor, but it delivers from the event loop, so
    // handlers set here are in time.
    TUsb->OnUSBArrival = [this](TComponentUSB& sender) { UsbArrival(sender); };
    TUsb->OnUSBRemove = [this](TComponentUSB& sender) { UsbRemove(sender); };
    if (!TUsb->startError().empty()) m_debug->S("USB watch off: " + TUsb->startError());
}

TComIo::~TComIo() {
    try {
        if (m_port->isOpen()) m_port->close();
    } catch (...) {
        // Closing in a destructor must not throw; the port is gone either way.
    }
}

int TComIo::ComGetSer(std::int32_t timeoutMs) {
    const std::chrono::milliseconds timeout(timeoutMs < 0 ? 0 : timeoutMs);
    if (!m_clock.breathes() || timeout <= BreathingClock::kSlice) return m_port->readByte(timeout);
    const Nanos deadline = m_clock.now() + timeout;
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of ending early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - m_clock.now());
        // The last slice also covers a deadline that has already passed: the negative rest becomes
        // 0, a final look for a byte.
        if (left <= BreathingClock::kSlice) return m_port->readByte(std::max(left, std::chrono::milliseconds{0}));
        const int byte = m_port->readByte(BreathingClock::kSlice);
        if (byte >= 0) return byte;
        m_clock.breathe();
    }
}

void TComIo::ComWrite(std::span<const std::uint8_t> data) {
    const auto wire = std::chrono::ceil<std::chrono::milliseconds>(
        wireTime(data.size(), m_port->baudRate()));
    m_port->write(data, wire + kWriteMargin);
}

void TComIo::ComWriteStr(std::string_view s) {
    // Old input goes before the request, so that it cannot be read as its answer.
    m_port->purge();
    ComWrite({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void TComIo::ComFlush() {
    constexpr std::int32_t kQuietMs = 10;
    while (ComGetSer(kQuietMs) >= 0) {
    }
}

void TComIo::open() {
    m_port->open();
    if (cPortAfterOpen) cPortAfterOpen();
}

void TComIo::DisConnect() {
    if (!m_port->isOpen()) return;
    m_port->close();
    if (cPortAfterClose) cPortAfterClose();
}

void TComIo::UsbArrival(TComponentUSB&) {
    m_debug->S("ARRIVE: " + TUsb->Xmsg.devicePath);
}

void TComIo::UsbRemove(TComponentUSB&) {
    const std::string path = TUsb->Xmsg.devicePath;
    m_debug->S("REMOVE: " + path);
    const std::string selected = m_selectedPort ? m_selectedPort() : std::string();
    if (UsbPortName(path) == selected) m_debug->S("CLOSE COM");
}

std::string TComIo::UsbPortName(std::string_view path) {
    return TUsb ? TUsb->source().portName(path) : std::string();
}

} // namespace brivan
