#pragma once
// A device tree mocked by umockdev, with USB serial adapters to plug and unplug. Needs the
// program to run under umockdev-wrapper.

#include <umockdev.h>

#include <string>

namespace brivan::test {

// A USB serial adapter in the mocked tree: the USB device, its interface, its serial port.
struct Adapter {
    std::string usb;
    std::string interface;
    std::string tty;
};

class MockTree {
public:
    MockTree() : m_bed(umockdev_testbed_new()) {}
    ~MockTree() { g_object_unref(m_bed); }
    MockTree(const MockTree&) = delete;
    MockTree& operator=(const MockTree&) = delete;

    // Adding a device sends its "add" event.
    std::string addUsbDevice(const char* name) {
        return take(umockdev_testbed_add_device(m_bed, "usb", name, nullptr, "idVendor", "10c4",
                                                "idProduct", "ea60", nullptr, "DEVTYPE",
                                                "usb_device", nullptr));
    }
    // The interface (number `interface`) and the port below a USB device, as a driver's probe
    // adds them.
    void addPort(Adapter& a, const char* ttyName, int interface = 0) {
        const std::string interfaceName =
            a.usb.substr(a.usb.rfind('/') + 1) + ":1." + std::to_string(interface);
        a.interface =
            take(umockdev_testbed_add_device(m_bed, "usb", interfaceName.c_str(), a.usb.c_str(),
                                             nullptr, "DEVTYPE", "usb_interface", nullptr));
        const std::string node = std::string("/dev/") + ttyName;
        a.tty = take(umockdev_testbed_add_device(m_bed, "tty", ttyName, a.interface.c_str(),
                                                 nullptr, "DEVNAME", node.c_str(), nullptr));
    }
    Adapter addAdapter(const char* usbName, const char* ttyName) {
        Adapter a{addUsbDevice(usbName), {}, {}};
        addPort(a, ttyName);
        return a;
    }
    // The kernel's order: the port goes first, then the interface, then the USB device; and the
    // tree has forgotten all three before anyone reads the events.
    void unplug(const Adapter& a) {
        for (const auto* path : {&a.tty, &a.interface, &a.usb})
            umockdev_testbed_uevent(m_bed, path->c_str(), "remove");
        for (const auto* path : {&a.tty, &a.interface, &a.usb})
            umockdev_testbed_remove_device(m_bed, path->c_str());
    }
    void uevent(const std::string& path, const char* action) {
        umockdev_testbed_uevent(m_bed, path.c_str(), action);
    }

private:
    static std::string take(gchar* s) {
        std::string out = s != nullptr ? s : "";
        g_free(s);
        return out;
    }
    UMockdevTestbed* m_bed;
};

} // namespace brivan::test
