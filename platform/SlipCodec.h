#pragma once
// SLIP (RFC 1055) byte stuffing, shared by the uploader's framer and the simulator.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivan::slip {

inline constexpr std::uint8_t kEnd = 0xC0;
inline constexpr std::uint8_t kEsc = 0xDB;
inline constexpr std::uint8_t kEscEnd = 0xDC;
inline constexpr std::uint8_t kEscEsc = 0xDD;

// Escapes `in` into `out` (no frame delimiters) and returns the number of bytes written.
// `out` must hold 2 * in.size() bytes.
inline std::size_t escape(std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::size_t n = 0;
    for (std::uint8_t b : in) {
        if (b == kEnd) {
            out[n++] = kEsc;
            out[n++] = kEscEnd;
        } else if (b == kEsc) {
            out[n++] = kEsc;
            out[n++] = kEscEsc;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// Worst-case size of a whole frame for a packet of `packetBytes` bytes.
constexpr std::size_t maxFrameSize(std::size_t packetBytes) {
    return 2 + 2 * packetBytes;
}

} // namespace brivan::slip
