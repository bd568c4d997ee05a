#pragma once
// The facts of each chip the uploader knows, as data. Addresses, magic values and offsets of a
// chip live in this table and nowhere else.

#include <array>
#include <cstdint>
#include <stdexcept>

namespace brivan {

// The chips there is a flasher stub image for; the value is the image's chip number.
enum class ChipType : std::uint8_t { Esp32 = 0, Esp32S2 = 1, Esp32S3 = 2, Esp32C3 = 3 };

struct ChipDescriptor {
    ChipType chipType; // also selects the flasher stub image
    // The ROM leaves a word at chipDetectReg that tells the chips apart; either magic value
    // means this chip.
    std::uint32_t chipDetectReg;
    std::uint32_t CHIP_DETECT_MAGIC_VALUE_1;
    std::uint32_t CHIP_DETECT_MAGIC_VALUE_2;
    // Flash offset of the second-stage boot loader; the run patches its header there.
    std::uint32_t BOOTLOADER_FLASH_OFFSET;
    // The MAC sits in two eFuse words at EFUSE_RD_REG_BASE plus these offsets: the high word
    // holds the first two bytes in its low 16 bits, the low word the last four.
    std::uint32_t EFUSE_RD_REG_BASE;
    std::uint32_t macHighWordOffset;
    std::uint32_t macLowWordOffset;
    // The reset into the boot loader holds IO0 low for 500 ms while the chip starts (the
    // longer of the two reset sequences of ConnectESP).
    bool FPGA_SLOW_BOOT;
    // The ROM loader can change the baud rate.
    bool CHANGE_BAUD;
    // Size of the blocks in which the ROM loader takes RAM uploads.
    std::uint32_t ESP_RAM_BLOCK;
};

// One row per supported chip.
// Sources: the ESP32 ROM leaves the chip-detect word 0x00F01D83 at 0x40001000, and the eFuse
// read registers start at 0x3FF5A000 with the MAC in the words at +4 and +8 (ESP32 Technical
// Reference Manual, eFuse controller); the second-stage boot loader sits at flash offset 0x1000
// (ESP-IDF flash layout); the ROM loader takes RAM uploads in blocks of 0x1800 bytes (serial
// protocol documentation). The ESP32 takes the reset sequence with the 500 ms boot-strap hold,
// and its ROM loader can change the baud rate.
inline constexpr std::array<ChipDescriptor, 1> kChipDescriptors = {{
    {.chipType = ChipType::Esp32,
     .chipDetectReg = 0x40001000,
     .CHIP_DETECT_MAGIC_VALUE_1 = 0x00F01D83,
     .CHIP_DETECT_MAGIC_VALUE_2 = 0,
     .BOOTLOADER_FLASH_OFFSET = 0x1000,
     .EFUSE_RD_REG_BASE = 0x3FF5A000,
     .macHighWordOffset = 8,
     .macLowWordOffset = 4,
     .FPGA_SLOW_BOOT = true,
     .CHANGE_BAUD = true,
     .ESP_RAM_BLOCK = 0x1800},
}};

// The chip's usual name ("ESP32").
constexpr const char* chipName(ChipType chip) {
    switch (chip) {
    case ChipType::Esp32:
        return "ESP32";
    case ChipType::Esp32S2:
        return "ESP32-S2";
    case ChipType::Esp32S3:
        return "ESP32-S3";
    case ChipType::Esp32C3:
        return "ESP32-C3";
    }
    return "?";
}

// The row of that chip. Throws std::out_of_range for a chip without one.
constexpr const ChipDescriptor& chipDescriptor(ChipType chip) {
    for (const ChipDescriptor& d : kChipDescriptors)
        if (d.chipType == chip) return d;
    throw std::out_of_range("no descriptor for this chip type");
}

} // namespace brivan
