/*
 * Sends flash data blocks one at a time and turns each answer into a count, a returned refusal or
 * an exception. sendFlashBlock goes through offerFlashBlock, which logs a refusal and returns it;
 * sendFlashBlock then throws it. Sequence moves on only after acceptance, so the log and the error
 * text still name the refused block.
 */
#include "flash/FlashBlocks.h"

#include "diag/uDebug.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace brivan {

namespace {

// What the dump of a refused request shows after its payload: two bytes, zero.
constexpr std::size_t kRequestTrailer = 2;

} // namespace

void TFlashBlocks::sendFlashBlock(EspCommand cmd, std::span<const std::uint8_t> block,
                                  std::chrono::milliseconds timeout, const char* noAnswerText) {
    const TAnswer answer = offerFlashBlock(cmd, block, timeout, noAnswerText);
    if (!answer.ok()) throw refusedBlock(answer);
}

TAnswer TFlashBlocks::offerFlashBlock(EspCommand cmd, std::span<const std::uint8_t> block,
                                      std::chrono::milliseconds timeout, const char* noAnswerText) {
    // Checked before anything is sent, so an oversized block leaves Sequence as it was.
    if (block.size() > kMaxBlockSize)
        throw std::length_error("flash block larger than " + std::to_string(kMaxBlockSize) +
                                " bytes");
    // Length, block number and two zero words precede the data: 1024 bytes as block 3 give {1024,
    // 3, 0, 0}.
    const TFields fields{static_cast<std::uint32_t>(block.size()),
                         static_cast<std::uint32_t>(Sequence), 0, 0};
    const TAnswer answer = exchange(cmd, fields, timeout, block);
    if (!answer.hasStatus())
        throw Error(noAnswerText + noAnswer(answer, timeout), ErrorCause::NoAnswer);
    if (answer.ok()) {
        // The stub takes only the number it expects next, and a refused block leaves that number
        // unchanged on both sides.
        ++Sequence;
        return answer;
    }
    logRefusal(answer, fields.bytes(), block);
    return answer;
}

std::uint8_t TFlashBlocks::blockError(const TAnswer& answer) {
    if (answer.ok()) return 0;
    // A refusal without an error code is still a refusal.
    return answer.error != 0 ? answer.error : 0xFF;
}

void TFlashBlocks::logRefusal(const TAnswer& answer, std::span<const std::uint8_t> fields,
                              std::span<const std::uint8_t> block) {
    TDebug& log = m_link.debug;
    log.F("%3d: %d = %02x", {Sequence, answer.status, answer.error});
    // The payload never went through one buffer of its own: the dump puts it together here,
    // on this rare path only.
    const TRequest& request = m_link.slip.Request;
    // The header is copied from the link's current request, so log before starting another
    // exchange.
    std::vector<std::uint8_t> sent(request.raw.begin(), request.raw.end());
    sent.insert(sent.end(), fields.begin(), fields.end());
    sent.insert(sent.end(), block.begin(), block.end());
    sent.resize(sent.size() + kRequestTrailer, 0);
    log.BUFF(sent.data(), static_cast<std::int32_t>(sent.size()));
}

// Call this before another block is accepted, or the text names the wrong number.
Error TFlashBlocks::refusedBlock(const TAnswer& answer) const {
    char line[160];
    std::snprintf(line, sizeof line,
                  "\nThe device refused block %d (status %u, error 0x%02X): check that the "
                  "image fits the board's flash.",
                  Sequence, static_cast<unsigned>(answer.status),
                  static_cast<unsigned>(answer.error));
    return Error(std::string("Error Flash") + line, ErrorCause::Refused);
}

} // namespace brivan
