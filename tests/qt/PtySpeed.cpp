// Kept apart from PtyPair.cpp: the kernel's termios2 (which carries custom rates) cannot be
// declared beside the C library's termios.

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>
#include <stdexcept>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace brivan::test {

std::uint32_t terminalSpeed(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) throw std::runtime_error("TCGETS2 failed");
    return t.c_ospeed;
}

} // namespace brivan::test
