#pragma once
// TEsp: the connection to an ESP32 with what runs over it once the flasher stub is known — the
// stub upload and the flash commands.

#include "flash/RomCommands.h"
#include "flash/uStub.h"
#include "link/uEsp.h"

#include <array>
#include <cstdint>

namespace brivan {

// The ESP32 connection. Constructing it loads the ESP32 stub image into the stub holder (throws
// what TStub::InitStub throws); destroying it logs "ESP32 DESTROY". Errors as for TeMain.
class TEsp final : public TEspRom {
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

private:
    TStub& m_stub;
};

} // namespace brivan
