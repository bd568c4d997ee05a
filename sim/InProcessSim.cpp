#include "sim/InProcessSim.h"

#include <algorithm>
#include <cerrno>

namespace brivan::sim {

InProcessSim::InProcessSim(brivan::MemoryPort& deviceEnd, SimOptions options)
    : m_port(deviceEnd), m_board(std::move(options), deviceEnd.clock().now()) {
    m_port.setListener([this] { onHostEvent(); });
    // Before the host looks at its input, the board must have sent what it would have by then.
    m_port.setCatchUpHook([this](Nanos until, bool all) { catchUp(until, !all); });
    onHostEvent();
}

InProcessSim::~InProcessSim() {
    m_port.setListener(nullptr);
    m_port.setCatchUpHook(nullptr);
    m_board.finish(m_port.clock().now());
}

SimBoard& InProcessSim::board() {
    catchUp(m_port.clock().now(), false);
    return m_board;
}

void InProcessSim::onHostEvent() {
    const Nanos now = m_port.clock().now();
    // Output the host has not read before closing is lost with the close.
    if (!m_port.peerOpen()) m_hostOpen = false;
    const auto& lines = m_port.peerLineHistory();
    for (; m_linesSeen < lines.size(); ++m_linesSeen) {
        const LineEvent& e = lines[m_linesSeen];
        catchUp(e.at, false);
        m_board.setLines(e.at, e.dtr, e.rts);
    }
    if (m_port.peerOpen() && !m_hostOpen) {
        catchUp(now, false); // what was sent before the port opened is lost
        m_hostOpen = true;
    }
    if (m_port.peerBaud() != m_linkBaud) {
        m_linkBaud = m_port.peerBaud();
        catchUp(now, false);
        m_board.setLinkBaud(now, m_linkBaud);
    }
    for (const InFlightByte& b : m_port.takeAll()) {
        catchUp(b.arrival, false);
        m_board.receive(b.value, b.arrival, b.baud);
    }
    catchUp(now, false);
}

// Runs the board's events up to `until` in time order and puts its output on the wire. For a
// host that is about to read, the board stops at the first output: the host may act as soon as
// that arrives, and the board must not have run ahead of it.
void InProcessSim::catchUp(Nanos until, bool stopAtOutput) {
    for (;;) {
        const Nanos next = m_board.nextEventTime();
        if (next > until) break;
        m_board.advanceTo(next);
        auto outputs = m_board.takeOutputs(next);
        for (SimOutput& out : outputs)
            deliver(out);
        if (stopAtOutput && !outputs.empty()) until = std::min(until, next);
    }
}

void InProcessSim::deliver(SimOutput& out) {
    if (m_broken || !m_hostOpen) return; // nobody listens: the bytes are lost
    if (out.closeLink) {
        m_port.breakLink(EIO);
        m_broken = true;
        return;
    }
    m_port.setBaudRate(out.baud);
    m_port.writeAt(out.start, out.bytes);
}

} // namespace brivan::sim
