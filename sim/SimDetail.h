#pragma once
// Device facts and byte helpers shared by the board's source files (not a public header).

#include <cstdint>
#include <span>
#include <vector>

namespace brivan::sim::detail {

inline constexpr std::uint32_t kRomBaud = 115200;
inline constexpr std::uint32_t kMinBaud = 300;
inline constexpr std::uint32_t kMaxBaud = 5'000'000;
// Largest request the board takes: header, data block header and a 64 KiB block.
inline constexpr std::size_t kMaxFrame = 8 + 16 + 0x10000;

inline constexpr std::uint32_t kBootloaderOffset = 0x1000;
inline constexpr std::uint8_t kImageMagic = 0xE9;

// ESP32 memory map (technical reference manual): internal data RAM and instruction RAM (SRAM0
// plus SRAM1's instruction alias). Code runs only from the latter.
inline constexpr std::uint32_t kDramStart = 0x3FFAE000;
inline constexpr std::uint32_t kDramEnd = 0x40000000;
inline constexpr std::uint32_t kIramStart = 0x40070000;
inline constexpr std::uint32_t kIramEnd = 0x400C0000;

inline constexpr std::uint32_t kChipDetectRegister = 0x40001000;

// The ESP32's mask ROM (code from 0x40000000) and the entry points of its routines that public
// documentation gives (linker scripts of the vendor's framework): UART, SPI flash, MD5, inflate,
// delay, eFuse, reset. Each starts with a windowed ENTRY instruction.
inline constexpr std::uint32_t kRomStart = 0x40000000;
inline constexpr std::uint32_t kRomEnd = 0x40070000;
inline constexpr std::uint32_t kRomEntries[] = {
    0x40009200, 0x400092d0, 0x40009258, 0x400090cc, 0x40062a6c, 0x40062ccc, 0x40062c4c,
    0x40062c14, 0x40062d50, 0x40062ed8, 0x4006226c, 0x40062320, 0x400628b0, 0x40063238,
    0x4005da7c, 0x4005da9c, 0x4005db1c, 0x4005ef30, 0x40008534, 0x40008658, 0x4000824c};
// UART0's clock divider (integer [19:0], sixteenths [23:20]) and the clock the ROM loader runs
// it from: the 40 MHz crystal (an assumption: not confirmed on a board).
inline constexpr std::uint32_t kUart0ClockDivider = 0x3FF40014;
inline constexpr std::uint32_t kRomUartClockHz = 40'000'000;
// SPI1, the flash controller: a command bit in CMD starts an operation and clears when it is
// done; the read-ID command leaves the flash's three JEDEC ID bytes in W0, the first in [7:0].
inline constexpr std::uint32_t kSpi1Cmd = 0x3FF42000;
inline constexpr std::uint32_t kSpi1W0 = 0x3FF42080;
inline constexpr std::uint32_t kSpiCmdOperations = 0xFFFF0000;
inline constexpr std::uint32_t kSpiCmdRdid = 1u << 28;
// The board's flash answers the read-ID command as a Winbond W25Q part.
inline constexpr std::uint32_t kFlashManufacturer = 0xEF;
inline constexpr std::uint32_t kFlashMemoryType = 0x40;
inline constexpr std::uint32_t kEfuseBase = 0x3FF5A000;
inline constexpr std::uint32_t kEfuseEnd = 0x3FF5A100;
inline constexpr std::uint32_t kMacWord1 = 0x3FF5A004;
inline constexpr std::uint32_t kMacWord2 = 0x3FF5A008;

// Error codes after a failure status. ROM: documented codes. Stub: its own range from 0xC0.
namespace rom {
inline constexpr std::uint8_t kInvalidMessage = 0x05;
inline constexpr std::uint8_t kFailed = 0x06;
inline constexpr std::uint8_t kBadChecksum = 0x07;
inline constexpr std::uint8_t kDeflateError = 0x0B;
} // namespace rom
namespace stub {
inline constexpr std::uint8_t kBadLength = 0xC0;
inline constexpr std::uint8_t kBadChecksum = 0xC1;
inline constexpr std::uint8_t kBadSequence = 0xC2;
inline constexpr std::uint8_t kNotWriting = 0xC3;
inline constexpr std::uint8_t kFailed = 0xC4;
inline constexpr std::uint8_t kInflateError = 0xC5;
inline constexpr std::uint8_t kTooMuchData = 0xC6;
inline constexpr std::uint8_t kNotEnoughData = 0xC7;
inline constexpr std::uint8_t kOutOfRange = 0xC8;
inline constexpr std::uint8_t kNotImplemented = 0xFF;
} // namespace stub

inline std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}

inline void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The checksum the device checks on data blocks: 0xEF XOR every byte of the block.
inline std::uint32_t blockChecksum(std::span<const std::uint8_t> block) {
    std::uint8_t c = 0xEF;
    for (std::uint8_t b : block)
        c ^= b;
    return c;
}

// CRC-8 (polynomial 0x31, reflected) over the MAC bytes, for the eFuse word that holds it.
inline std::uint8_t macCrc8(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                            : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

inline std::uint32_t alignDown(std::uint32_t v, std::uint32_t a) {
    return v / a * a;
}
inline std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

} // namespace brivan::sim::detail
