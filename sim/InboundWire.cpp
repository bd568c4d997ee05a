/*
 * Holds bytes, line changes and rate changes on their way to the simulated board, each stamped
 * with its arrival time. When paced, bytes take up wire time and later items queue behind them. A
 * caller learns from nextDue when to come back, and deliver then hands over what is due, in order.
 * Times passed in must not go backwards, or the queue loses its time order.
 */
#include "sim/InboundWire.h"

#include "platform/MemoryPort.h"
#include "platform/SlipCodec.h"

#include <algorithm>

namespace brivan::sim {

Nanos InboundWire::departure(Nanos now) const {
    return m_paced ? std::max(now, m_wireFreeAt) : now;
}

void InboundWire::push(const Item& item, bool marks) {
    m_items.push_back(item);
    if (marks) m_marks.push_back(item.at);
}

void InboundWire::send(Nanos now, std::span<const std::uint8_t> bytes, std::uint32_t paceBaud,
                       std::uint32_t sentBaud) {
    const Nanos perByte = m_paced && paceBaud != 0 ? MemoryPort::byteTime(paceBaud) : Nanos{0};
    Nanos t = departure(now);
    for (const std::uint8_t b : bytes) {
        // Added before the push, so a byte arrives at its end: wire free at 5 ms, 1 ms per byte,
        // two bytes arrive at 6 and 7.
        t += perByte;
        push({Item::Kind::Byte, t, b, sentBaud}, b == slip::kEnd);
        ++m_bytes;
    }
    if (m_paced) m_wireFreeAt = t;
}

void InboundWire::setLines(Nanos now, bool dtr, bool rts) {
    Item item{Item::Kind::Lines, departure(now)};
    item.dtr = dtr;
    item.rts = rts;
    push(item, true);
}

void InboundWire::setLinkBaud(Nanos now, std::uint32_t baud) {
    Item item{Item::Kind::LinkBaud, departure(now)};
    item.baud = baud;
    push(item, true);
}

void InboundWire::purge() {
    std::erase_if(m_items, [](const Item& i) { return i.kind == Item::Kind::Byte; });
    m_bytes = 0;
    // Marks of dropped bytes must go too, or nextDue would name times with nothing due.
    m_marks.clear();
    for (const Item& i : m_items)
        m_marks.push_back(i.at);
    // What is left was due no later than the dropped bytes; the wire is free after it.
    m_wireFreeAt = m_items.empty() ? Nanos{0} : m_items.back().at;
}

std::vector<InboundWire::Item> InboundWire::take(Nanos now) {
    std::vector<Item> out;
    while (!m_items.empty() && m_items.front().at <= now) {
        if (m_items.front().kind == Item::Kind::Byte) --m_bytes;
        out.push_back(m_items.front());
        m_items.pop_front();
    }
    while (!m_marks.empty() && m_marks.front() <= now)
        m_marks.pop_front();
    return out;
}

void InboundWire::deliver(Nanos now, SimBoard& board) {
    for (const Item& i : take(now)) {
        switch (i.kind) {
        case Item::Kind::Byte:
            // Uses the item's own time, so a late call does not shift arrivals.
            board.receive(i.value, i.at, i.baud);
            break;
        case Item::Kind::Lines:
            board.setLines(i.at, i.dtr, i.rts);
            break;
        case Item::Kind::LinkBaud:
            board.setLinkBaud(i.at, i.baud);
            break;
        }
    }
}

// Plain bytes wait for a mark or the last item: bytes at 1, 2 and 3 ms with kEnd at 2 give 2, then
// 3.
Nanos InboundWire::nextDue() const {
    if (m_items.empty()) return kNever;
    return m_marks.empty() ? m_items.back().at : std::min(m_marks.front(), m_items.back().at);
}

} // namespace brivan::sim
