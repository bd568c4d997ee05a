#pragma once
// TEsp: the connection to an ESP32 with what runs over it once the flasher stub is known — the
// stub upload and the flash commands.

#include "flash/uStub.h"
#include "link/uEsp.h"

#include <array>
#include <cstdint>

namespace brivan {

// The ESP32 connection. Constructing it loads the ESP32 stub image into the stub holder (throws
// what TStub::InitStub throws); destroying it logs "ESP32 DESTROY". Errors as for TeMain.
class TEsp final : public TeMain {
public:
    TEsp(const EspLink& link, TStub& stub);
    ~TEsp() override;

    // Checks the image in the stub holder, loads it into RAM, starts it and waits for its
    // greeting. Throws before sending anything when the image cannot run (see TStub::check).
    void InstallStub();
    // Erases the whole flash; the answer may take up to 30 s.
    void EraseChip();
    // Announces an uncompressed write of ImageSize bytes at Offset in BlockSize blocks.
    void FlashStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t BlockSize);
    // Sends one block of at most kMaxBlockSize bytes; Sequence counts accepted blocks.
    void FlashWrite(const std::uint8_t* ptr, std::uint32_t size);
    // Announces a compressed write: ImageSize bytes of image travelling as CompSize bytes of one
    // zlib stream, in BlockSize blocks. Throws "Error Flash_Defl Start" when the answer is
    // missing or refuses.
    void FlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                        std::uint32_t BlockSize);
    // Sends one block of at most kMaxBlockSize bytes of the zlib stream.
    void FlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size);
    // Ends a compressed write; timeoutMs is the answer's time-out per byte.
    void FlashDeflEnd(std::uint32_t timeoutMs);
    // MD5 digest of `size` bytes of flash at `offset`, computed by the device. Waits at least
    // 5 s plus 8 s per MiB. Throws "Error Flash MD5".
    std::array<std::uint8_t, 16> FlashMd5(std::uint32_t offset, std::uint32_t size);

    // --- Flash through the ROM loader alone, no stub (flash/RomFlash.cpp) ---
    // The ROM answers with four status bytes; a failure status ends the step as the stub
    // path's refusals do.

    // Attaches the flash on the default pins (SPI_ATTACH) and tells the ROM its geometry for
    // flashSize bytes (SPI_SET_PARAMS). Must come before the first flash command. Throws
    // "Error SPI_ATTACH" or "Error SPI_SET_PARAMS".
    void RomAttachFlash(std::uint32_t flashSize);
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
    // romBlockTimeoutMs of that). Failures as FlashDeflWrite.
    void RomFlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size,
                           std::uint32_t inflatedSize);

    // Sequence number of the next flash data block.
    std::int32_t Sequence = 0;

private:
    void sendFlashBlock(EspCommand cmd, const std::uint8_t* ptr, std::uint32_t size,
                        std::int32_t timeoutMs, const char* noAnswerText);

    TStub& m_stub;
};

} // namespace brivan
