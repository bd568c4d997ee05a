/*
 * Drives a serial port on a remote server over TCP: data travels with Telnet escaping, while rate,
 * format, modem lines and purges travel as COM-PORT subnegotiations. receiveAvailable() feeds what
 * the socket holds to the decoder, which splits it into serial bytes, queued in m_data for
 * readByte(), and events, which handle() passes to negotiate() or reads a rate from. That happens
 * inside readByte() and purge(), so the server's requests are answered while one of them runs.
 * Commands are sent without waiting for the server to confirm them.
 */
#include "ports/Rfc2217Port.h"

#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

namespace brivan {

namespace {

// Telnet (RFC 854) and the COM-PORT option (RFC 2217).
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
// Codes that follow kComPort in a subnegotiation. ServerOffset is not a command itself: the answer
// to SetBaudRate carries 1 + 100 = 101, which handle() looks for.
enum ComPortCommand : std::uint8_t {
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    PurgeData = 12,
    ServerOffset = 100, // the server answers command c with c + 100
};
// Values for SetControl, which covers flow control and both modem lines. Each command sent here
// carries one value, so DTR and RTS change in two separate commands.
enum ControlValue : std::uint8_t {
    NoFlowControl = 1,
    DtrOn = 8,
    DtrOff = 9,
    RtsOn = 11,
    RtsOff = 12,
};
constexpr std::uint8_t kParityNone = 1, kStopOne = 1, kPurgeBoth = 3;

bool weAccept(std::uint8_t option) {
    return option == kComPort || option == kBinary || option == kSuppressGoAhead;
}
// The server's side of the COM-PORT option is not asked for, but agreeing to it does no harm.
bool serverMay(std::uint8_t option) {
    return weAccept(option);
}

struct Endpoint {
    QString host;
    quint16 port = 0;
};

// Splits what follows the scheme into host and port, both required: box:4000/x gives host box and
// port 4000. Anything malformed gives nullopt, which open() reports as EINVAL.
std::optional<Endpoint> parseName(const std::string& name) {
    constexpr std::string_view kScheme = "rfc2217://";
    if (name.size() < kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != kScheme[i]) return std::nullopt;
    }
    std::string_view rest(name);
    rest.remove_prefix(kScheme.size());
    std::string_view host;
    // An IPv6 host needs brackets, because its own colons would be taken for the one before the
    // port. Both branches leave `rest` starting at the text after the host, so the check for a
    // colon below serves both.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
    } else {
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        rest.remove_prefix(colon);
    }
    if (host.empty() || !rest.starts_with(':')) return std::nullopt;
    rest.remove_prefix(1);
    // With no slash or question mark, find_first_of gives npos and the whole text is kept.
    rest = rest.substr(0, rest.find_first_of("/?"));
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // from_chars stops at the first non-digit, so the end check is what refuses 4000x. The range
    // check has to come before the cast to 16 bits, where 70000 would turn into 4464.
    if (ec != std::errc() || end != rest.data() + rest.size() || port == 0 || port > 65535)
        return std::nullopt;
    return Endpoint{QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())),
                    static_cast<quint16>(port)};
}

// Turns Qt's socket error into the system error number a PortError carries. A server that closes
// the connection counts as ECONNRESET; kinds not listed become EIO.
int errorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return ENOENT;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return EMFILE;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    default:
        return EIO;
    }
}

// Qt's waitFor functions take -1 as "no limit", so the result is never negative; a deadline that
// has passed gives 0, which makes the wait a mere poll.
int remainingMs(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX));
}

// Doubles each 255 so that the receiver does not take it for the start of a command: 01 FF 02
// becomes 01 FF FF 02.
void appendEscaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
}

} // namespace

// Handles one byte at a time and keeps m_state and m_pending between calls, so a sequence cut in
// two by the network carries on with the next chunk. Both outputs are appended to; an event
// appears only once it is complete.
void TelnetDecoder::feed(std::span<const std::uint8_t> in, std::deque<std::uint8_t>& data,
                         std::vector<Event>& events) {
    for (const std::uint8_t b : in) {
        switch (m_state) {
        case State::Data:
            if (b == kIac)
                m_state = State::Iac;
            else
                data.push_back(b);
            break;
        case State::Iac:
            if (b == kIac) {
                data.push_back(kIac);
                m_state = State::Data;
            } else if (b == kSb) {
                m_state = State::SubOption;
            } else if (b >= kWill) {
                // SB and a doubled IAC were taken above, so b is 251 to 254 here: WILL, WONT, DO
                // or DONT. The next byte names the option.
                m_pending.verb = b;
                m_state = State::Option;
            } else {
                m_state = State::Data; // NOP, GA, DM and the like carry nothing for us
            }
            break;
        case State::Option:
            events.push_back({m_pending.verb, b, {}});
            m_state = State::Data;
            break;
        case State::SubOption:
            m_pending = {kSb, b, {}};
            m_state = State::Sub;
            break;
        case State::Sub:
            // Bytes beyond kMaxPayload are dropped but still scanned, so the end of an overlong
            // subnegotiation is found without its payload growing further.
            if (b == kIac)
                m_state = State::SubIac;
            else if (m_pending.payload.size() < kMaxPayload)
                m_pending.payload.push_back(b);
            break;
        case State::SubIac:
            if (b == kIac) {
                if (m_pending.payload.size() < kMaxPayload) m_pending.payload.push_back(kIac);
                m_state = State::Sub;
                break;
            }
            events.push_back(std::move(m_pending));
            m_pending = {};
            // A server that forgets IAC SE: end the subnegotiation here and read what follows
            // as the command it is.
            m_state = State::Data;
            // b follows an IAC already consumed, so both are fed again from the Data state. For
            // IAC WILL inside a subnegotiation, the event goes out first and WILL then starts an
            // option as usual. The nested calls cannot recurse further, since they start in Data
            // and Iac.
            if (b != kSe) {
                const std::uint8_t iac = kIac;
                feed({&iac, 1}, data, events);
                feed({&b, 1}, data, events);
            }
            break;
        }
    }
}

Rfc2217Port::Rfc2217Port() = default;

Rfc2217Port::~Rfc2217Port() {
    close();
}

void Rfc2217Port::throwLinkError(PortOp op) const {
    throw PortError(op, m_socket ? errorNumber(m_socket->error()) : EBADF);
}

// Needs a socket, which callers make sure of through m_open. flush() passes on what the system
// takes at once; the rest waits in Qt's buffer, so returning does not mean the bytes have left.
void Rfc2217Port::sendBytes(const std::vector<std::uint8_t>& bytes, PortOp op) {
    if (m_socket->state() != QAbstractSocket::ConnectedState) throwLinkError(op);
    m_socket->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    m_socket->flush();
}

void Rfc2217Port::sendComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                                     PortOp op) {
    std::vector<std::uint8_t> out{kIac, kSb, kComPort, command};
    // Only the value needs escaping, as the command codes are small. A rate of 65280 has the bytes
    // 00 00 FF 00, and its FF must be doubled.
    appendEscaped(out, value);
    out.insert(out.end(), {kIac, kSe});
    sendBytes(out, op);
}

void Rfc2217Port::open() {
    if (m_open) throw PortError(PortOp::Open, EBUSY);
    // Parsed before a socket is made, so a bad name fails without touching the network.
    const auto endpoint = parseName(m_name);
    if (!endpoint) throw PortError(PortOp::Open, EINVAL);

    m_socket = std::make_unique<QTcpSocket>();
    // Connects directly even when the application has a proxy set, which Qt would otherwise use.
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->connectToHost(endpoint->host, endpoint->port);
    if (!m_socket->waitForConnected(static_cast<int>(kConnectTimeout.count()))) {
        // The error has to be read before reset() destroys the socket that holds it.
        const int error = errorNumber(m_socket->error());
        m_socket.reset();
        throw PortError(PortOp::Open, error);
    }
    // Commands of a few bytes each; Nagle would hold them back waiting for an acknowledgement.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A server that sends faster than the run reads must not fill the memory.
    m_socket->setReadBufferSize(static_cast<qint64>(kReceiveBufferSize));
    // Nothing of an earlier connection may carry over: a half-read sequence would swallow the
    // first bytes, and old option bits would suppress replies the new server needs.
    m_decoder = {};
    m_data.clear();
    m_reportedBaud.reset();
    m_local.reset();
    m_remote.reset();
    m_localAsked.reset();
    m_remoteAsked.reset();
    m_localRefused.reset();
    m_remoteRefused.reset();
    m_optionRequests = 0;
    // Set before the setup below, because setBaudRate() sends nothing and setDtr() and setRts()
    // throw while m_open is false.
    m_open = true;

    std::vector<std::uint8_t> hello;
    // Sends five requests: WILL for all three options, and DO for binary and suppress-go-ahead.
    // The asked bits let negotiate() recognise the server's agreement as an answer and stay
    // silent.
    for (const std::uint8_t option : {kComPort, kBinary, kSuppressGoAhead}) {
        hello.insert(hello.end(), {kIac, kWill, option});
        m_localAsked.set(option);
        if (option != kComPort) {
            hello.insert(hello.end(), {kIac, kDo, option});
            m_remoteAsked.set(option);
        }
    }
    // The settings follow the requests at once. A normal return means that the connection stands
    // and the commands were handed to the socket, not that the server has applied them.
    try {
        sendBytes(hello, PortOp::Open);
        setBaudRate(m_baud);
        const std::uint8_t dataSize = 8, parity = kParityNone, stop = kStopOne;
        sendComPortCommand(SetDataSize, {&dataSize, 1}, PortOp::SetCommState);
        sendComPortCommand(SetParity, {&parity, 1}, PortOp::SetCommState);
        sendComPortCommand(SetStopSize, {&stop, 1}, PortOp::SetCommState);
        const std::uint8_t noFlow = NoFlowControl;
        sendComPortCommand(SetControl, {&noFlow, 1}, PortOp::SetCommState);
        setDtr(false);
        setRts(false);
    } catch (...) {
        // A failure halfway leaves the port closed, as if open() had not been called, and the
        // first error is the one passed on.
        close();
        throw;
    }
}

void Rfc2217Port::close() {
    if (!m_socket) return;
    // m_open follows open() and close(), not the link: when the connection is lost it stays true,
    // and the calls that need the link check the socket's state themselves.
    m_open = false;
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        // A reset pulse right before closing must still reach the server.
        const QDeadlineTimer deadline(kConnectTimeout);
        // One deadline covers the whole loop, so a server that has stopped reading delays close()
        // by about kConnectTimeout at most. A failed wait, from time-out or lost link, ends it
        // too.
        while (m_socket->bytesToWrite() > 0 &&
               m_socket->waitForBytesWritten(remainingMs(deadline))) {
        }
        m_socket->disconnectFromHost();
    }
    // Drops whatever could not be sent and ends the connection now, where disconnectFromHost()
    // alone would go on waiting for unsent data.
    m_socket->abort();
    m_socket.reset();
    m_data.clear();
}

void Rfc2217Port::setBaudRate(std::uint32_t baud) {
    if (baud == 0) throw PortError(PortOp::SetCommState, EINVAL);
    if (m_open) {
        // Most significant byte first: 115200 is 0x0001C200 and goes out as 00 01 C2 00.
        const std::uint8_t value[4] = {
            static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
        sendComPortCommand(SetBaudRate, value, PortOp::SetCommState);
    }
    // Reached only when nothing threw, so a failed change keeps the old rate. On a closed port the
    // rate is just remembered, and open() sends it.
    m_baud = baud;
}

// Returns once the command is handed to the socket. The line itself changes when the server acts
// on it, so the spacing of two changes depends on the network too.
void Rfc2217Port::setDtr(bool on) {
    if (!m_open) throw PortError(PortOp::EscapeCommFunction, EBADF);
    const std::uint8_t value = on ? DtrOn : DtrOff;
    sendComPortCommand(SetControl, {&value, 1}, PortOp::EscapeCommFunction);
}

void Rfc2217Port::setRts(bool on) {
    if (!m_open) throw PortError(PortOp::EscapeCommFunction, EBADF);
    const std::uint8_t value = on ? RtsOn : RtsOff;
    sendComPortCommand(SetControl, {&value, 1}, PortOp::EscapeCommFunction);
}

void Rfc2217Port::purge() {
    // sendComPortCommand() throws on a lost connection, which a purge must not do, so without a
    // link only the bytes held here are dropped.
    if (!m_open || m_socket->state() != QAbstractSocket::ConnectedState) {
        m_data.clear();
        return;
    }
    const std::uint8_t both = kPurgeBoth;
    sendComPortCommand(PurgeData, {&both, 1}, PortOp::Write);
    // Take in what has arrived so far, so that its data is dropped too and its negotiations are
    // not lost with it.
    if (m_socket->bytesAvailable() > 0 || m_socket->waitForReadyRead(0)) receiveAvailable();
    // This covers what has arrived by now; data still crossing the network is not caught.
    m_data.clear();
}

// The count runs from open() and does not go down, so once over the limit every read and every
// non-empty write throws until the port is reopened. negotiate() stops replying at the same limit,
// which ends a loop from this side.
void Rfc2217Port::throwIfFlooded() const {
    if (m_optionRequests > kMaxOptionRequests)
        throw Error("The network port keeps negotiating Telnet options (over " +
                        std::to_string(kMaxOptionRequests) +
                        " requests): the server or a device between is stuck in a loop",
                    ErrorCause::LinkBroken);
}

void Rfc2217Port::write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    if (!m_open) throw PortError(PortOp::Write, EBADF);
    throwIfFlooded();
    if (data.empty()) return;
    const QDeadlineTimer deadline(
        std::clamp(timeout, std::chrono::milliseconds{0}, std::chrono::milliseconds{INT_MAX}));
    if (m_socket->state() != QAbstractSocket::ConnectedState) throwLinkError(PortOp::Write);
    // The socket buffers what it is given: each run up to and including a 0xFF goes in as it
    // is, and the 0xFF once more after it.
    for (std::size_t at = 0; at < data.size();) {
        const auto rest = data.subspan(at);
        const auto iac = std::find(rest.begin(), rest.end(), kIac);
        // The comparison adds 1 when a 0xFF was found. For 01 FF 02 the first run is 1 + 1 = 2
        // bytes, then the extra FF, then a run of 1: 01 FF FF 02. A run is at least one byte, so
        // the loop advances.
        const std::size_t run = static_cast<std::size_t>(iac - rest.begin()) + (iac != rest.end());
        m_socket->write(reinterpret_cast<const char*>(rest.data()), static_cast<qint64>(run));
        if (iac != rest.end()) m_socket->write(reinterpret_cast<const char*>(&kIac), 1);
        at += run;
    }
    m_socket->flush();
    // Waits until Qt's buffer is empty, which means the system has the bytes, not that the server
    // has put them on its serial line.
    while (m_socket->bytesToWrite() > 0) {
        if (m_socket->waitForBytesWritten(remainingMs(deadline))) continue;
        // Checked before the deadline, so a lost connection is reported with its own error rather
        // than as a time-out.
        if (m_socket->state() != QAbstractSocket::ConnectedState) throwLinkError(PortOp::Write);
        if (deadline.hasExpired()) throw PortError(PortOp::Write, ETIMEDOUT);
    }
}

int Rfc2217Port::readByte(std::chrono::milliseconds timeout) {
    if (!m_open) throw PortError(PortOp::Read, EBADF);
    const QDeadlineTimer deadline(
        std::clamp(timeout, std::chrono::milliseconds{0}, std::chrono::milliseconds{INT_MAX}));
    for (;;) {
        // Checked on each pass, because requests can pile up while this call is waiting.
        throwIfFlooded();
        // Queued bytes come first, then the socket's buffer, and only then the state of the link,
        // so data received before the connection broke can still be read.
        if (!m_data.empty()) {
            const std::uint8_t b = m_data.front();
            m_data.pop_front();
            return b;
        }
        if (m_socket->bytesAvailable() > 0) {
            receiveAvailable();
            // A stream of control sequences brings no data and must not hold the read.
            if (m_data.empty() && deadline.hasExpired()) return -1;
            continue;
        }
        // A time-out of 0 still polls the socket once. A failed wait with the link intact goes
        // round again until the deadline has passed.
        if (m_socket->waitForReadyRead(remainingMs(deadline))) continue;
        if (m_socket->state() != QAbstractSocket::ConnectedState) throwLinkError(PortOp::Read);
        if (deadline.hasExpired()) return -1;
    }
}

void Rfc2217Port::receiveAvailable() {
    const QByteArray chunk = m_socket->readAll();
    std::vector<TelnetDecoder::Event> events;
    m_decoder.feed({reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                    static_cast<std::size_t>(chunk.size())},
                   m_data, events);
    // Keeps the newest kMaxHeldData bytes and drops the oldest: 10 too many means the first 10 go.
    if (m_data.size() > kMaxHeldData)
        m_data.erase(m_data.begin(),
                     m_data.begin() + static_cast<std::ptrdiff_t>(m_data.size() - kMaxHeldData));
    // Handled after the whole chunk is decoded, so its data is already queued when the replies go
    // out.
    for (const auto& event : events)
        handle(event);
}

void Rfc2217Port::handle(const TelnetDecoder::Event& event) {
    if (event.verb != kSb) {
        negotiate(event.verb, event.option);
        return;
    }
    // Servers answer inaccurately (a fixed SET-CONTROL answer, extra bytes): take the rate when
    // it is there and ignore the rest.
    if (event.option != kComPort || event.payload.empty()) return;
    // Five bytes are the answer code and the four rate bytes; more are ignored. 101 00 01 C2 00
    // reports 115200. m_baud, the rate asked for, is left as it is.
    if (event.payload[0] == ServerOffset + SetBaudRate && event.payload.size() >= 5) {
        m_reportedBaud = std::uint32_t{event.payload[1]} << 24 |
                         std::uint32_t{event.payload[2]} << 16 |
                         std::uint32_t{event.payload[3]} << 8 | event.payload[4];
    }
}

// The option dance of RFC 1143, reduced to what a client needs: agree to what we want, refuse
// the rest, and never answer the server's agreement to our own request (that would loop).
void Rfc2217Port::negotiate(std::uint8_t verb, std::uint8_t option) {
    if (++m_optionRequests > kMaxOptionRequests) return;
    // The local bits concern options at this end, the remote bits those at the server's. Asked
    // means our request is still unanswered; refused means a refusal has been sent, so a repeated
    // request gets no second one.
    std::vector<std::uint8_t> reply;
    switch (verb) {
    case kDo:
        // After our WILL 44 from open(), the server's DO 44 turns the option on and gets no reply.
        // An unwanted DO 1 gets WONT 1 the first time and silence after that.
        if (!weAccept(option)) {
            if (!m_localRefused.test(option)) reply = {kIac, kWont, option};
            m_localRefused.set(option);
        } else if (!m_local.test(option)) {
            m_local.set(option);
            if (!m_localAsked.test(option)) reply = {kIac, kWill, option};
        }
        m_localAsked.reset(option);
        break;
    case kDont:
        // Only an option that is on needs WONT as confirmation. A DONT that turns down our own
        // request finds it off and just clears the asked bit.
        if (m_local.test(option) && !m_localAsked.test(option)) reply = {kIac, kWont, option};
        m_local.reset(option);
        m_localAsked.reset(option);
        break;
    case kWill:
        // Mirrors the DO case for the server's end. open() sends no DO for COM-PORT, so a server
        // offering WILL 44 does get DO 44 in reply.
        if (!serverMay(option)) {
            if (!m_remoteRefused.test(option)) reply = {kIac, kDont, option};
            m_remoteRefused.set(option);
        } else if (!m_remote.test(option)) {
            m_remote.set(option);
            if (!m_remoteAsked.test(option)) reply = {kIac, kDo, option};
        }
        m_remoteAsked.reset(option);
        break;
    case kWont:
        // Mirrors DONT: the server switching off an option that was on is confirmed once, and a
        // repeat finds the bit clear.
        if (m_remote.test(option) && !m_remoteAsked.test(option)) reply = {kIac, kDont, option};
        m_remote.reset(option);
        m_remoteAsked.reset(option);
        break;
    default:
        break;
    }
    // On a lost link the reply is dropped without a throw, so purge() stays free of errors and
    // readByte() can still hand out the data decoded along with the request.
    if (reply.empty() || m_socket->state() != QAbstractSocket::ConnectedState) return;
    m_socket->write(reinterpret_cast<const char*>(reply.data()), static_cast<qint64>(reply.size()));
    m_socket->flush();
}

} // namespace brivan
