// Kept apart: the kernel's termios2, which carries arbitrary rates, clashes with <termios.h>.

#include "sim/PtyBaud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace brivan::sim {

std::uint32_t ptyBaud(int fd) {
    termios2 tio{};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

} // namespace brivan::sim
