// TEsp's flash commands through the ROM loader alone.

#include "flash/RomCommands.h"

#include "diag/uDebug.h"
#include "platform/Error.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace brivan {

namespace {

// SPI_ATTACH and SPI_SET_PARAMS answer at once.
constexpr std::chrono::milliseconds kRomSetupTimeout{3000};

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kEraseMsPerMiB = 30000;
constexpr std::uint64_t kMinEraseMs = 3000;
constexpr std::uint64_t kBlockBaseMs = 3000;
constexpr std::uint64_t kBlockMsPerKiB = 30;

// SPI1, the flash controller: the read-ID command bit of CMD clears when the flash's answer
// is in W0, its first byte in [7:0].
constexpr std::uint32_t kSpi1Cmd = 0x3FF42000;
constexpr std::uint32_t kSpi1W0 = 0x3FF42080;
constexpr std::uint32_t kSpiCmdRdid = 1u << 28;
// Each poll is a request of its own: the command takes microseconds.
constexpr int kFlashIdPolls = 5;
// Capacity codes of parts from 64 KiB to 2 GiB.
constexpr std::uint8_t kSmallestCapacity = 0x10;
constexpr std::uint8_t kLargestCapacity = 0x1F;

} // namespace

std::string FlashId::text() const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", manufacturer, memoryType, capacity);
    return buf;
}

std::uint64_t FlashId::size() const {
    if (capacity < kSmallestCapacity || capacity > kLargestCapacity) return 0;
    return std::uint64_t{1} << capacity;
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
    return std::to_string(bytes / 1024) + " KiB";
}

std::uint32_t blockCount(std::uint32_t size, std::uint32_t blockSize) {
    if (blockSize == 0) throw std::invalid_argument("flash block size 0");
    return size / blockSize + (size % blockSize != 0 ? 1 : 0);
}

std::uint32_t romEraseTimeoutMs(std::uint32_t eraseSize) {
    const std::uint64_t ms = (std::uint64_t{eraseSize} * kEraseMsPerMiB + kMiB - 1) / kMiB;
    return static_cast<std::uint32_t>(std::max(ms, kMinEraseMs));
}

std::uint32_t romBlockTimeoutMs(std::uint32_t writtenBytes) {
    return static_cast<std::uint32_t>(kBlockBaseMs +
                                      (std::uint64_t{writtenBytes} * kBlockMsPerKiB + 1023) / 1024);
}

std::vector<std::uint32_t> inflatedBlockSizes(std::span<const std::uint8_t> zlibStream,
                                              std::uint32_t blockSize) {
    if (blockSize == 0) throw std::invalid_argument("block size 0");
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw Error("zlib: inflateInit failed");
    std::vector<std::uint32_t> sizes;
    std::array<std::uint8_t, 16384> sink;
    int rc = Z_OK;
    for (std::size_t at = 0; at < zlibStream.size(); at += blockSize) {
        const std::size_t n = std::min<std::size_t>(blockSize, zlibStream.size() - at);
        zs.next_in = const_cast<Bytef*>(zlibStream.data() + at);
        zs.avail_in = static_cast<uInt>(n);
        std::uint64_t produced = 0;
        do {
            zs.next_out = sink.data();
            zs.avail_out = static_cast<uInt>(sink.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            produced += sink.size() - zs.avail_out;
        } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
        sizes.push_back(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(produced, std::numeric_limits<std::uint32_t>::max())));
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw Error("zlib: the compressed image is broken");
    return sizes;
}

void TEspRom::RomAttachFlash(std::uint32_t flashSize) {
    // Pin configuration 0: the default flash pins.
    const TAnswer attach = exchange(EspCommand::SPI_ATTACH, {0, 0}, kRomSetupTimeout);
    if (!attach.ok()) throw answerError("Error SPI_ATTACH", attach, kRomSetupTimeout);

    // Without the geometry the ROM may take the flash for smaller than it is. Flash id 0.
    const TAnswer params = exchange(
        EspCommand::SPI_SET_PARAMS,
        {0, flashSize, kFlashBlockSize, kFlashSectorSize, kFlashPageSize, kFlashStatusMask},
        kRomSetupTimeout);
    if (!params.ok())
        throw Error("Error SPI_SET_PARAMS",
                    params.hasStatus() ? ErrorCause::Refused : ErrorCause::NoAnswer);
}

FlashId TEspRom::ReadFlashId() {
    WriteReg(kSpi1W0, 0);
    WriteReg(kSpi1Cmd, kSpiCmdRdid);
    for (int poll = 0; poll < kFlashIdPolls; ++poll) {
        std::uint32_t cmd = 0;
        ReadReg(kSpi1Cmd, cmd);
        if ((cmd & kSpiCmdRdid) != 0) continue;
        std::uint32_t w0 = 0;
        ReadReg(kSpi1W0, w0);
        return {static_cast<std::uint8_t>(w0), static_cast<std::uint8_t>(w0 >> 8),
                static_cast<std::uint8_t>(w0 >> 16)};
    }
    throw Error("Error Flash ID\nThe flash controller did not finish reading the flash's ID.",
                ErrorCause::NoAnswer);
}

void TEspRom::RomEraseChip(std::uint32_t flashSize) {
    // A write of nothing whose announced region is the whole flash: the ROM erases it all
    // before it answers.
    const TAnswer answer = exchange(EspCommand::FLASH_BEGIN, {flashSize, 0, kRomBlockSize, 0},
                                    std::chrono::milliseconds(romEraseTimeoutMs(flashSize)));
    logResponse();
    if (!answer.ok())
        throw Error("Error ERASE_FLASH",
                    answer.hasStatus() ? ErrorCause::Refused : ErrorCause::NoAnswer);
}

void TEspRom::RomFlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize,
                                std::uint32_t CompSize, std::uint32_t BlockSize) {
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(CompSize, BlockSize);
    // The ROM erases exactly the region it is told before writing into it: whole sectors.
    const std::uint64_t erase =
        (std::uint64_t{ImageSize} + kFlashSectorSize - 1) / kFlashSectorSize * kFlashSectorSize;
    if (erase > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("image larger than 4 GiB");
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ADR: %x", {Offset});
    const auto eraseSize = static_cast<std::uint32_t>(erase);
    const TAnswer answer =
        exchange(EspCommand::FLASH_DEFL_BEGIN, {eraseSize, blocks, BlockSize, Offset},
                 std::chrono::milliseconds(romEraseTimeoutMs(eraseSize)));
    // Unlike the stub's, the ROM's refusal matters here: it has erased nothing.
    if (!answer.ok())
        throw Error("Error Flash_Defl Start",
                    answer.hasStatus() ? ErrorCause::Refused : ErrorCause::NoAnswer);
    Sequence = 0;
}

void TEspRom::RomFlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size,
                                std::uint32_t inflatedSize) {
    sendFlashBlock(EspCommand::FLASH_DEFL_DATA, {ptr, size},
                   std::chrono::milliseconds(romBlockTimeoutMs(inflatedSize)),
                   "Error Flash_Defl Write");
}

} // namespace brivan
