#pragma once
// A pseudo-terminal pair for tests of real port backends: the test plays the device on the
// master side, the backend opens the slave path.

#include "platform/SerialPort.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brivan::test {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return m_slavePath; }
    // A descriptor of the slave kept open by the test, for tcgetattr and ioctl.
    int slaveFd() const { return m_slave; }

    // The device sends.
    void write(const std::vector<std::uint8_t>& bytes);
    // The device receives exactly n bytes, or fewer when the time-out passes first.
    std::vector<std::uint8_t> read(std::size_t n, std::chrono::milliseconds timeout);
    // Waits until the slave's input queue holds n bytes; false when the time-out passes.
    bool waitForQueued(std::size_t n, std::chrono::milliseconds timeout);
    // The device end goes away: the slave side sees a hang-up.
    void closeMaster();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// Up to n bytes from the port under test, each within timeout; stops at the first silence.
std::vector<std::uint8_t> readFromPort(SerialPort& port, std::size_t n,
                                       std::chrono::milliseconds timeout);

// The output rate of the terminal behind fd in bits per second (custom rates included).
std::uint32_t terminalSpeed(int fd);

} // namespace brivan::test
