#pragma once
// The data blocks of a flash write, as both write paths (our stub's and the ROM loader's) send
// them: numbered in order, each answered before the next goes out.

#include "link/uEsp.h"
#include "platform/Error.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace brivan {

class TFlashBlocks : public TeMain {
public:
    // Sequence number of the next flash data block.
    std::int32_t Sequence = 0;

protected:
    using TeMain::TeMain;

    // Sends one data block of at most kMaxBlockSize bytes as command cmd and counts it in
    // Sequence when accepted. Throws noAnswerText when the answer is missing, "Error Flash" when
    // the device refuses the block.
    void sendFlashBlock(EspCommand cmd, std::span<const std::uint8_t> block,
                        std::chrono::milliseconds timeout, const char* noAnswerText);
    // The same, but a refusal is returned as the device's answer after it is logged.
    TAnswer offerFlashBlock(EspCommand cmd, std::span<const std::uint8_t> block,
                            std::chrono::milliseconds timeout, const char* noAnswerText);
    // The device's error code for the block of that answer: 0 accepted, 0xFF a refusal that
    // carries no code.
    static std::uint8_t blockError(const TAnswer& answer);
    // "Error Flash" with what the device said of the block it refused with that answer.
    Error refusedBlock(const TAnswer& answer) const;

private:
    // The failure line, then the request as it went out: header, payload and two bytes more.
    void logRefusal(const TAnswer& answer, std::span<const std::uint8_t> fields,
                    std::span<const std::uint8_t> block);
};

} // namespace brivan
