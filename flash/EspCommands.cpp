#include "flash/EspCommands.h"

#include "diag/uDebug.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivan {

namespace {

// Time-outs per byte of the answer, in ms.
constexpr std::int32_t kMemBeginTimeoutMs = 100;
constexpr std::int32_t kMemDataTimeoutMs = 500;
constexpr std::int32_t kMemEndTimeoutMs = 100;
constexpr std::int32_t kGreetingTimeoutMs = 100;
// A chip erase at data-sheet maximum times: 50 s for a 32 Mbit part.
constexpr std::uint64_t kEraseBaseMs = 5000;
constexpr std::uint64_t kEraseMsPerMiB = 12500;
constexpr std::int32_t kFlashBeginTimeoutMs = 5000;
constexpr std::int32_t kFlashDataTimeoutMs = 2000;
constexpr std::int32_t kFlashDeflBeginTimeoutMs = 2000;
constexpr std::int32_t kFlashDeflDataTimeoutMs = 15000;
// The device reads the whole region before it answers.
constexpr std::uint64_t kMd5BaseTimeoutMs = 5000;
constexpr std::uint64_t kMd5TimeoutMsPerMiB = 8000;
// What is still to be written before the answer: 64 KiB block erases at 2 s and 256-byte page
// programs at 3 ms, the data-sheet maximum times of common 32 Mbit parts.
constexpr std::uint64_t kPendingWriteMsPerMiB = 32000 + 12000;
constexpr std::uint64_t kMiB = 1u << 20;

std::int32_t msPerMiB(std::uint64_t bytes, std::uint64_t ms) {
    const std::uint64_t total = (bytes * ms + kMiB - 1) / kMiB;
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(total, std::numeric_limits<std::int32_t>::max()));
}

constexpr std::array<std::uint8_t, 4> kGreeting = {'O', 'H', 'A', 'I'};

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
        putWords({size, blocks, ramBlock, address});
        const int result = exchange(EspCommand::MEM_BEGIN, kMemBeginTimeoutMs);
        if (result <= 0)
            throw Error(errorText + noAnswer(result, kMemBeginTimeoutMs), ErrorCause::NoAnswer);
        logResponse();
        // A refused segment leaves the chip to run a stub without its code or its data.
        if (!statusOk(result)) throw Error(errorText + refusal(result), ErrorCause::Refused);
    };
    const auto memData = [&](const std::uint8_t* bytes, std::uint32_t len, std::uint32_t seq,
                             const char* errorText) {
        putWords({len, seq, 0, 0});
        io.Put(TDATA, bytes, static_cast<std::uint16_t>(len));
        const int result = exchange(EspCommand::MEM_DATA, kMemDataTimeoutMs);
        if (result <= 0)
            throw Error(errorText + std::to_string(result) + noAnswer(result, kMemDataTimeoutMs),
                        ErrorCause::NoAnswer);
        logResponse();
        if (!statusOk(result))
            throw Error(std::string(errorText) + std::to_string(result) + refusal(result),
                        ErrorCause::Refused);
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

    putWords({0, stub.entryAddr});
    const int endResult = exchange(EspCommand::MEM_END, kMemEndTimeoutMs);
    if (endResult <= 0)
        throw Error("Error MEM_END" + noAnswer(endResult, kMemEndTimeoutMs), ErrorCause::NoAnswer);
    if (!statusOk(endResult)) throw Error("Error MEM_END" + refusal(endResult), ErrorCause::Refused);

    // Nothing may be sent now: the purge before a send would drop a greeting already received.
    // A late copy of an answer to the upload is no greeting; a few of them are passed over.
    constexpr int kStaleAnswersPassedOver = 8;
    int result = 0;
    for (int skipped = 0; skipped <= kStaleAnswersPassedOver; ++skipped) {
        result = m_link.slip.getPacket(kGreetingTimeoutMs, false);
        const TResponse& r = m_link.slip.Response;
        const bool staleAnswer = result > static_cast<int>(kGreeting.size()) &&
                                 r.Direction() == 0x01 &&
                                 (r.Command() == static_cast<std::uint8_t>(EspCommand::MEM_BEGIN) ||
                                  r.Command() == static_cast<std::uint8_t>(EspCommand::MEM_DATA) ||
                                  r.Command() == static_cast<std::uint8_t>(EspCommand::MEM_END));
        if (!staleAnswer) break;
        m_link.debug.S("Skipped a late answer while waiting for the stub's greeting");
    }
    if (result != static_cast<int>(kGreeting.size()))
        throw Error("Error ENTRY\n" +
                        (result == TSlip::kTimeout
                             ? "The stub sent no greeting within " +
                                   std::to_string(kGreetingTimeoutMs +
                                                  m_link.slip.latencyAllowance().count()) +
                                   " ms of its start"
                             : "The stub's greeting was " + std::to_string(std::max(result, 0)) +
                                   " bytes long, not 4") +
                        ": it did not start. Check that the board is an ESP32 and that its "
                        "power holds while it starts.",
                    ErrorCause::NoAnswer);
    const std::uint8_t* greeting = m_link.slip.Response.raw.data();
    m_link.debug.BUFF(greeting, static_cast<std::int32_t>(kGreeting.size()));
    if (!std::equal(kGreeting.begin(), kGreeting.end(), greeting))
        throw Error("Error Entry-Code", ErrorCause::NoAnswer);
}

void TEsp::EraseChip(std::uint32_t flashSize) {
    TSlip& slip = m_link.slip;
    StatusErr = slip.Response.Data();
    // ERASE_FLASH has no payload; whatever the builder holds is not sent.
    slip.sendPacket(m_link.comIo.OutBuf.data(), 0,
                    static_cast<std::uint8_t>(EspCommand::ERASE_FLASH));
    // Only the answer to the erase says it is done; a late answer to an earlier request is not.
    const std::int32_t timeoutMs =
        static_cast<std::int32_t>(kEraseBaseMs) + msPerMiB(flashSize, kEraseMsPerMiB);
    const int result =
        slip.getPacket(timeoutMs, true, static_cast<int>(EspCommand::ERASE_FLASH));
    logResponse();
    if (!statusOk(result))
        throw Error("Error ERASE_FLASH",
                    hasStatus(result) ? ErrorCause::Refused : ErrorCause::NoAnswer);
}

void TEsp::FlashStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t BlockSize) {
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(ImageSize, BlockSize);
    const std::uint32_t erase = blocks * BlockSize;
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ERA: %d", {erase});
    log.F("ADR: %x", {Offset});
    putWords({erase, blocks, BlockSize, Offset});
    if (exchange(EspCommand::FLASH_BEGIN, kFlashBeginTimeoutMs) <= 0)
        throw Error("Error Flash Start", ErrorCause::NoAnswer);
    Sequence = 0;
}

void TEsp::FlashWrite(const std::uint8_t* ptr, std::uint32_t size) {
    sendFlashBlock(EspCommand::FLASH_DATA, ptr, size, kFlashDataTimeoutMs, "Error Flash Write");
}

void TEsp::FlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                          std::uint32_t BlockSize) {
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(CompSize, BlockSize);
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ADR: %x", {Offset});
    // The stub needs the exact size of the inflated image.
    putWords({ImageSize, blocks, BlockSize, Offset});
    const int result = exchange(EspCommand::FLASH_DEFL_BEGIN, kFlashDeflBeginTimeoutMs);
    if (result <= 0) throw Error("Error Flash_Defl Start", ErrorCause::NoAnswer);
    // A refused announcement (no room, a bad offset) would have every block refused or written
    // nowhere; stop here.
    if (!statusOk(result)) throw Error("Error Flash_Defl Start", ErrorCause::Refused);
    Sequence = 0;
}

void TEsp::FlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size) {
    for (int resent = 0;; ++resent) {
        const std::uint8_t error = offerFlashBlock(EspCommand::FLASH_DEFL_DATA, ptr, size,
                                                   kFlashDeflDataTimeoutMs, "Error Flash_Defl Write");
        if (error == 0) return;
        // The stub keeps its state after such an answer: the same block, whole, goes on.
        const bool damaged = error == kStubBadLength || error == kStubBadChecksum;
        if (!damaged || resent == kDamagedBlockResends) throw Error("Error Flash", ErrorCause::Refused);
        m_link.debug.F("Block %d arrived damaged: sent again", {Sequence});
    }
}

std::uint8_t TEsp::ProbeDataFrame(std::uint32_t size) {
    std::vector<std::uint8_t> frame(size);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    Sequence = -1; // 0xFFFFFFFF on the wire: never the next block of a write
    return offerFlashBlock(EspCommand::FLASH_DEFL_DATA, frame.data(), size,
                           kFlashDeflDataTimeoutMs, "Error Flash_Defl Write");
}

void TEsp::FlashDeflEnd(std::uint32_t timeoutMs) {
    putWords({0});
    const auto perByteMs = static_cast<std::int32_t>(
        std::min<std::uint32_t>(timeoutMs, std::numeric_limits<std::int32_t>::max()));
    if (exchange(EspCommand::FLASH_DEFL_END, perByteMs) <= 0)
        throw Error("Error Flash_Defl End", ErrorCause::NoAnswer);
}

std::array<std::uint8_t, 16> TEsp::FlashMd5(std::uint32_t offset, std::uint32_t size,
                                            std::uint32_t pendingWrite) {
    TSlip& slip = m_link.slip;
    StatusErr = slip.Response.Data();
    putWords({offset, size, 0, 0});
    const std::uint64_t timeoutMs = kMd5BaseTimeoutMs + msPerMiB(size, kMd5TimeoutMsPerMiB) +
                                    msPerMiB(pendingWrite, kPendingWriteMsPerMiB);
    const int result = exchange(
        EspCommand::SPI_FLASH_MD5,
        static_cast<std::int32_t>(std::min<std::uint64_t>(
            timeoutMs, std::numeric_limits<std::int32_t>::max())));
    if (result <= 0) throw Error("Error Flash MD5", ErrorCause::NoAnswer);
    m_link.debug.BUFF(slip.Response.raw.data(), result);

    // The stub sends the 16 digest bytes, the ROM 32 hexadecimal characters; the status bytes
    // follow. A refusal has no digest: its status bytes alone (the stub's 2, the ROM's 4). Some
    // stubs leave the status out of Size, so the frame length decides.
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
        const bool refusal = dataLength <= 4 && data[0] != 0;
        throw Error("Error Flash MD5", refusal ? ErrorCause::Refused : ErrorCause::NoAnswer);
    }
    if (data[statusAt] != 0) throw Error("Error Flash MD5", ErrorCause::Refused);
    return digest;
}

} // namespace brivan
