#pragma once
// The server side of a Telnet connection that carries RFC 2217 (COM-PORT-OPTION, option 44)
// requests: plain data, baud rate, DTR/RTS and purges come out as events in the order the client
// sent them; each request is answered with its code + 100 and the value applied.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace brivan::sim {

class Rfc2217Session {
public:
    struct Event {
        enum class Kind { Data, Baud, Lines, Purge };
        Kind kind = Kind::Data;
        std::uint32_t value = 0; // Baud: the rate; Purge: 1 receive, 2 transmit, 3 both
        bool dtr = false;        // Lines: the state after the change
        bool rts = false;
        std::vector<std::uint8_t> data; // Data
    };

    explicit Rfc2217Session(std::uint32_t baud = 115200) : m_baud(baud) {}

    // Decodes bytes from the client. Requests may be split across calls anywhere.
    void feed(std::span<const std::uint8_t> in, std::vector<Event>& events,
              std::vector<std::uint8_t>& reply);
    // Appends device data for the client, 0xFF doubled.
    static void escapeData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

    std::uint32_t baud() const { return m_baud; }
    bool dtr() const { return m_dtr; }
    bool rts() const { return m_rts; }

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    void negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
    void subnegotiation(std::vector<Event>& events, std::vector<std::uint8_t>& reply);
    void setBaudRate(std::span<const std::uint8_t> value, std::vector<Event>& events,
                     std::vector<std::uint8_t>& reply);
    // The control request's values: flow control, DTR and RTS set or asked for.
    void setControl(std::uint8_t v, std::vector<Event>& events, std::vector<std::uint8_t>& reply);
    void dataByte(std::uint8_t b, std::vector<Event>& events);

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sub;
    bool m_subOverflow = false;
    std::array<bool, 256> m_clientWill{}; // options the client performs, as agreed
    std::array<bool, 256> m_serverWill{}; // options we perform, as agreed
    std::uint32_t m_baud;
    bool m_dtr = false;
    bool m_rts = false;
};

} // namespace brivan::sim
