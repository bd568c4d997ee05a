#pragma once
// The simulated board on the device end of an in-memory port pair, in virtual time. What the
// host end writes reaches the board with its arrival times and rate; the board's answers go
// onto the wire at the virtual time they would start, device time included. The host end is
// what the uploader's TComIo gets (through BorrowedPort).

#include "platform/MemoryPort.h"
#include "sim/SimBoard.h"

#include <cstddef>

namespace brivan::sim {

class InProcessSim {
public:
    // Registers itself as `deviceEnd`'s listener and catch-up hook until destroyed. The board
    // powers up at the clock's current time. Throws std::runtime_error when the flash file
    // cannot be loaded.
    InProcessSim(brivan::MemoryPort& deviceEnd, SimOptions options);
    InProcessSim(const InProcessSim&) = delete;
    InProcessSim& operator=(const InProcessSim&) = delete;
    // Finishes the board's pending work and writes its flash file and report.
    ~InProcessSim();

    // The board as of the clock's current time (device work due by now has been done).
    SimBoard& board();

private:
    void onHostEvent();
    void catchUp(Nanos until, bool stopAtOutput);
    void deliver(SimOutput& out);

    brivan::MemoryPort& m_port;
    SimBoard m_board;
    bool m_hostOpen = false;
    bool m_broken = false;
    std::size_t m_linesSeen = 0;
    std::uint32_t m_linkBaud = 0;
};

} // namespace brivan::sim
