#include "link/uEsp.h"

#include <cstring>
#include <stdexcept>

namespace brivan {

void TSlip::sendPacket(const std::uint8_t* ptr, std::uint16_t cnt, std::uint8_t com) {
    if (cnt > TComIo::kMaxPayload) throw std::length_error("payload larger than a request");
    std::uint32_t chksum = 0;
    auto& raw = Request.Raw;
    for (std::size_t i = 0; i < cnt; ++i) {
        // The first 16 bytes are the block header of the data commands; only the block counts.
        if (i == 16) chksum = 0xEF;
        if (i >= 16) chksum ^= ptr[i];
    }
    raw[0] = 0x00;
    raw[1] = com;
    raw[2] = static_cast<std::uint8_t>(cnt);
    raw[3] = static_cast<std::uint8_t>(cnt >> 8);
    for (int i = 0; i < 4; ++i)
        raw[4 + i] = static_cast<std::uint8_t>(chksum >> (8 * i));
    if (cnt > 0) std::memmove(raw.data() + 8, ptr, cnt);

    std::size_t n = 0;
    IoBuf[n++] = slip::kEnd;
    n += slip::escape({raw.data(), 8u + cnt}, IoBuf.data() + n);
    IoBuf[n++] = slip::kEnd;

    // Leftovers of earlier answers (the extra SYNC replies) must never pass for this answer.
    m_comIo.cPort().purge();
    m_comIo.cPort().write({IoBuf.data(), n});
}

int TSlip::getPacket(std::int32_t Timeout, bool ChkDir) {
    int c;
    do {
        c = m_comIo.ComGetSer(Timeout);
        if (c < 0) return kTimeout;
    } while (c != slip::kEnd);

    std::size_t count = 0;
    for (;;) {
        c = m_comIo.ComGetSer(Timeout);
        if (c < 0) return kTimeout;
        if (c == slip::kEnd) break;
        if (c == slip::kEsc) {
            c = m_comIo.ComGetSer(Timeout);
            if (c < 0) return kTimeout;
            if (c == slip::kEscEnd)
                c = slip::kEnd;
            else if (c == slip::kEscEsc)
                c = slip::kEsc;
            else
                return kBadEscape;
        }
        if (count >= Response.Raw.size()) return kFrameTooLong;
        Response.Raw[count++] = static_cast<std::uint8_t>(c);
    }
    if (ChkDir && Response.Raw[0] != 0x01) return kWrongDirection;
    return static_cast<int>(count);
}

} // namespace brivan
