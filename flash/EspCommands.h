#pragma once
// TEsp: the connection to an ESP32 with what runs over it once the flasher stub is known — the
// stub upload and the flash commands.

#include "flash/RomCommands.h"
#include "flash/uStub.h"
#include "link/uEsp.h"

#include <array>
#include <cstdint>
#include <span>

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
    // Erases the whole flash of flashSize bytes; waits as long as a chip erase of that size
    // may take at data-sheet maximum times (5 s plus 12.5 s per MiB).
    void EraseChip(std::uint32_t flashSize = kFlashSize);
    // Announces an uncompressed write of ImageSize bytes at Offset in BlockSize blocks.
    void FlashStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t BlockSize);
    // Sends one block of at most kMaxBlockSize bytes; Sequence counts accepted blocks.
    void FlashWrite(const std::uint8_t* ptr, std::uint32_t size);
    // Announces a compressed write: ImageSize bytes of image travelling as CompSize bytes of one
    // zlib stream, in BlockSize blocks. Throws "Error Flash_Defl Start" when the answer is
    // missing or refuses.
    void FlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                        std::uint32_t BlockSize);
    // Sends one block of at most kMaxBlockSize bytes of the zlib stream. A block the stub
    // answers with a length or checksum error (it arrived damaged) is sent again, at most
    // kDamagedBlockResends times.
    void FlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size);
    static constexpr int kDamagedBlockResends = 2;
    // Sends a data frame of `size` bytes (at most kMaxBlockSize) with no write announced and a
    // sequence number no write ever reaches, and returns the error code the device answers it
    // with: our stub's "not writing" (0xC3), or "out of sequence" (0xC2) while a write is open,
    // when the frame arrived whole; a length or checksum error when it arrived damaged. Throws
    // "Error Flash_Defl Write" when no answer comes.
    std::uint8_t ProbeDataFrame(std::uint32_t size);
    // Ends a compressed write; timeoutMs is the answer's time-out per byte.
    void FlashDeflEnd(std::uint32_t timeoutMs);
    // MD5 digest of `size` bytes of flash at `offset`, computed by the device. pendingWrite:
    // bytes the device may still have to erase and program before it answers (our stub
    // acknowledges blocks before writing them). Waits 5 s plus 8 s per MiB read plus 44 s per
    // MiB pending (block erase and page program at data-sheet maximum times). Throws
    // "Error Flash MD5".
    std::array<std::uint8_t, 16> FlashMd5(std::uint32_t offset, std::uint32_t size,
                                          std::uint32_t pendingWrite = 0);

    // Our stub's error codes for a data block that arrived damaged, and for one that arrived
    // with no write announced.
    static constexpr std::uint8_t kStubBadLength = 0xC0;
    static constexpr std::uint8_t kStubBadChecksum = 0xC1;
    static constexpr std::uint8_t kStubBadSequence = 0xC2;
    static constexpr std::uint8_t kStubNotWriting = 0xC3;

private:
    // The steps of InstallStub: announcing a RAM segment, sending one block of it, and the
    // started stub's greeting. Each throws its errorText with why.
    void memBegin(std::uint32_t size, std::uint32_t blocks, std::uint32_t address,
                  const char* errorText);
    void memData(std::span<const std::uint8_t> bytes, std::uint32_t seq, const char* errorText);
    void awaitGreeting();
    // The digest an MD5 answer carries, as FlashMd5 returns it.
    static std::array<std::uint8_t, 16> md5Digest(const TAnswer& answer, std::uint32_t offset,
                                                  std::uint32_t size);

    TStub& m_stub;
};

} // namespace brivan
