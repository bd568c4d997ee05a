#pragma once
// Windows: USB device-interface notices through a hidden window, and the port name of a USB
// device from the registry. Built only on Windows.

#ifdef _WIN32

#include "link/U_Usb.h"

namespace brivan {

class WinUsbSource final : public UsbEventSource {
public:
    WinUsbSource() = default;
    ~WinUsbSource() override;
    WinUsbSource(const WinUsbSource&) = delete;
    WinUsbSource& operator=(const WinUsbSource&) = delete;

    // Creates the hidden window on the calling thread, whose message loop then delivers, and
    // registers it for the USB device interface class. Throws std::runtime_error with the
    // system's error number when either fails.
    void start(Deliver deliver) override;
    // The "PortName" value under the device's key (see usbRegistryKey), or "".
    std::string portName(std::string_view devicePath) override;

    // The window procedure's part; never throws.
    void deviceChange(std::uintptr_t wParam, std::intptr_t lParam) noexcept;

private:
    void* m_window = nullptr;       // HWND
    void* m_notification = nullptr; // HDEVNOTIFY
    Deliver m_deliver;
};

} // namespace brivan

#endif
