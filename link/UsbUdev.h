#pragma once
// Linux: USB devices coming and going, from the udev monitor. Needs no event loop of its own:
// whoever runs the user-interface loop calls readPending() when fd() becomes readable.

#include "link/U_Usb.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct udev_device;

namespace brivan {

class UdevUsbSource final : public UsbEventSource {
public:
    UdevUsbSource();
    ~UdevUsbSource() override;

    // Opens the monitor for USB devices and serial ports and learns which serial ports hang
    // below which USB device. Throws std::runtime_error when udev or its monitor is missing.
    void start(Deliver deliver) override;
    // The device node of the serial port below the USB device with that syspath ("/dev/ttyUSB0";
    // the first in natural order when there are several), or "". A removed device keeps its
    // ports until its removal has been delivered, since the device tree no longer has them.
    std::string portName(std::string_view devicePath) override;

    // The monitor's file descriptor, readable when notices wait; -1 before start.
    int fd() const;
    // Handles every waiting notice; returns at once when there is none. A USB device's add and
    // remove go to deliver as arrival and removal, its other actions as a device-node change.
    void readPending();

private:
    struct Udev;
    void handle(udev_device* device);
    // usbDevice null: every serial port of the system.
    void rememberPortsBelow(udev_device* usbDevice);
    void rememberPort(udev_device* tty);

    std::unique_ptr<Udev> m_udev;
    Deliver m_deliver;
    std::map<std::string, std::vector<std::string>, std::less<>> m_portsBelow;
};

} // namespace brivan
