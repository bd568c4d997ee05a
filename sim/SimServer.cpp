#include "sim/SimServer.h"

#include "platform/MemoryPort.h"
#include "sim/PtyBaud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace brivan::sim {

namespace {

constexpr std::size_t kMaxPendingOut = 1 << 20;
// Above this many bytes on their way to the chip the link is not read: the host's writes then
// wait as they would for a UART, instead of piling up here.
constexpr std::size_t kMaxInbound = 64 * 1024;
// While bytes are on their way, they are handed to the board at least this often.
constexpr auto kInboundStep = std::chrono::milliseconds(2);
constexpr auto kIdleWake = std::chrono::milliseconds(200);

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

SimServer::SimServer(SimOptions options, ServerConfig config)
    : m_options(std::move(options)), m_config(std::move(config)), m_inbound(m_config.realtime) {
    if (m_config.transport == ServerConfig::Transport::Pty) m_options.startInLoader = true;
    if (m_config.transport == ServerConfig::Transport::Pty)
        openPty();
    else
        openListener();
    m_origin = m_clock.now();
    m_board = std::make_unique<SimBoard>(m_options, Nanos{0});
}

SimServer::~SimServer() {
    dropClient();
    if (m_listenFd >= 0) ::close(m_listenFd);
    closePty();
    if (!m_config.ptyLink.empty()) {
        std::error_code ec;
        if (std::filesystem::is_symlink(m_config.ptyLink, ec))
            std::filesystem::remove(m_config.ptyLink, ec);
    }
}

Nanos SimServer::elapsed() const {
    return m_clock.now() - m_origin;
}

// --- Links ---

void SimServer::openPty() {
    m_ptyMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_ptyMaster < 0) fail("posix_openpt");
    if (::grantpt(m_ptyMaster) != 0 || ::unlockpt(m_ptyMaster) != 0) fail("unlockpt");
    const char* path = ::ptsname(m_ptyMaster);
    if (!path) fail("ptsname");
    m_ptyPath = path;
    m_ptySlave = ::open(m_ptyPath.c_str(), O_RDWR | O_NOCTTY);
    if (m_ptySlave < 0) fail("open " + m_ptyPath);
    // Raw, so that no byte is translated or echoed before a client sets its own mode.
    termios tio{};
    if (::tcgetattr(m_ptySlave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_ptySlave, TCSANOW, &tio);
    }
    setNonBlocking(m_ptyMaster);
    m_name = m_ptyPath;
    if (!m_config.ptyLink.empty()) {
        std::error_code ec;
        if (std::filesystem::is_symlink(m_config.ptyLink, ec))
            std::filesystem::remove(m_config.ptyLink, ec);
        std::filesystem::create_symlink(m_ptyPath, m_config.ptyLink, ec);
        if (ec) throw std::runtime_error("cannot link " + m_config.ptyLink + ": " + ec.message());
        m_name = m_config.ptyLink;
    }
}

void SimServer::closePty() {
    if (m_ptyMaster >= 0) ::close(m_ptyMaster);
    if (m_ptySlave >= 0) ::close(m_ptySlave);
    m_ptyMaster = m_ptySlave = -1;
}

void SimServer::openListener() {
    std::string host = m_config.host == "localhost" ? "127.0.0.1" : m_config.host;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_config.port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + m_config.host);
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("bind " + host + ":" + std::to_string(m_config.port));
    if (::listen(m_listenFd, 4) != 0) fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_name = "rfc2217://" + host + ":" + std::to_string(ntohs(addr.sin_port));
}

void SimServer::acceptClient() {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_clientFd = fd;
    // A new client finds the board as it is, with the link's settings from scratch.
    m_session = std::make_unique<Rfc2217Session>();
    m_inbound.purge();
    m_inbound.setLinkBaud(elapsed(), m_session->baud());
    m_tx.clear();
    m_out.clear();
}

void SimServer::dropClient() {
    if (m_clientFd >= 0) ::close(m_clientFd);
    m_clientFd = -1;
    m_session.reset();
    m_inbound.purge();
    m_tx.clear();
    m_out.clear();
}

int SimServer::linkFd() const {
    return m_ptyMaster >= 0 ? m_ptyMaster : m_clientFd;
}

// --- Output ---

void SimServer::queueOutputs(Nanos now) {
    for (SimOutput& out : m_board->takeOutputs(now)) {
        if (linkFd() < 0) continue; // nobody listens: the bytes are lost
        if (out.closeLink) {
            m_tx.push_back({out.start, out.baud, 0, true});
            continue;
        }
        Nanos t = std::max(out.start, m_txLast);
        for (std::uint8_t b : out.bytes) {
            if (m_config.realtime) t += MemoryPort::byteTime(out.baud);
            m_tx.push_back({t, out.baud, b, false});
        }
        m_txLast = t;
    }
}

void SimServer::sendDue(Nanos now) {
    std::vector<std::uint8_t> data;
    while (!m_tx.empty() && m_tx.front().due <= now) {
        const TxByte b = m_tx.front();
        m_tx.pop_front();
        if (b.closeLink) {
            flushOut();
            if (m_ptyMaster >= 0) {
                // The pty's reader sees a hang-up; later clients get a fresh pty at the link. The
                // new one is opened first: a pty number freed while its reader still holds the
                // slave open can come back to us and then vanish when that reader closes.
                const int oldMaster = m_ptyMaster;
                const int oldSlave = m_ptySlave;
                openPty();
                ::close(oldMaster);
                ::close(oldSlave);
            } else {
                dropClient();
            }
            m_tx.clear();
            return;
        }
        std::uint8_t v = b.value;
        // A pty is a perfect wire; over RFC 2217 the client's rate must match the chip's.
        if (m_session && b.baud != m_session->baud())
            v = SimBoard::garble(v, b.baud, m_session->baud());
        data.push_back(v);
    }
    if (data.empty()) return;
    if (m_session)
        Rfc2217Session::escapeData(data, m_out);
    else
        m_out.insert(m_out.end(), data.begin(), data.end());
    flushOut();
}

void SimServer::flushOut() {
    const int fd = linkFd();
    if (fd < 0) {
        m_out.clear();
        return;
    }
    while (!m_out.empty()) {
        const ssize_t n = m_session ? ::send(fd, m_out.data(), m_out.size(), MSG_NOSIGNAL)
                                    : ::write(fd, m_out.data(), m_out.size());
        if (n > 0) {
            m_out.erase(m_out.begin(), m_out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (m_session) dropClient(); // the client went away
        m_out.clear();
        return;
    }
    // A reader that never reads must not make the simulator grow without bound.
    if (m_out.size() > kMaxPendingOut) m_out.clear();
}

// --- Input ---

void SimServer::readClient() {
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(m_clientFd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        dropClient();
        return;
    }
    // Data travels at the rate in force when it was sent, which a request later in the same
    // read may change.
    std::uint32_t baud = m_session->baud();
    std::vector<Rfc2217Session::Event> events;
    std::vector<std::uint8_t> reply;
    m_session->feed(std::span(buf, static_cast<std::size_t>(n)), events, reply);
    const Nanos now = elapsed();
    for (const auto& e : events) {
        switch (e.kind) {
        case Rfc2217Session::Event::Kind::Data:
            m_inbound.send(now, e.data, baud, baud);
            break;
        case Rfc2217Session::Event::Kind::Baud:
            baud = e.value;
            m_inbound.setLinkBaud(now, e.value);
            break;
        case Rfc2217Session::Event::Kind::Lines:
            m_inbound.setLines(now, e.dtr, e.rts);
            break;
        case Rfc2217Session::Event::Kind::Purge:
            // Data from the device that has not gone to the client yet is dropped, and data for
            // the device that has not reached it.
            if (e.value == 1 || e.value == 3) m_tx.clear();
            if (e.value == 2 || e.value == 3) m_inbound.purge();
            break;
        }
    }
    m_out.insert(m_out.end(), reply.begin(), reply.end());
    flushOut();
}

void SimServer::readPty() {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(m_ptyMaster, buf, sizeof buf);
    if (n <= 0) return;
    // A pty is a perfect wire (the board always reads the right rate), but its bytes take the
    // time of the rate the host set on its end; the chip's rate stands in when that is unknown.
    std::uint32_t pace = ptyBaud(m_ptySlave);
    if (pace == 0) pace = m_board->chipBaud();
    m_inbound.send(elapsed(), std::span(buf, static_cast<std::size_t>(n)), pace, 0);
}

void SimServer::reportIoError() {
    const std::string& e = m_board->ioError();
    if (!e.empty() && e != m_lastIoError) std::fprintf(stderr, "brivan-sim: %s\n", e.c_str());
    m_lastIoError = e;
}

// --- Loop ---

void SimServer::run(int stopFd) {
    for (;;) {
        const Nanos now = elapsed();
        m_inbound.deliver(now, *m_board);
        m_board->advanceTo(now);
        queueOutputs(now);
        sendDue(now);
        reportIoError();

        Nanos wake = std::min({m_board->nextEventTime(), m_tx.empty() ? kNever : m_tx.front().due,
                               m_inbound.nextDue()});
        if (m_inbound.backlog() > 0) wake = std::min(wake, now + Nanos(kInboundStep));
        Nanos wait = wake == kNever ? Nanos(kIdleWake) : wake - elapsed();
        wait = std::clamp(wait, Nanos{0}, Nanos(kIdleWake));

        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {stopFd, POLLIN, 0};
        const int link = linkFd();
        if (link >= 0) {
            const bool take = m_inbound.backlog() < kMaxInbound;
            fds[n++] = {link,
                        static_cast<short>((take ? POLLIN : 0) | (m_out.empty() ? 0 : POLLOUT)), 0};
        } else if (m_listenFd >= 0) {
            fds[n++] = {m_listenFd, POLLIN, 0};
        }
        const timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                          static_cast<long>(wait.count() % 1'000'000'000)};
        if (::ppoll(fds, n, &ts, nullptr) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (n < 2 || fds[1].revents == 0) continue;
        if (link < 0) {
            acceptClient();
            continue;
        }
        if (fds[1].revents & POLLOUT) flushOut();
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (m_ptyMaster >= 0)
                readPty();
            else if (m_clientFd >= 0)
                readClient();
        }
    }
    m_board->finish(elapsed());
    reportIoError();
}

} // namespace brivan::sim
