#include "flash/EspCommands.h"

#include "diag/uDebug.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivan {

namespace {

using std::chrono::milliseconds;

// Time-outs per byte of the answer.
constexpr milliseconds kMemBeginTimeout{100};
constexpr milliseconds kMemDataTimeout{500};
constexpr milliseconds kMemEndTimeout{100};
constexpr std::int32_t kGreetingTimeoutMs = 100;
// A chip erase at data-sheet maximum times: 50 s for a 32 Mbit part.
constexpr std::uint64_t kEraseBaseMs = 5000;
constexpr std::uint64_t kEraseMsPerMiB = 12500;
constexpr milliseconds kFlashBeginTimeout{5000};
constexpr milliseconds kFlashDataTimeout{2000};
constexpr milliseconds kFlashDeflBeginTimeout{2000};
constexpr milliseconds kFlashDeflDataTimeout{15000};
// The device reads the whole region before it answers.
constexpr std::uint64_t kMd5BaseTimeoutMs = 5000;
constexpr std::uint64_t kMd5TimeoutMsPerMiB = 8000;
// What is still to be written before the answer: 64 KiB block erases at 2 s and 256-byte page
// programs at 3 ms, the data-sheet maximum times of common 32 Mbit parts.
constexpr std::uint64_t kPendingWriteMsPerMiB = 32000 + 12000;
constexpr std::uint64_t kMiB = 1u << 20;

std::uint64_t msPerMiB(std::uint64_t bytes, std::uint64_t ms) {
    return (bytes * ms + kMiB - 1) / kMiB;
}

// A wait in ms as the exchange takes it: at most the largest int32 (about 24 days).
milliseconds cappedMs(std::uint64_t ms) {
    return milliseconds(std::min<std::uint64_t>(ms, std::numeric_limits<std::int32_t>::max()));
}

constexpr std::array<std::uint8_t, 4> kGreeting = {'O', 'H', 'A', 'I'};

// The second line of a refused digest: a region past the flash's end is the usual cause.
std::string md5Refusal(std::uint32_t offset, std::uint32_t size, std::uint8_t status,
                       std::uint8_t error) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "\nThe device refused the digest of 0x%08X to 0x%08llX (status %u, error "
                  "0x%02X): check that the region lies inside the board's flash.",
                  offset, static_cast<unsigned long long>(std::uint64_t{offset} + size),
                  static_cast<unsigned>(status), static_cast<unsigned>(error));
    return line;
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
    const TStub& stub = m_stub;
    const std::uint32_t ramBlock = chip().ESP_RAM_BLOCK;
    // A stub that cannot run must not reach the chip: a jump into unloaded RAM crashes it.
    stub.check(ramBlock);

    const auto textSize = static_cast<std::uint32_t>(stub.TextBytes.size());
    memBegin(textSize, blockCount(textSize, ramBlock), stub.textStart, "Error MEM_BEGIN-TEXT");
    std::uint32_t seq = 0;
    for (std::uint32_t offset = 0; offset < textSize; ++seq) {
        const std::uint32_t len = std::min(textSize - offset, ramBlock);
        memData({stub.TextBytes.data() + offset, len}, seq, "Error MEM_DATA-TEXT ");
        offset += len;
    }

    const auto dataSize = static_cast<std::uint32_t>(stub.DataBytes.size());
    memBegin(dataSize, 1, stub.dataStart, "Error MEM_BEGIN-DATA");
    memData(stub.DataBytes, 0, "Error MEM_DATA-DATA ");

    const TAnswer end = exchange(EspCommand::MEM_END, {0, stub.entryAddr}, kMemEndTimeout);
    if (!end.answered())
        throw Error("Error MEM_END" + noAnswer(end, kMemEndTimeout), ErrorCause::NoAnswer);
    if (!end.ok()) throw Error("Error MEM_END" + refusal(end), ErrorCause::Refused);
    awaitGreeting();
}

void TEsp::memBegin(std::uint32_t size, std::uint32_t blocks, std::uint32_t address,
                    const char* errorText) {
    const TAnswer answer = exchange(
        EspCommand::MEM_BEGIN, {size, blocks, chip().ESP_RAM_BLOCK, address}, kMemBeginTimeout);
    if (!answer.answered())
        throw Error(errorText + noAnswer(answer, kMemBeginTimeout), ErrorCause::NoAnswer);
    logResponse();
    // A refused segment leaves the chip to run a stub without its code or its data.
    if (!answer.ok()) throw Error(errorText + refusal(answer), ErrorCause::Refused);
}

void TEsp::memData(std::span<const std::uint8_t> bytes, std::uint32_t seq, const char* errorText) {
    const auto len = static_cast<std::uint32_t>(bytes.size());
    const TAnswer answer = exchange(EspCommand::MEM_DATA, {len, seq, 0, 0}, kMemDataTimeout, bytes);
    const std::string first = errorText + std::to_string(answer.result);
    if (!answer.answered())
        throw Error(first + noAnswer(answer, kMemDataTimeout), ErrorCause::NoAnswer);
    logResponse();
    if (!answer.ok()) throw Error(first + refusal(answer), ErrorCause::Refused);
}

void TEsp::awaitGreeting() {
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
    // Only the answer to the erase says it is done; a late answer to an earlier request is not.
    const TAnswer answer =
        exchange(EspCommand::ERASE_FLASH, {},
                 cappedMs(kEraseBaseMs + msPerMiB(flashSize, kEraseMsPerMiB)));
    logResponse();
    if (!answer.ok())
        throw Error("Error ERASE_FLASH",
                    answer.hasStatus() ? ErrorCause::Refused : ErrorCause::NoAnswer);
}

void TEsp::FlashStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t BlockSize) {
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(ImageSize, BlockSize);
    const std::uint32_t erase = blocks * BlockSize;
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ERA: %d", {erase});
    log.F("ADR: %x", {Offset});
    if (!exchange(EspCommand::FLASH_BEGIN, {erase, blocks, BlockSize, Offset}, kFlashBeginTimeout)
             .answered())
        throw Error("Error Flash Start", ErrorCause::NoAnswer);
    Sequence = 0;
}

void TEsp::FlashWrite(const std::uint8_t* ptr, std::uint32_t size) {
    sendFlashBlock(EspCommand::FLASH_DATA, {ptr, size}, kFlashDataTimeout, "Error Flash Write");
}

void TEsp::FlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                          std::uint32_t BlockSize) {
    TDebug& log = m_link.debug;
    const std::uint32_t blocks = blockCount(CompSize, BlockSize);
    log.L('=');
    log.F("BLK: %d", {blocks});
    log.F("ADR: %x", {Offset});
    // The stub needs the exact size of the inflated image.
    const TAnswer answer = exchange(EspCommand::FLASH_DEFL_BEGIN,
                                    {ImageSize, blocks, BlockSize, Offset}, kFlashDeflBeginTimeout);
    if (!answer.answered()) throw Error("Error Flash_Defl Start", ErrorCause::NoAnswer);
    // A refused announcement (no room, a bad offset) would have every block refused or written
    // nowhere; stop here.
    if (!answer.ok()) throw Error("Error Flash_Defl Start", ErrorCause::Refused);
    Sequence = 0;
}

void TEsp::FlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size) {
    for (int resent = 0;; ++resent) {
        const TAnswer answer = offerFlashBlock(EspCommand::FLASH_DEFL_DATA, {ptr, size},
                                               kFlashDeflDataTimeout, "Error Flash_Defl Write");
        const std::uint8_t error = blockError(answer);
        if (error == 0) return;
        // The stub keeps its state after such an answer: the same block, whole, goes on.
        const bool damaged = error == kStubBadLength || error == kStubBadChecksum;
        if (!damaged || resent == kDamagedBlockResends) throw refusedBlock(answer);
        m_link.debug.F("Block %d arrived damaged: sent again", {Sequence});
    }
}

std::uint8_t TEsp::ProbeDataFrame(std::uint32_t size) {
    std::vector<std::uint8_t> frame(size);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    Sequence = -1; // 0xFFFFFFFF on the wire: never the next block of a write
    return blockError(offerFlashBlock(EspCommand::FLASH_DEFL_DATA, frame, kFlashDeflDataTimeout,
                                      "Error Flash_Defl Write"));
}

void TEsp::FlashDeflEnd(std::uint32_t timeoutMs) {
    if (!exchange(EspCommand::FLASH_DEFL_END, {0}, cappedMs(timeoutMs)).answered())
        throw Error("Error Flash_Defl End", ErrorCause::NoAnswer);
}

std::array<std::uint8_t, 16> TEsp::FlashMd5(std::uint32_t offset, std::uint32_t size,
                                            std::uint32_t pendingWrite) {
    const milliseconds wait = cappedMs(kMd5BaseTimeoutMs + msPerMiB(size, kMd5TimeoutMsPerMiB) +
                                       msPerMiB(pendingWrite, kPendingWriteMsPerMiB));
    const TAnswer answer = exchange(EspCommand::SPI_FLASH_MD5, {offset, size, 0, 0}, wait);
    if (!answer.answered())
        throw Error("Error Flash MD5" + noAnswer(answer, wait), ErrorCause::NoAnswer);
    m_link.debug.BUFF(m_link.slip.Response.raw.data(), answer.result);
    return md5Digest(answer, offset, size);
}

std::array<std::uint8_t, 16> TEsp::md5Digest(const TAnswer& answer, std::uint32_t offset,
                                             std::uint32_t size) {
    // The stub sends the 16 digest bytes, the ROM 32 hexadecimal characters; the status bytes
    // follow. A refusal has no digest: its status bytes alone (the stub's 2, the ROM's 4). Some
    // stubs leave the status out of Size, so the frame length decides.
    const std::span<const std::uint8_t> data = answer.data;
    std::array<std::uint8_t, 16> digest{};
    std::size_t statusAt = 0;
    if (data.size() >= 32 + 1) {
        for (std::size_t i = 0; i < digest.size(); ++i) {
            const int high = hexDigit(data[2 * i]);
            const int low = hexDigit(data[2 * i + 1]);
            if (high < 0 || low < 0)
                throw Error("Error Flash MD5\nThe digest arrived garbled: noise on the line, or "
                            "the two ends run at different baud rates.",
                            ErrorCause::NoAnswer);
            digest[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
        statusAt = 32;
    } else if (data.size() >= 16 + 1) {
        std::copy_n(data.begin(), digest.size(), digest.begin());
        statusAt = 16;
    } else {
        if (data.size() <= 4 && answer.status != 0)
            throw Error("Error Flash MD5" + md5Refusal(offset, size, answer.status, answer.error),
                        ErrorCause::Refused);
        throw Error("Error Flash MD5\nThe answer was too short to carry a digest.",
                    ErrorCause::NoAnswer);
    }
    if (data[statusAt] != 0)
        throw Error("Error Flash MD5" +
                        md5Refusal(offset, size, data[statusAt],
                                   statusAt + 1 < data.size() ? data[statusAt + 1] : 0),
                    ErrorCause::Refused);
    return digest;
}

} // namespace brivan
