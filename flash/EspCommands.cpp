#include "flash/EspCommands.h"

#include "diag/uDebug.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace brivan {

namespace {

// Time-outs per byte of the answer, in ms.
constexpr std::int32_t kMemBeginTimeoutMs = 100;
constexpr std::int32_t kMemDataTimeoutMs = 500;
constexpr std::int32_t kMemEndTimeoutMs = 100;
constexpr std::int32_t kGreetingTimeoutMs = 100;
constexpr std::int32_t kEraseTimeoutMs = 30000;
constexpr std::int32_t kFlashBeginTimeoutMs = 5000;
constexpr std::int32_t kFlashDataTimeoutMs = 2000;
constexpr std::int32_t kFlashDeflBeginTimeoutMs = 2000;
constexpr std::int32_t kFlashDeflDataTimeoutMs = 15000;
// The device reads the whole region before it answers.
constexpr std::uint64_t kMd5BaseTimeoutMs = 5000;
constexpr std::uint64_t kMd5TimeoutMsPerMiB = 8000;

constexpr std::array<std::uint8_t, 4> kGreeting = {'O', 'H', 'A', 'I'};

// Number of blockSize blocks that hold size bytes, rounded up; cannot wrap around.
std::uint32_t blockCount(std::uint32_t size, std::uint32_t blockSize) {
    if (blockSize == 0) throw std::invalid_argument("flash block size 0");
    return size / blockSize + (size % blockSize != 0 ? 1 : 0);
}

int hexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

TEsp::TEsp(const EspLink& link, TStub& stub)
    : TEspRom(link, chipDescriptor(ChipType::Esp32)), m_stub(stub) {
    m_stub.InitStub(chip().chipType);
}

TEsp::~TEsp() {
    m_link.debug.S("ESP32 DESTROY");
}

void TEsp::InstallStub() {
    TComIo& io = m_link.comIo;
    const TStub& stub = m_stub;
    const std::uint32_t ramBlock = chip().ESP_RAM_BLOCK;
    StatusErr = m_link.slip.Response.Data();
    // A stub that cannot run must not reach the chip: a jump into unloaded RAM crashes it.
    stub.check(ramBlock);

    const auto memBegin = [&](std::uint32_t size, std::uint32_t blocks, std::uint32_t address,
                              const char* errorText) {
        io.Put(TINIT, 0);
        io.Put(TLONG, size);
        io.Put(TLONG, blocks);
        io.Put(TLONG, ramBlock);
        io.Put(TLONG, address);
        if (exchange(EspCommand::MEM_BEGIN, kMemBeginTimeoutMs) <= 0)
            throw Error(errorText, ErrorCause::NoAnswer);
        logResponse();
    };
    const auto memData = [&](const std::uint8_t* bytes, std::uint32_t len, std::uint32_t seq,
                             const char* errorText) {
        io.Put(TINIT, 0);
        io.Put(TLONG, len);
        io.Put(TLONG, seq);
        io.Put(TLONG, 0);
        io.Put(TLONG, 0);
        io.Put(TDATA, bytes, static_cast<std::uint16_t>(len));
        // The status is not judged: the greeting at the end shows whether the stub runs.
        const int result = exchange(EspCommand::MEM_DATA, kMemDataTimeoutMs);
        if (result <= 0) throw Error(errorText + std::to_string(result), ErrorCause::NoAnswer);
        logResponse();
    };

    const auto textSize = static_cast<std::uint32_t>(stub.TextBytes.size());
    memBegin(textSize, blockCount(textSize, ramBlock), stub.textStart, "Error MEM_BEGIN-TEXT");
    std::uint32_t seq = 0;
    for (std::uint32_t offset = 0; offset < textSize; ++seq) {
        const std::uint32_t len = std::min(textSize - offset, ramBlock);
        memData(stub.TextBytes.data() + offset, len, seq, "Error MEM_DATA-TEXT ");
        offset += len;
    }

    const auto dataSize = static_cast<std::uint32_t>(stub.DataBytes.size());
    memBegin(dataSize, 1, stub.dataStart, "Error MEM_BEGIN-DATA");
    memData(stub.DataBytes.data(), dataSize, 0, "Error MEM_DATA-DATA ");

    io.Put(TINIT, 0);
    io.Put(TLONG, 0);
    io.Put(TLONG, stub.entryAddr);
    if (exchange(EspCommand::MEM_END, kMemEndTimeoutMs) <= 0)
        throw Error("Error MEM_END", ErrorCause::NoAnswer);

    // Nothing may be sent now: the purge before a send would drop a greeting already received.
    const int result = m_link.slip.getPacket(kGreetingTimeoutMs, false);
    if (result != static_cast<int>(kGreeting.size()))
        throw Error("Error ENTRY", ErrorCause::NoAnswer);
    const std::uint8_t* greeting = m_link.slip.Response.raw.data();
    m_link.debug.BUFF(greeting, static_cast<std::int32_t>(kGreeting.size()));
    if (!std::equal(kGreeting.begin(), kGreeting.end(), greeting))
        throw Error("Error Entry-Code", ErrorCause::NoAnswer);
}

void TEsp::EraseChip() {
    TSlip& slip = m_link.slip;
    StatusErr = slip.Response.Data();
    // ERASE_FLASH has no payload; whatever the builder holds is not sent.
    slip.sendPacket(m_link.comIo.OutBuf.data(), 0,
                    static_cast<std::uint8_t>(EspCommand::ERASE_FLASH));
    const int result = slip.getPacket(kEraseTimeoutMs, true);
    logResponse();
    if (!statusOk(result))
        throw Error("Error ERASE_FLASH",
                    hasStatus(result) ? ErrorCause::Refused : ErrorCause::NoAnswer);
}

void TEsp::FlashStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t BlockSize) {
    TComIo& io = m_link.comIo;
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(ImageSize, BlockSize);
    const std::uint32_t erase = blocks * BlockSize;
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ERA: %d", {erase});
    log.F("ADR: %x", {Offset});
    io.Put(TINIT, 0);
    io.Put(TLONG, erase);
    io.Put(TLONG, blocks);
    io.Put(TLONG, BlockSize);
    io.Put(TLONG, Offset);
    if (exchange(EspCommand::FLASH_BEGIN, kFlashBeginTimeoutMs) <= 0)
        throw Error("Error Flash Start", ErrorCause::NoAnswer);
    Sequence = 0;
}

void TEsp::FlashWrite(const std::uint8_t* ptr, std::uint32_t size) {
    sendFlashBlock(EspCommand::FLASH_DATA, ptr, size, kFlashDataTimeoutMs, "Error Flash Write");
}

void TEsp::FlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                          std::uint32_t BlockSize) {
    TComIo& io = m_link.comIo;
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(CompSize, BlockSize);
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ADR: %x", {Offset});
    io.Put(TINIT, 0);
    io.Put(TLONG, ImageSize); // the stub needs the exact size of the inflated image
    io.Put(TLONG, blocks);
    io.Put(TLONG, BlockSize);
    io.Put(TLONG, Offset);
    const int result = exchange(EspCommand::FLASH_DEFL_BEGIN, kFlashDeflBeginTimeoutMs);
    if (result <= 0) throw Error("Error Flash_Defl Start", ErrorCause::NoAnswer);
    // A refused announcement (no room, a bad offset) would have every block refused or written
    // nowhere; stop here.
    if (!statusOk(result)) throw Error("Error Flash_Defl Start", ErrorCause::Refused);
    Sequence = 0;
}

void TEsp::FlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size) {
    sendFlashBlock(EspCommand::FLASH_DEFL_DATA, ptr, size, kFlashDeflDataTimeoutMs,
                   "Error Flash_Defl Write");
}

void TEsp::FlashDeflEnd(std::uint32_t timeoutMs) {
    TComIo& io = m_link.comIo;
    io.Put(TINIT, 0);
    io.Put(TLONG, 0);
    const auto perByteMs = static_cast<std::int32_t>(
        std::min<std::uint32_t>(timeoutMs, std::numeric_limits<std::int32_t>::max()));
    if (exchange(EspCommand::FLASH_DEFL_END, perByteMs) <= 0)
        throw Error("Error Flash_Defl End", ErrorCause::NoAnswer);
}

std::array<std::uint8_t, 16> TEsp::FlashMd5(std::uint32_t offset, std::uint32_t size) {
    TComIo& io = m_link.comIo;
    TSlip& slip = m_link.slip;
    StatusErr = slip.Response.Data();
    io.Put(TINIT, 0);
    io.Put(TLONG, offset);
    io.Put(TLONG, size);
    io.Put(TLONG, 0);
    io.Put(TLONG, 0);
    constexpr std::uint64_t kMiB = 1u << 20;
    const std::uint64_t timeoutMs =
        kMd5BaseTimeoutMs + (std::uint64_t{size} * kMd5TimeoutMsPerMiB + kMiB - 1) / kMiB;
    const int result = exchange(EspCommand::SPI_FLASH_MD5, static_cast<std::int32_t>(timeoutMs));
    if (result <= 0) throw Error("Error Flash MD5", ErrorCause::NoAnswer);
    m_link.debug.BUFF(slip.Response.raw.data(), result);

    // The stub sends the 16 digest bytes, the ROM 32 hexadecimal characters; the status bytes
    // follow. Some stubs leave the status out of Size, so the frame length decides.
    const std::uint8_t* data = slip.Response.Data();
    const int dataLength = result - static_cast<int>(kPacketHeaderSize);
    std::array<std::uint8_t, 16> digest{};
    int statusAt = 0;
    if (dataLength >= 32 + 1) {
        for (std::size_t i = 0; i < digest.size(); ++i) {
            const int high = hexDigit(data[2 * i]);
            const int low = hexDigit(data[2 * i + 1]);
            if (high < 0 || low < 0) throw Error("Error Flash MD5", ErrorCause::NoAnswer);
            digest[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        statusAt = 32;
    } else if (dataLength >= 16 + 1) {
        std::copy_n(data, digest.size(), digest.begin());
        statusAt = 16;
    } else {
        throw Error("Error Flash MD5", ErrorCause::NoAnswer);
    }
    if (data[statusAt] != 0) throw Error("Error Flash MD5", ErrorCause::Refused);
    return digest;
}

} // namespace brivan
