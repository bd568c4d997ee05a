/*
 * Turns udev messages into UsbNotice records and keeps, for USB devices, the names of the serial
 * ports below them. start() opens the monitor and scans the ports already present; afterwards
 * readPending() takes the queued devices one by one and handle() sorts them by subsystem. A tty
 * only updates m_portsBelow, while a USB device also produces a notice. portName() answers from
 * that map alone and never asks udev, so its answers are as good as the scans and add events seen
 * so far. The map has no lock: calls belong on one thread.
 */
#include "link/UsbUdev.h"

#include "diag/StrNatComp.h"

#include <libudev.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brivan {

namespace {

struct DeviceUnref {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using DevicePtr = std::unique_ptr<udev_device, DeviceUnref>;

struct EnumerateUnref {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};

std::string text(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

} // namespace

// Owns both udev handles. Either may still be null when start() gives up halfway, hence the
// checks.
struct UdevUsbSource::Udev {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    ~Udev() {
        if (monitor != nullptr) udev_monitor_unref(monitor);
        if (context != nullptr) udev_unref(context);
    }
};

UdevUsbSource::UdevUsbSource() = default;
UdevUsbSource::~UdevUsbSource() = default;

void UdevUsbSource::start(Deliver deliver) {
    // Built in a local, so a throw at a later step releases what was opened and leaves m_udev and
    // m_deliver as they were.
    auto u = std::make_unique<Udev>();
    u->context = udev_new();
    if (u->context == nullptr) throw std::runtime_error("no udev");
    u->monitor = udev_monitor_new_from_netlink(u->context, "udev");
    if (u->monitor == nullptr) throw std::runtime_error("no udev monitor");
    // Serial ports are watched too, so that a port that appears after its USB device is known
    // before that device goes.
    if (udev_monitor_filter_add_match_subsystem_devtype(u->monitor, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(u->monitor, "tty", nullptr) < 0)
        throw std::runtime_error("udev monitor filter refused");
    if (const int rc = udev_monitor_enable_receiving(u->monitor); rc < 0)
        throw std::runtime_error(std::string("udev monitor: ") + std::strerror(-rc));
    m_udev = std::move(u);
    m_deliver = std::move(deliver);
    // Needs m_udev in place for its context. The scan runs after receiving is enabled: a port that
    // appears in between is queued on the monitor as well, and rememberPort() drops the double.
    rememberPortsBelow(nullptr);
}

int UdevUsbSource::fd() const {
    return m_udev ? udev_monitor_get_fd(m_udev->monitor) : -1;
}

void UdevUsbSource::readPending() {
    if (!m_udev) return;
    // The monitor's socket does not block: a null device means nothing more is waiting.
    while (DevicePtr device{udev_monitor_receive_device(m_udev->monitor)})
        handle(device.get());
}

void UdevUsbSource::handle(udev_device* device) {
    const std::string subsystem = text(udev_device_get_subsystem(device));
    const std::string action = text(udev_device_get_action(device));
    if (subsystem == "tty") {
        // A port's removal comes before its USB device's: keep it until the device goes.
        if (action == "add") rememberPort(device);
        return;
    }
    if (subsystem != "usb" || text(udev_device_get_devtype(device)) != "usb_device") return;

    UsbNotice m;
    m.devicePath = text(udev_device_get_syspath(device));
    if (action == "add") {
        // Must precede the delivery, because an arrival handler may ask portName() for this
        // device.
        rememberPortsBelow(device);
        m.wParam = kDbtDeviceArrival;
        m.deviceType = kDbtDevTypDeviceInterface;
    } else if (action == "remove") {
        m.wParam = kDbtDeviceRemoveComplete;
        m.deviceType = kDbtDevTypDeviceInterface;
    } else {
        // No device type is set here, so the notice cannot pass for a device-interface arrival or
        // removal.
        m.wParam = kDbtDevNodesChanged;
    }
    if (m_deliver) m_deliver(m);
    // Erased only after the handlers have run, since they look up the port by this path. Without
    // it, a later device at the same syspath would inherit the old names.
    if (action == "remove") m_portsBelow.erase(m.devicePath);
}

void UdevUsbSource::rememberPortsBelow(udev_device* usbDevice) {
    std::unique_ptr<udev_enumerate, EnumerateUnref> e{udev_enumerate_new(m_udev->context)};
    if (!e) return;
    udev_enumerate_add_match_subsystem(e.get(), "tty");
    if (usbDevice != nullptr) udev_enumerate_add_match_parent(e.get(), usbDevice);
    if (udev_enumerate_scan_devices(e.get()) < 0) return;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        // Null when the port vanished between the scan and this lookup; it is then skipped.
        DevicePtr tty{udev_device_new_from_syspath(m_udev->context, udev_list_entry_get_name(entry))};
        if (tty) rememberPort(tty.get());
    }
}

void UdevUsbSource::rememberPort(udev_device* tty) {
    // The parent belongs to the child and is released with it.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (usb == nullptr) return;
    std::string name = text(udev_device_get_devnode(tty));
    if (name.empty()) name = "/dev/" + text(udev_device_get_sysname(tty));
    // Creates the list on first use. A port can come here twice, from a scan and from its own add
    // event, so known names are left out.
    auto& names = m_portsBelow[text(udev_device_get_syspath(usb))];
    if (std::find(names.begin(), names.end(), name) != names.end()) return;
    names.push_back(std::move(name));
    // Kept sorted on insertion, so that portName() can take the front: /dev/ttyUSB2 goes before
    // /dev/ttyUSB10.
    SortPortList(names);
}

std::string UdevUsbSource::portName(std::string_view devicePath) {
    const auto it = m_portsBelow.find(devicePath);
    return it == m_portsBelow.end() || it->second.empty() ? std::string() : it->second.front();
}

} // namespace brivan
