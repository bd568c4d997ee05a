#pragma once
// Writing the flash through the ESP32's ROM loader alone, for when no flasher stub can run: what
// the ROM needs to be told, and how long it may take.

#include "flash/FlashBlocks.h"

#include <cstdint>
#include <span>
#include <string>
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

// The flash's JEDEC ID as its read-ID command answers it.
struct FlashId {
    std::uint8_t manufacturer = 0;
    std::uint8_t memoryType = 0;
    std::uint8_t capacity = 0; // log2 of the size in bytes, for the parts that follow the rule
    // "EF4016": the three bytes in the order the flash sends them.
    std::string text() const;
    // The size the capacity byte tells, or 0 when it tells none (no flash answered: 00 or FF).
    std::uint64_t size() const;
};

// "4 MB", "512 KiB".
std::string sizeText(std::uint64_t bytes);

// Number of blockSize blocks that hold size bytes, rounded up; cannot wrap around. Throws
// std::invalid_argument when blockSize is 0.
std::uint32_t blockCount(std::uint32_t size, std::uint32_t blockSize);

// How many image bytes each blockSize block of a zlib stream yields when inflated in order, as
// the ROM does it. Throws brivan::Error when the stream is broken.
std::vector<std::uint32_t> inflatedBlockSizes(std::span<const std::uint8_t> zlibStream,
                                              std::uint32_t blockSize);

// The part of TEsp (flash/EspCommands.h) that the ROM loader understands on its own: flash
// writes with no stub. The ROM answers with four status bytes; a failure status ends the step
// as the stub path's refusals do. Errors as for TeMain.
class TEspRom : public TFlashBlocks {
public:
    // Attaches the flash on the default pins (SPI_ATTACH) and tells the ROM its geometry for
    // flashSize bytes (SPI_SET_PARAMS). Must come before the first flash command. Throws
    // "Error SPI_ATTACH" or "Error SPI_SET_PARAMS".
    void RomAttachFlash(std::uint32_t flashSize);
    // Reads the flash's JEDEC ID through the flash controller's registers (READ_REG and
    // WRITE_REG, which the ROM loader and our stub both take). The flash must be attached.
    // Throws "Error Flash ID" when the controller does not finish, and what ReadReg/WriteReg
    // throw.
    FlashId ReadFlashId();
    // Erases flashSize bytes from address 0 (FLASH_BEGIN announcing no blocks); waits as long as
    // romEraseTimeoutMs allows for them. Throws "Error ERASE_FLASH".
    void RomEraseChip(std::uint32_t flashSize);
    // Announces a compressed write. The ROM erases ImageSize rounded up to whole sectors at
    // Offset before it answers (waits romEraseTimeoutMs of that). Throws "Error Flash_Defl Start"
    // when the answer is missing or refuses.
    void RomFlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                           std::uint32_t BlockSize);
    // Sends one block of the zlib stream (at most kRomBlockSize bytes for a real ROM) that
    // inflates to inflatedSize bytes; the ROM writes them before it answers (waits
    // romBlockTimeoutMs of that). Failures as TEsp::FlashDeflWrite.
    void RomFlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size, std::uint32_t inflatedSize);

protected:
    using TFlashBlocks::TFlashBlocks;
};

} // namespace brivan
