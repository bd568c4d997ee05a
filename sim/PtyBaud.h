#pragma once

#include <cstdint>

namespace brivan::sim {

// The output rate set on the terminal `fd` (any rate, not only the classic ones); 0 when it
// cannot be read.
std::uint32_t ptyBaud(int fd);

} // namespace brivan::sim
