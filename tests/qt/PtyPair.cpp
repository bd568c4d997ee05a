/*
 * Opens a pseudo-terminal pair and plays the device on its master end, while the port under test
 * opens the slave by path. Bytes written to the master become the port's input, and bytes the port
 * sends are collected from the master against a deadline. The pair also keeps its own slave
 * descriptor, through which it polls the queue of input the port has not yet read.
 */
#include "PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include <stdexcept>

namespace brivan::test {

PtyPair::PtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_slavePath = ptsname(m_master);
    // Holding the slave open keeps the master readable while the port under test is closed; on
    // Linux a master with no open slave fails reads with EIO.
    m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (m_slave < 0) throw std::runtime_error("cannot open " + m_slavePath);
}

PtyPair::~PtyPair() {
    closeMaster();
    if (m_slave >= 0) ::close(m_slave);
}

void PtyPair::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("pty master write failed");
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> PtyPair::read(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Fractions are cut off, so 0.9 ms left counts as none. poll is thus never given a
        // negative time, which would make it wait forever.
        if (left.count() <= 0) break;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[512];
        // The cap leaves bytes beyond n queued for the next call.
        const ssize_t got = ::read(m_master, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool PtyPair::waitForQueued(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int queued = 0;
        if (::ioctl(m_slave, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= n)
            return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PtyPair::closeMaster() {
    if (m_master >= 0) ::close(m_master);
    // Marks the descriptor as gone, so the destructor's second call does not close a number the
    // system may have reused.
    m_master = -1;
}

std::vector<std::uint8_t> readFromPort(SerialPort& port, std::size_t n,
                                       std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> got;
    while (got.size() < n) {
        const int b = port.readByte(timeout);
        if (b < 0) break;
        got.push_back(static_cast<std::uint8_t>(b));
    }
    return got;
}

} // namespace brivan::test
