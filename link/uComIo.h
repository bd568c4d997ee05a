#pragma once
// The serial link: owns the one port, builds command payloads and reads single bytes.

#include "link/Clock.h"
#include "link/SerialPort.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace brivan {

enum TWidth { TINIT, TBYTE, TWORD, TLONG, TDATA };

class TComIo {
public:
    // Largest payload the program builds: a 16-byte block header and a 16 KiB block.
    static constexpr std::size_t kMaxPayload = 16400;
    static constexpr std::size_t kOutBufSize = 16420;

    TComIo(std::unique_ptr<SerialPort> port, Clock& clock);
    ~TComIo();
    TComIo(const TComIo&) = delete;
    TComIo& operator=(const TComIo&) = delete;

    SerialPort& cPort() { return *m_port; }
    Clock& clock() { return m_clock; }

    // Appends one little-endian field (TINIT empties the payload). Throws std::length_error
    // rather than write past OutBuf.
    template <std::integral T> void Put(TWidth w, T data, std::uint16_t len = 0) {
        PutValue(w, static_cast<std::uint32_t>(data), len);
    }
    // TDATA: appends the first len bytes of block unchanged.
    void Put(TWidth w, const std::uint8_t* block, std::uint16_t len);

    // Next received byte 0..255, or -1 when none arrived within TimeOut ms.
    int ComGetSer(std::int32_t TimeOut);
    // Purges both directions, then writes the low 8 bits of every character with one write.
    void ComWriteStr(std::string_view s);
    // Discards received bytes until 10 ms pass without one.
    void ComFlush();
    // Opens cPort with its current name and rate; the lamp goes on.
    void Open();
    // Closes the port when it is open; the lamp goes off.
    void DisConnect();

    // The window's lamp follows the port through these.
    std::function<void()> cPortAfterOpen;
    std::function<void()> cPortAfterClose;

    void PutValue(TWidth w, std::uint32_t data, std::uint16_t len);

    std::int32_t OutPos = 0;
    std::array<std::uint8_t, kOutBufSize> OutBuf{};

private:
    std::unique_ptr<SerialPort> m_port;
    Clock& m_clock;
};

} // namespace brivan
