#include "window/UsbWatchQt.h"

#include <stdexcept>

#if defined(__linux__)
#include "link/UsbUdev.h"

#include <QSocketNotifier>
#elif defined(_WIN32)
#include "link/UsbWin.h"
#endif

namespace brivan {

namespace {

#if defined(__linux__)
class QtUdevSource final : public UsbEventSource {
public:
    void start(Deliver deliver) override {
        m_udev.start(std::move(deliver));
        m_notifier = std::make_unique<QSocketNotifier>(m_udev.fd(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            try {
                m_udev.readPending();
            } catch (...) {
                // Out of memory while reading a notice: lose it rather than the event loop.
            }
        });
    }
    std::string portName(std::string_view devicePath) override { return m_udev.portName(devicePath); }

private:
    UdevUsbSource m_udev;
    std::unique_ptr<QSocketNotifier> m_notifier; // after m_udev, so it goes first
};
#elif !defined(_WIN32)
class NoUsbSource final : public UsbEventSource {
public:
    void start(Deliver) override { throw std::runtime_error("not supported on this system"); }
    std::string portName(std::string_view) override { return {}; }
};
#endif

} // namespace

std::unique_ptr<UsbEventSource> makeUsbEventSource() {
#if defined(__linux__)
    return std::make_unique<QtUdevSource>();
#elif defined(_WIN32)
    // Qt's event loop dispatches the messages of every window of its thread, the hidden one too.
    return std::make_unique<WinUsbSource>();
#else
    return std::make_unique<NoUsbSource>();
#endif
}

} // namespace brivan
