#pragma once
// Writing the flash through the ESP32's ROM loader alone, for when no flasher stub can run: what
// the ROM needs to be told, and how long it may take.

#include <cstdint>
#include <span>
#include <vector>

namespace brivan {

// The flash the uploader writes: 4 MB (the size the factory image's header is patched to), in
// the geometry common SPI NOR parts share.
inline constexpr std::uint32_t kFlashSize = 0x400000;
inline constexpr std::uint32_t kFlashBlockSize = 0x10000;
inline constexpr std::uint32_t kFlashSectorSize = 0x1000;
inline constexpr std::uint32_t kFlashPageSize = 0x100;
inline constexpr std::uint32_t kFlashStatusMask = 0xFFFF;

// The ROM's receive buffer is small: compressed data travels in blocks of this size.
inline constexpr std::uint32_t kRomBlockSize = 0x400;

// The answer to a BEGIN comes after the ROM has erased the region it announced (typically 45 ms
// per 4 KiB sector, slow chips several times that): 30 s per MiB, never less than 3 s.
std::uint32_t romEraseTimeoutMs(std::uint32_t eraseSize);
// The answer to a data block comes after the ROM has inflated and programmed it (typically
// 2.8 ms per KiB): 3 s plus 30 ms per KiB written.
std::uint32_t romBlockTimeoutMs(std::uint32_t writtenBytes);

// How many image bytes each blockSize block of a zlib stream yields when inflated in order, as
// the ROM does it. Throws brivan::Error when the stream is broken.
std::vector<std::uint32_t> inflatedBlockSizes(std::span<const std::uint8_t> zlibStream,
                                              std::uint32_t blockSize);

} // namespace brivan
