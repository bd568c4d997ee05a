#pragma once
// Boot-loader packets: the framer TSlip.

#include "link/SlipCodec.h"
#include "link/uComIo.h"

#include <array>
#include <cstdint>

namespace brivan {

// A request as it goes on the wire before framing: 8 header bytes, then the payload.
struct TRequest {
    static constexpr std::size_t kDataSize = TComIo::kMaxPayload + 16; // room past the payload
    std::array<std::uint8_t, 8 + kDataSize> Raw{};

    std::uint8_t Direction() const { return Raw[0]; }
    std::uint8_t Command() const { return Raw[1]; }
    std::uint16_t Size() const { return static_cast<std::uint16_t>(Raw[2] | Raw[3] << 8); }
    std::uint32_t Chksum() const { return le32(4); }
    const std::uint8_t* Data() const { return Raw.data() + 8; }

private:
    std::uint32_t le32(std::size_t at) const {
        return Raw[at] | Raw[at + 1] << 8 | Raw[at + 2] << 16 | std::uint32_t(Raw[at + 3]) << 24;
    }
};

// A received frame, stored byte by byte from its first byte on.
struct TResponse {
    static constexpr std::size_t kDataSize = 16384;
    std::array<std::uint8_t, 8 + kDataSize> Raw{};

    std::uint8_t Direction() const { return Raw[0]; }
    std::uint8_t Command() const { return Raw[1]; }
    std::uint16_t Size() const { return static_cast<std::uint16_t>(Raw[2] | Raw[3] << 8); }
    std::uint32_t Value() const {
        return Raw[4] | Raw[5] << 8 | Raw[6] << 16 | std::uint32_t(Raw[7]) << 24;
    }
    const std::uint8_t* Data() const { return Raw.data() + 8; }
    std::uint8_t* Data() { return Raw.data() + 8; }
};

class TSlip {
public:
    // getPacket's results below 1.
    static constexpr int kTimeout = -1;        // no byte within the time-out
    static constexpr int kWrongDirection = -2; // direction checked and not 0x01
    static constexpr int kFrameTooLong = -3;   // the frame does not fit the response record
    static constexpr int kBadEscape = -7;      // 0xDB followed by neither 0xDC nor 0xDD

    explicit TSlip(TComIo& comIo) : m_comIo(comIo) {}

    // Frames payload ptr[0..cnt) as a request with command com, purges the port and writes the
    // frame with one write. Returns when the write has completed. Throws PortError.
    void sendPacket(const std::uint8_t* ptr, std::uint16_t cnt, std::uint8_t com);
    // Receives one frame into Response, waiting at most Timeout ms for each byte. Returns the
    // number of bytes stored (header included) or one of the negative results above.
    int getPacket(std::int32_t Timeout, bool ChkDir);

private:
    TComIo& m_comIo;
    std::array<std::uint8_t, slip::maxFrameSize(8 + TComIo::kMaxPayload)> IoBuf{};

public:
    TRequest Request;
    // Last member, so that a write past it leaves the object and a sanitizer sees it.
    TResponse Response;
};

} // namespace brivan
