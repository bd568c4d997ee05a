/*
 * Joins two in-memory serial ports in virtual time. A write stamps each byte with its arrival time
 * and sending rate and queues it at the other end; a read takes it from there and moves the shared
 * clock to that arrival. Listeners hear of changes at the opposite end, and a catch-up hook lets
 * that end produce its bytes before a read or purge looks at the queue.
 */
#include "platform/MemoryPort.h"

#include "platform/Error.h"

#include <algorithm>
#include <cerrno>

namespace brivan {

namespace {
// A byte read at the wrong rate: the receiver samples the bits at the wrong places.
std::uint8_t garble(std::uint8_t b, std::uint32_t sent, std::uint32_t read) {
    // Repeatable, so a test meets the same wrong byte on each run: 0 sent at 115200 and read at
    // 9600 becomes 0x2C.
    return static_cast<std::uint8_t>((b * 37u + sent / 9600u * 11u + read / 9600u * 5u) ^ 0xA5u);
}
} // namespace

MemoryPortPair::MemoryPortPair(VirtualClock& clock)
    : m_clock(clock), m_host(*this, 0), m_device(*this, 1) {}

MemoryPort& MemoryPort::peer() {
    return m_side == 0 ? m_pair.m_device : m_pair.m_host;
}
const MemoryPort& MemoryPort::peer() const {
    return m_side == 0 ? m_pair.m_device : m_pair.m_host;
}
Clock& MemoryPort::clock() {
    return m_pair.m_clock;
}

void MemoryPort::notifyPeer() {
    if (peer().m_listener) peer().m_listener();
}

// Adds an entry even when the levels are unchanged.
void MemoryPort::recordLines() {
    m_lineHistory.push_back({m_pair.m_clock.now(), m_dtr, m_rts});
}

void MemoryPort::setBaudRate(std::uint32_t baud) {
    if (baud == 0) throw PortError(PortOp::SetCommState, EINVAL);
    m_baud = baud;
    if (m_open) notifyPeer();
}

void MemoryPort::open() {
    if (m_open) throw PortError(PortOp::Open, EBUSY);
    if (m_pair.m_brokenError != 0) throw PortError(PortOp::Open, m_pair.m_brokenError);
    m_open = true;
    m_dtr = false;
    m_rts = false;
    recordLines();
    notifyPeer();
}

void MemoryPort::close() {
    if (!m_open) return;
    m_open = false;
    m_dtr = false;
    m_rts = false;
    m_inbound.clear();
    recordLines();
    notifyPeer();
}

void MemoryPort::setDtr(bool on) {
    if (!m_open) throw PortError(PortOp::EscapeCommFunction, EBADF);
    m_dtr = on;
    recordLines();
    notifyPeer();
}

void MemoryPort::setRts(bool on) {
    if (!m_open) throw PortError(PortOp::EscapeCommFunction, EBADF);
    m_rts = on;
    recordLines();
    notifyPeer();
}

// Drops only what has arrived by now; bytes still on the wire are received later. The hook runs
// first so that bytes it adds as already due go too.
void MemoryPort::purge() {
    const Nanos now = m_pair.m_clock.now();
    if (peer().m_catchUp) peer().m_catchUp(now, true);
    while (!m_inbound.empty() && m_inbound.front().arrival <= now)
        m_inbound.pop_front();
    if (m_open) notifyPeer();
}

void MemoryPort::enqueue(Nanos start, std::span<const std::uint8_t> data) {
    const Nanos bt = byteTime(m_baud);
    // A write that starts while the wire is busy queues behind the earlier one. At 1 ms per byte,
    // three bytes from 0 arrive at 1, 2 and 3 ms, and a write at 1 ms starts at 3.
    Nanos t = std::max(start, m_wireFreeAt);
    auto& in = peer().m_inbound;
    for (std::uint8_t b : data) {
        t += bt;
        in.push_back({b, t, m_baud});
    }
    m_wireFreeAt = t;
}

void MemoryPort::write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    if (m_pair.m_brokenError != 0) throw PortError(PortOp::Write, m_pair.m_brokenError);
    if (!m_open) throw PortError(PortOp::Write, EBADF);
    const Nanos now = m_pair.m_clock.now();
    enqueue(now, data);
    // A buffered write returns without moving the clock.
    if (!m_bufferedWrites) {
        const Nanos deadline = now + std::max(timeout, std::chrono::milliseconds::zero());
        if (m_wireFreeAt > deadline) {
            auto& in = peer().m_inbound;
            // Takes back this write's late bytes from the end; data shrinks in step, so earlier
            // writes' bytes stay. Ten bytes at 1 ms each with a 4 ms time-out leave four.
            while (!data.empty() && !in.empty() && in.back().arrival > deadline) {
                in.pop_back();
                data = data.first(data.size() - 1);
            }
            // The byte on the wire at the deadline is cut off with the rest.
            m_wireFreeAt = deadline;
            m_pair.m_clock.advanceTo(deadline);
            // Before the throw, so the peer learns of the part that got through.
            notifyPeer();
            throw PortError(PortOp::Write, ETIMEDOUT);
        }
        m_pair.m_clock.advanceTo(m_wireFreeAt);
    }
    notifyPeer();
}

// Neither needs an open port nor moves the clock; on a broken link the bytes vanish silently.
void MemoryPort::writeAt(Nanos start, std::span<const std::uint8_t> data) {
    if (m_pair.m_brokenError != 0) return;
    enqueue(start, data);
    notifyPeer();
}

int MemoryPort::readByte(std::chrono::milliseconds timeout) {
    if (!m_open) throw PortError(PortOp::Read, EBADF);
    const Nanos now = m_pair.m_clock.now();
    const Nanos deadline = now + std::max(timeout, std::chrono::milliseconds::zero());
    if (peer().m_catchUp) {
        Nanos until = deadline;
        // The peer must not run ahead of the byte this read will return.
        if (!m_inbound.empty()) until = std::min(until, m_inbound.front().arrival);
        peer().m_catchUp(until, false);
    }
    if (m_inbound.empty() || m_inbound.front().arrival > deadline) {
        // Bytes due within the time-out are still delivered after a break; the error comes once
        // none is left.
        if (m_pair.m_brokenError != 0) throw PortError(PortOp::Read, m_pair.m_brokenError);
        m_pair.m_clock.advanceTo(deadline);
        return -1;
    }
    const InFlightByte b = m_inbound.front();
    m_inbound.pop_front();
    m_pair.m_clock.advanceTo(b.arrival);
    return b.baud == m_baud ? b.value : garble(b.value, b.baud, m_baud);
}

// Includes bytes that have not arrived yet, and leaves the clock alone.
std::vector<InFlightByte> MemoryPort::takeAll() {
    std::vector<InFlightByte> all(m_inbound.begin(), m_inbound.end());
    m_inbound.clear();
    return all;
}

bool MemoryPort::peerOpen() const {
    return peer().m_open;
}
bool MemoryPort::peerDtr() const {
    return peer().m_dtr;
}
bool MemoryPort::peerRts() const {
    return peer().m_rts;
}
std::uint32_t MemoryPort::peerBaud() const {
    return peer().m_baud;
}
const std::vector<LineEvent>& MemoryPort::peerLineHistory() const {
    return peer().m_lineHistory;
}

void MemoryPort::breakLink(int systemError) {
    // 0 means an intact link, so it is replaced by EIO.
    m_pair.m_brokenError = systemError != 0 ? systemError : EIO;
}

} // namespace brivan
