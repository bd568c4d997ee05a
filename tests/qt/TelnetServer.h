#pragma once
// A one-connection TCP server for tests of the network port: it records every byte the client
// sends and sends whatever the test scripts. Blocking calls only; no event loop runs.

#include "tests/support/Bytes.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brivan::test {

class TelnetServer {
public:
    static constexpr int kWaitMs = 5000;

    TelnetServer() {
        if (!m_server.listen(QHostAddress::LocalHost)) throw std::runtime_error("listen failed");
    }
    quint16 port() const { return m_server.serverPort(); }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port()); }

    // Takes the client's connection (the client has connected already).
    void accept() {
        if (!m_server.waitForNewConnection(kWaitMs)) throw std::runtime_error("no client");
        m_conn.reset(m_server.nextPendingConnection());
        m_conn->setParent(nullptr);
    }
    // Everything received so far, waiting until at least n bytes are there (or kWaitMs).
    const std::vector<std::uint8_t>& receiveAtLeast(std::size_t n) {
        while (m_received.size() < n && m_conn->waitForReadyRead(kWaitMs))
            take();
        take();
        return m_received;
    }
    // Waits for the byte `marker` and returns what came before it since the last call.
    std::vector<std::uint8_t> receiveUntil(std::uint8_t marker) {
        for (;;) {
            const auto it = std::find(m_received.begin() + static_cast<long>(m_consumed),
                                      m_received.end(), marker);
            if (it != m_received.end()) {
                std::vector<std::uint8_t> before(m_received.begin() + static_cast<long>(m_consumed),
                                                 it);
                m_consumed = static_cast<std::size_t>(it - m_received.begin()) + 1;
                return before;
            }
            if (!m_conn->waitForReadyRead(kWaitMs)) throw std::runtime_error("marker missing");
            take();
        }
    }
    // Skips everything received so far.
    void skipReceived() {
        take();
        m_consumed = m_received.size();
    }
    // The next n bytes after what was consumed.
    std::vector<std::uint8_t> receiveNext(std::size_t n) {
        receiveAtLeast(m_consumed + n);
        const auto first = m_received.begin() + static_cast<long>(m_consumed);
        const std::size_t got = std::min(n, m_received.size() - m_consumed);
        m_consumed += got;
        return {first, first + static_cast<long>(got)};
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        m_conn->write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qint64>(bytes.size()));
        while (m_conn->bytesToWrite() > 0 && m_conn->waitForBytesWritten(kWaitMs)) {
        }
    }
    void send(const std::string& hexText) { send(hex(hexText)); }
    // Waits until the client's system has acknowledged every byte sent: they then sit in its
    // socket, whether or not the client has read them.
    void waitUntilDelivered() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            int unacknowledged = 0;
            if (::ioctl(static_cast<int>(m_conn->socketDescriptor()), SIOCOUTQ, &unacknowledged) !=
                0)
                throw std::runtime_error("SIOCOUTQ failed");
            if (unacknowledged == 0) return;
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("the client did not take the bytes");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void hangUp() {
        m_conn->disconnectFromHost();
        if (m_conn->state() != QAbstractSocket::UnconnectedState)
            m_conn->waitForDisconnected(kWaitMs);
    }

private:
    void take() {
        const QByteArray chunk = m_conn->readAll();
        m_received.insert(m_received.end(), chunk.begin(), chunk.end());
    }

    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_conn;
    std::vector<std::uint8_t> m_received;
    std::size_t m_consumed = 0;
};

// True when `needle` occurs in `hay` as one run of bytes.
inline bool containsRun(const std::vector<std::uint8_t>& hay,
                        const std::vector<std::uint8_t>& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

} // namespace brivan::test
