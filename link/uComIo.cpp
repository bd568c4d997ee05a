#include "link/uComIo.h"

#include <cstring>
#include <stdexcept>

namespace brivan {

TComIo::TComIo(std::unique_ptr<SerialPort> port, Clock& clock)
    : m_port(std::move(port)), m_clock(clock) {}

TComIo::~TComIo() {
    try {
        if (m_port->isOpen()) m_port->close();
    } catch (...) {
        // Closing in a destructor must not throw; the port is gone either way.
    }
}

void TComIo::putValue(TWidth w, std::uint32_t data, std::uint16_t len) {
    if (len != 0) throw std::invalid_argument("Put: only a TDATA block has a length");
    auto room = [this](std::size_t n) {
        if (static_cast<std::size_t>(OutPos) + n > OutBuf.size())
            throw std::length_error("payload larger than the output buffer");
    };
    switch (w) {
    case TINIT:
        OutPos = 0;
        break;
    case TBYTE:
        room(1);
        OutBuf[OutPos++] = static_cast<std::uint8_t>(data);
        break;
    case TWORD:
        room(2);
        for (int i = 0; i < 2; ++i)
            OutBuf[OutPos++] = static_cast<std::uint8_t>(data >> (8 * i));
        break;
    case TLONG:
        room(4);
        for (int i = 0; i < 4; ++i)
            OutBuf[OutPos++] = static_cast<std::uint8_t>(data >> (8 * i));
        break;
    case TDATA:
        throw std::invalid_argument("Put: TDATA needs a block, not a value");
    default:
        throw std::invalid_argument("Put: unknown field width");
    }
}

void TComIo::Put(TWidth w, const std::uint8_t* block, std::uint16_t len) {
    if (w != TDATA) throw std::invalid_argument("Put: a block goes with TDATA only");
    if (static_cast<std::size_t>(OutPos) + len > OutBuf.size())
        throw std::length_error("payload larger than the output buffer");
    if (len > 0) std::memcpy(OutBuf.data() + OutPos, block, len);
    OutPos += len;
}

int TComIo::ComGetSer(std::int32_t timeoutMs) {
    return m_port->readByte(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs));
}

void TComIo::ComWriteStr(std::string_view s) {
    m_port->purge();
    m_port->write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void TComIo::ComFlush() {
    constexpr std::int32_t kQuietMs = 10;
    while (ComGetSer(kQuietMs) >= 0) {
    }
}

void TComIo::open() {
    m_port->open();
    if (cPortAfterOpen) cPortAfterOpen();
}

void TComIo::DisConnect() {
    if (!m_port->isOpen()) return;
    m_port->close();
    if (cPortAfterClose) cPortAfterClose();
}

} // namespace brivan
