#pragma once
// brivan-sim's wire from the host to the chip. A socket or a pty hands over whatever the host
// wrote at once; a UART delivers it one byte per 10 bit times. So each byte reaches the board
// one byte time at the host's rate after the previous one (or after it was handed over, when
// the wire was idle), and a change of rate or modem lines takes effect after the bytes sent
// before it, as a serial server drains its output before it applies new settings.

#include "sim/SimBoard.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace brivan::sim {

class InboundWire {
public:
    struct Item {
        enum class Kind { Byte, Lines, LinkBaud };
        Kind kind = Kind::Byte;
        Nanos at{0};            // when it reaches the board
        std::uint8_t value = 0; // Byte
        std::uint32_t baud = 0; // Byte: the rate it was sent at (0: always the chip's); LinkBaud
        bool dtr = false;       // Lines
        bool rts = false;
    };

    // paced false: everything reaches the board the moment it is handed over.
    explicit InboundWire(bool paced) : m_paced(paced) {}

    // Bytes handed over at `now`. They travel at `paceBaud` (0 when unknown: they arrive at
    // once); the board is told they were sent at `sentBaud` (0: a perfect wire).
    void send(Nanos now, std::span<const std::uint8_t> bytes, std::uint32_t paceBaud,
              std::uint32_t sentBaud);
    void setLines(Nanos now, bool dtr, bool rts);
    void setLinkBaud(Nanos now, std::uint32_t baud);
    // Drops the bytes that have not reached the board yet (a purge of the server's transmit
    // buffer); settings changes stay.
    void purge();

    // Removes and returns what has reached the board by `now`, in order.
    std::vector<Item> take(Nanos now);
    // Hands the board what has reached it by `now`.
    void deliver(Nanos now, SimBoard& board);
    // When something the board acts on arrives next (a frame end, a setting, the last byte
    // queued); kNever when nothing is on its way.
    Nanos nextDue() const;
    // Bytes on their way.
    std::size_t backlog() const { return m_bytes; }

private:
    Nanos departure(Nanos now) const;
    void push(const Item& item, bool marks);

    bool m_paced;
    std::deque<Item> m_items;
    std::deque<Nanos> m_marks; // arrival times of frame ends and settings, in order
    std::size_t m_bytes = 0;
    Nanos m_wireFreeAt{0}; // when the last byte handed over has arrived
};

} // namespace brivan::sim
