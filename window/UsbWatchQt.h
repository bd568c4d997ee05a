#pragma once
// The USB watch's notice source for the platform the program runs on, driven by the Qt event loop
// of the user-interface thread. The window hands it to TComIo, which owns the watch.

#include "link/U_Usb.h"

#include <memory>

namespace brivan {

// Needs a QCoreApplication and must be started on its thread. On Linux the udev monitor, on
// Windows the hidden notification window; elsewhere a source that does not start.
std::unique_ptr<UsbEventSource> makeUsbEventSource();

} // namespace brivan
