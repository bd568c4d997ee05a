#pragma once
// The network serial port: a client of an RFC 2217 server (a Telnet server with the COM-PORT
// option), for port names of the form rfc2217://HOST:PORT. Blocking use only, no event loop.

#include "platform/Error.h"
#include "platform/SerialPort.h"

#include <bitset>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace brivan {

// Splits the byte stream of a Telnet server into data and protocol events. It keeps its state
// between chunks, so a sequence may be cut anywhere. Unknown or malformed sequences are skipped.
class TelnetDecoder {
public:
    struct Event {
        // Option negotiation: verb is WILL, WONT, DO or DONT, payload empty. Subnegotiation: verb
        // is SB, payload the bytes between the option and IAC SE with 0xFF undoubled (cut at
        // kMaxPayload; no answer we read comes close).
        std::uint8_t verb = 0;
        std::uint8_t option = 0;
        std::vector<std::uint8_t> payload;
    };
    static constexpr std::size_t kMaxPayload = 64;

    // Appends the data bytes of `in` to `data` and its negotiations to `events`.
    void feed(std::span<const std::uint8_t> in, std::deque<std::uint8_t>& data,
              std::vector<Event>& events);

private:
    enum class State { Data, Iac, Option, SubOption, Sub, SubIac };
    State m_state = State::Data;
    Event m_pending;
};

class Rfc2217Port final : public SerialPort {
public:
    // How long open() waits for the server to accept the connection, and close() for queued
    // bytes to leave.
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};
    // Received bytes held at most: in the socket, and as data not yet read. Past the second,
    // the oldest data is dropped, as a UART drops what overruns its buffer.
    static constexpr std::size_t kReceiveBufferSize = 64 * 1024;
    static constexpr std::size_t kMaxHeldData = 64 * 1024;
    // Option requests a connection may bring. A real server sends a handful; past this count
    // the server is taken to be stuck in a loop and the link as broken.
    static constexpr int kMaxOptionRequests = 1000;

    Rfc2217Port();
    ~Rfc2217Port() override;
    Rfc2217Port(const Rfc2217Port&) = delete;
    Rfc2217Port& operator=(const Rfc2217Port&) = delete;

    // rfc2217://HOST:PORT; an IPv6 host goes in brackets. Anything after a '/' or '?' that follows
    // the port is ignored.
    void setName(const std::string& name) override { m_name = name; }
    std::string name() const override { return m_name; }
    // Any rate from 1 up; 0 throws PortError(SetCommState, EINVAL). On an open port the request
    // is sent at once; the server's answer is not awaited.
    void setBaudRate(std::uint32_t baud) override;
    std::uint32_t baudRate() const override { return m_baud; }
    // Connects (PortError(Open) on a bad name, refusal or kConnectTimeout), offers the COM-PORT
    // option, BINARY and SUPPRESS-GO-AHEAD, and asks for the rate, 8N1, no flow control and
    // DTR and RTS released. Does not wait for the server's answers.
    void open() override;
    void close() override;
    bool isOpen() const override { return m_open; }
    // Sent at once; never waits for an acknowledgement (some servers send none).
    void setDtr(bool on) override;
    void setRts(bool on) override;
    // Asks the server to purge both directions and drops every data byte received so far.
    void purge() override;
    // Hands the data, each 0xFF doubled, to the socket without a copy of its own, and waits at
    // most timeout for the network to take it: past it PortError(Write, ETIMEDOUT).
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    // Throws PortError(Read) once the connection is closed or broken. Ends at the time-out even
    // while Telnet control sequences keep arriving. Past kMaxOptionRequests option requests,
    // reads and writes throw Error(LinkBroken) naming the flood.
    int readByte(std::chrono::milliseconds timeout) override;
    bool isNetwork() const override { return true; }

    // The rate the server last reported as applied, if it has reported one.
    std::optional<std::uint32_t> reportedBaudRate() const { return m_reportedBaud; }

private:
    void sendBytes(const std::vector<std::uint8_t>& bytes, PortOp op);
    void sendComPortCommand(std::uint8_t command, std::span<const std::uint8_t> value, PortOp op);
    void receiveAvailable();
    void handle(const TelnetDecoder::Event& event);
    void negotiate(std::uint8_t verb, std::uint8_t option);
    [[noreturn]] void throwLinkError(PortOp op) const;

    std::unique_ptr<QTcpSocket> m_socket;
    std::string m_name;
    std::uint32_t m_baud = 9600;
    bool m_open = false;
    TelnetDecoder m_decoder;
    std::deque<std::uint8_t> m_data;
    std::optional<std::uint32_t> m_reportedBaud;
    // Option states: enabled on our side / on the server's side, and asked for by us (no answer
    // is owed to the server's agreement with a request of ours).
    std::bitset<256> m_local, m_remote, m_localAsked, m_remoteAsked;
    // Options refused once; a server that asks again gets no second answer, so that two peers
    // cannot keep each other busy.
    std::bitset<256> m_localRefused, m_remoteRefused;
    int m_optionRequests = 0;
    void throwIfFlooded() const;
};

} // namespace brivan
