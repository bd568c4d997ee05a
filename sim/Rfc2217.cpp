/*
 * Splits a client's Telnet stream into serial port events and writes the protocol answers into a
 * reply buffer. feed runs a byte-wise state machine whose state lives in the session, so a
 * sequence cut off at the end of one call goes on in the next. Option verbs go to negotiate; a
 * completed subnegotiation goes to subnegotiation, which updates the stored rate and lines,
 * appends an event where the port is affected, and answers. Nothing is applied to a port here: the
 * caller carries out the events in order and sends the reply.
 */
#include "sim/Rfc2217.h"

#include <algorithm>
#include <string_view>

namespace brivan::sim {

namespace {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;
// Longest subnegotiation kept, counted after undoubling; the cap stops a client that never sends
// the closing SE from growing m_sub without end.
constexpr std::size_t kMaxSub = 64;

// COM-PORT-OPTION client commands (the server answers with the code + 100).
enum ComCommand : std::uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kPurgeData = 12,
};

void put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

void answer(std::vector<std::uint8_t>& reply, std::uint8_t command,
            std::span<const std::uint8_t> value) {
    put(reply, {kIac, kSb, kComPort, static_cast<std::uint8_t>(command + 100)});
    // A 255 inside the value has to be doubled or the client would take it for a command: rate
    // 65280 is 00 00 FF 00 and travels as 00 00 FF FF 00.
    Rfc2217Session::escapeData(value, reply);
    put(reply, {kIac, kSe});
}

} // namespace

void Rfc2217Session::escapeData(std::span<const std::uint8_t> data,
                                std::vector<std::uint8_t>& out) {
    for (std::uint8_t b : data) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
}

void Rfc2217Session::dataByte(std::uint8_t b, std::vector<Event>& events) {
    // Data bytes in a row share one event. Another kind of event in between starts a new one, so
    // bytes sent before a rate change stay ahead of it and later bytes stay behind it.
    if (events.empty() || events.back().kind != Event::Kind::Data) events.push_back({});
    events.back().data.push_back(b);
}

void Rfc2217Session::feed(std::span<const std::uint8_t> in, std::vector<Event>& events,
                          std::vector<std::uint8_t>& reply) {
    for (std::uint8_t b : in) {
        switch (m_state) {
        case State::Data:
            if (b == kIac)
                m_state = State::Iac;
            else
                dataByte(b, events);
            break;
        case State::Iac:
            // Back to Data by default; only a verb or SB, which need more bytes, choose another
            // state below.
            m_state = State::Data;
            if (b == kIac) {
                // A doubled 255 stands for one data byte of that value.
                dataByte(b, events);
            } else if (b >= kWill && b <= kDont) {
                // The verb is kept in the session because its option byte may come only with the
                // next call.
                m_verb = b;
                m_state = State::Option;
            } else if (b == kSb) {
                m_sub.clear();
                m_subOverflow = false;
                m_state = State::Sub;
            }
            // Other commands (NOP, go-ahead, a stray SE, ...) carry nothing for a serial port.
            break;
        case State::Option:
            negotiate(m_verb, b, reply);
            m_state = State::Data;
            break;
        case State::Sub:
            if (b == kIac) {
                m_state = State::SubIac;
            } else if (m_sub.size() < kMaxSub) {
                m_sub.push_back(b);
            } else {
                // The bytes are still consumed up to the closing SE, so that the rest of an
                // overlong request is not taken for serial data; the request is then dropped
                // without an answer.
                m_subOverflow = true;
            }
            break;
        case State::SubIac:
            if (b == kIac) {
                if (m_sub.size() < kMaxSub) m_sub.push_back(b);
                m_state = State::Sub;
            } else {
                // IAC followed by a byte other than SE or IAC breaks the subnegotiation off: what
                // was collected is not acted on, and data resumes after that byte.
                if (b == kSe && !m_subOverflow) subnegotiation(events, reply);
                m_state = State::Data;
            }
            break;
        }
    }
}

// Agrees to BINARY and SUPPRESS-GO-AHEAD both ways and to the client's COM-PORT-OPTION; refuses
// the rest. Only a change of state is answered, so two agreeing sides never loop.
void Rfc2217Session::negotiate(std::uint8_t verb, std::uint8_t option,
                               std::vector<std::uint8_t>& reply) {
    // Options outside this list are never marked as agreed, so a WONT or DONT for one of them
    // finds false below and stays unanswered.
    const bool wanted = option == kBinary || option == kSuppressGoAhead || option == kComPort;
    switch (verb) {
    case kWill:
        if (!wanted) {
            put(reply, {kIac, kDont, option});
        } else if (!m_clientWill[option]) {
            m_clientWill[option] = true;
            put(reply, {kIac, kDo, option});
        }
        break;
    case kWont:
        if (m_clientWill[option]) {
            m_clientWill[option] = false;
            put(reply, {kIac, kDont, option});
        }
        break;
    case kDo:
        if (!wanted) {
            put(reply, {kIac, kWont, option});
        } else if (!m_serverWill[option]) {
            m_serverWill[option] = true;
            put(reply, {kIac, kWill, option});
        }
        break;
    case kDont:
        if (m_serverWill[option]) {
            m_serverWill[option] = false;
            put(reply, {kIac, kWont, option});
        }
        break;
    default:
        break;
    }
}

void Rfc2217Session::setBaudRate(std::span<const std::uint8_t> value, std::vector<Event>& events,
                                 std::vector<std::uint8_t>& reply) {
    // Most significant byte first: 00 01 C2 00 is 115200. The caller has checked that there are
    // exactly four bytes.
    const std::uint32_t rate = std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
                               std::uint32_t{value[2]} << 8 | value[3];
    if (rate != 0) {
        m_baud = rate;
        Event e;
        e.kind = Event::Kind::Baud;
        e.value = rate;
        events.push_back(std::move(e));
    }
    // Rate 0 asks for the current one.
    const std::uint8_t now[4] = {
        static_cast<std::uint8_t>(m_baud >> 24), static_cast<std::uint8_t>(m_baud >> 16),
        static_cast<std::uint8_t>(m_baud >> 8), static_cast<std::uint8_t>(m_baud)};
    // m_baud already holds the new rate here, so setting and asking share this answer.
    answer(reply, kSetBaudRate, now);
}

void Rfc2217Session::setControl(std::uint8_t v, std::vector<Event>& events,
                                std::vector<std::uint8_t>& reply) {
    std::uint8_t applied = v;
    switch (v) {
    case 0:
    case 1:
    case 2:
    case 3:
        applied = 1;
        break; // no flow control
    case 7:
        // 7 asks for DTR and 10 for RTS; the answer is the code that would set the present state,
        // and no event arises.
        applied = m_dtr ? 8 : 9;
        break;
    case 10:
        applied = m_rts ? 11 : 12;
        break;
    case 8:
    case 9:
    case 11:
    case 12: {
        // Each request changes one line, but the event carries both. A client that switches DTR
        // and then RTS therefore produces two events, the first with the old RTS, and the board
        // sees that state in between.
        if (v == 8 || v == 9)
            m_dtr = v == 8;
        else
            m_rts = v == 11;
        Event e;
        e.kind = Event::Kind::Lines;
        e.dtr = m_dtr;
        e.rts = m_rts;
        events.push_back(std::move(e));
        break;
    }
    default:
        break;
    }
    const std::uint8_t a[1] = {applied};
    answer(reply, kSetControl, a);
}

void Rfc2217Session::subnegotiation(std::vector<Event>& events, std::vector<std::uint8_t>& reply) {
    // The first byte names the option and the second the command; anything shorter or for another
    // option is ignored.
    if (m_sub.size() < 2 || m_sub[0] != kComPort) return;
    const std::uint8_t command = m_sub[1];
    const std::span<const std::uint8_t> value = std::span(m_sub).subspan(2);
    const std::uint8_t v = value.empty() ? 0 : value[0];
    switch (command) {
    case kSignature: {
        if (!value.empty()) return; // the client's own signature needs no answer
        constexpr std::string_view sig = "brivan-sim";
        answer(reply, command, {reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()});
        return;
    }
    case kSetBaudRate:
        if (value.size() == 4) setBaudRate(value, events, reply);
        return;
    // Only 8N1 exists here: every request is answered with what applies.
    case kSetDataSize: {
        const std::uint8_t eight[1] = {8};
        answer(reply, command, eight);
        return;
    }
    case kSetParity:
    case kSetStopSize: {
        const std::uint8_t one[1] = {1};
        answer(reply, command, one);
        return;
    }
    case kSetControl:
        setControl(v, events, reply);
        return;
    case kPurgeData: {
        Event e;
        e.kind = Event::Kind::Purge;
        e.value = v;
        events.push_back(std::move(e));
        // Echoes at most the first value byte, the one the event carries; a purge without a value
        // yields an event with 0 and an answer without a value.
        answer(reply, command, value.first(std::min<std::size_t>(value.size(), 1)));
        return;
    }
    default:
        // Notification masks, flow-control suspend/resume: acknowledged as given.
        answer(reply, command, value);
        return;
    }
}

} // namespace brivan::sim
