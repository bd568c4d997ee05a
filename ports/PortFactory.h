#pragma once
// The port the window and the command-line tool hand to TComIo: it picks its backend from the
// name at every open.

#include "platform/SerialPort.h"

#include <memory>
#include <string>
#include <vector>

namespace brivan {

// A port whose open() uses the network port for names starting with "rfc2217://" (any case) and
// the native port otherwise. Name and rate set before open are remembered and handed on; the
// other operations go to the backend of the last open, and on a port never opened they fail like
// those of a closed port.
std::unique_ptr<SerialPort> makePort();

// The serial ports the system knows now: device paths such as /dev/ttyUSB0 on Linux, COM names on
// Windows. Pseudo-terminals and network ports are not listed.
std::vector<std::string> systemPortNames();

} // namespace brivan
