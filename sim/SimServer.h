#pragma once
// brivan-sim's real-time side: the board behind a pseudo-terminal or an RFC 2217 server on
// loopback, one client at a time, in steady time. Board time is the time since the server
// started. Without --realtime the board's device work takes no time and bytes pass as fast as
// the link takes them; with it each byte takes 10 bits at its rate, both ways (see InboundWire).

#include "platform/Clock.h"
#include "sim/InboundWire.h"
#include "sim/Rfc2217.h"
#include "sim/SimBoard.h"

#include <deque>
#include <memory>
#include <string>

namespace brivan::sim {

struct ServerConfig {
    enum class Transport { Pty, Rfc2217 };
    Transport transport = Transport::Rfc2217;
    std::string host = "127.0.0.1"; // IPv4 address or "localhost"
    std::uint16_t port = 0;         // 0 picks a free port
    std::string ptyLink;            // optional symlink to the pty's slave
    bool realtime = false;
};

class SimServer {
public:
    // Opens the pty or the listening socket and powers the board up. A pty has no modem lines,
    // so the board then starts in the ROM loader. Throws std::runtime_error.
    SimServer(SimOptions options, ServerConfig config);
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;
    ~SimServer();

    // What the uploader opens: "rfc2217://127.0.0.1:PORT" or the pty's path (the link if given).
    const std::string& name() const { return m_name; }

    // Serves until `stopFd` becomes readable, then finishes the board (flash file and report).
    // Problems writing those files are reported on standard error.
    void run(int stopFd);

private:
    struct TxByte {
        Nanos due;
        std::uint32_t baud;
        std::uint8_t value;
        bool closeLink;
    };

    Nanos elapsed() const;
    void openPty();
    void closePty();
    void openListener();
    void acceptClient();
    void dropClient();
    void queueOutputs(Nanos now);
    void sendDue(Nanos now);
    void flushOut();
    void readClient();
    void readPty();
    int linkFd() const;
    void reportIoError();

    SimOptions m_options;
    ServerConfig m_config;
    SteadyClock m_clock;
    Nanos m_origin;
    std::unique_ptr<SimBoard> m_board;
    std::string m_name;
    std::string m_lastIoError;

    int m_listenFd = -1;
    int m_clientFd = -1;
    int m_ptyMaster = -1;
    int m_ptySlave = -1; // held open so that the master never sees a hang-up between clients
    std::string m_ptyPath;
    std::unique_ptr<Rfc2217Session> m_session;

    InboundWire m_inbound;
    std::deque<TxByte> m_tx;
    Nanos m_txLast{0};
    std::vector<std::uint8_t> m_out; // encoded, ready for the link
};

} // namespace brivan::sim
