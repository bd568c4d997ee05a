#include "link/U_Usb.h"

#include <algorithm>

namespace brivan {

TComponentUSB::TComponentUSB(std::unique_ptr<UsbEventSource> source, ErrorReport report)
    : m_source(std::move(source)), m_report(std::move(report)) {
    try {
        m_source->start([this](const UsbNotice& m) { notice(m); });
    } catch (const std::exception& e) {
        m_startError = e.what();
    } catch (...) {
        m_startError = "unknown error";
    }
}

void TComponentUSB::notice(const UsbNotice& m) noexcept {
    try {
        deviceChange(m);
    } catch (...) {
        if (!m_report) return;
        try {
            m_report(std::current_exception());
        } catch (...) {
            // A report that fails itself must not take the event loop down with it.
        }
    }
}

void TComponentUSB::deviceChange(const UsbNotice& m) {
    if (m.msg != kWmDeviceChange || m.deviceType != kDbtDevTypDeviceInterface) return;
    if (m.wParam == kDbtDeviceArrival) {
        Xmsg = m;
        if (OnUSBArrival) OnUSBArrival(*this);
    } else if (m.wParam == kDbtDeviceRemoveComplete) {
        Xmsg = m;
        if (OnUSBRemove) OnUSBRemove(*this);
    }
}

std::string usbRegistryKey(std::string_view devicePath) {
    // Positions count from 1 and a missing marker is 0, so that a path without "#VID" yields a
    // piece from its first character, and one without "#{" an empty piece.
    auto position = [&](std::string_view marker) -> std::ptrdiff_t {
        const auto at = devicePath.find(marker);
        return at == std::string_view::npos ? 0 : static_cast<std::ptrdiff_t>(at) + 1;
    };
    const std::ptrdiff_t vid = position("#VID");
    const std::ptrdiff_t brace = position("#{");
    const std::ptrdiff_t start = std::max<std::ptrdiff_t>(vid + 1, 1);
    const std::ptrdiff_t length = brace - vid;

    std::string key = "\\SYSTEM\\CurrentControlSet\\Enum\\USB\\";
    if (length > 0 && start <= static_cast<std::ptrdiff_t>(devicePath.size()))
        key += devicePath.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length));
    key += "Device Parameters\\";
    std::replace(key.begin(), key.end(), '#', '\\');
    return key;
}

} // namespace brivan
