#pragma once
// A small host for driving the simulated board in tests: builds requests and reads answers at
// the wire level, on the host end of an in-memory pair in virtual time. Deliberately written
// apart from the uploader's framer, so that a misunderstanding shared by both cannot hide.

#include "platform/Error.h"
#include "platform/MemoryPort.h"
#include "sim/InProcessSim.h"
#include "tests/support/Printing.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace simtest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync = 0x08;
inline constexpr std::uint8_t kReadReg = 0x0A;
inline constexpr std::uint8_t kWriteReg = 0x09;
inline constexpr std::uint8_t kMemBegin = 0x05;
inline constexpr std::uint8_t kMemEnd = 0x06;
inline constexpr std::uint8_t kMemData = 0x07;
inline constexpr std::uint8_t kFlashBegin = 0x02;
inline constexpr std::uint8_t kFlashData = 0x03;
inline constexpr std::uint8_t kFlashEnd = 0x04;
inline constexpr std::uint8_t kSpiSetParams = 0x0B;
inline constexpr std::uint8_t kSpiAttach = 0x0D;
inline constexpr std::uint8_t kChangeBaud = 0x0F;
inline constexpr std::uint8_t kDeflBegin = 0x10;
inline constexpr std::uint8_t kDeflData = 0x11;
inline constexpr std::uint8_t kDeflEnd = 0x12;
inline constexpr std::uint8_t kMd5 = 0x13;
inline constexpr std::uint8_t kEraseFlash = 0xD0;
inline constexpr std::uint8_t kEraseRegion = 0xD1;

inline constexpr std::uint32_t kStubText = 0x40090000;
inline constexpr std::uint32_t kStubData = 0x3FFD0000;

inline void le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes out;
    for (auto w : ws)
        le32(out, w);
    return out;
}

// A data block request payload: size, sequence, 0, 0, data.
inline Bytes dataBlock(std::uint32_t seq, const Bytes& data) {
    Bytes out = words({static_cast<std::uint32_t>(data.size()), seq, 0, 0});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::uint32_t checksumOf(const Bytes& payload) {
    std::uint8_t c = 0xEF;
    for (std::size_t i = 16; i < payload.size(); ++i)
        c ^= payload[i];
    return payload.size() > 16 ? c : 0;
}

inline Bytes slipFrame(const Bytes& packet) {
    Bytes f{0xC0};
    for (auto b : packet) {
        if (b == 0xC0) {
            f.push_back(0xDB);
            f.push_back(0xDC);
        } else if (b == 0xDB) {
            f.push_back(0xDB);
            f.push_back(0xDD);
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0xC0);
    return f;
}

inline Bytes requestFrame(std::uint8_t command, const Bytes& payload,
                          std::optional<std::uint32_t> checksum = std::nullopt) {
    Bytes p{0x00, command, static_cast<std::uint8_t>(payload.size()),
            static_cast<std::uint8_t>(payload.size() >> 8)};
    le32(p, checksum.value_or(checksumOf(payload)));
    p.insert(p.end(), payload.begin(), payload.end());
    return slipFrame(p);
}

inline Bytes syncPayload() {
    Bytes p{0x07, 0x07, 0x12, 0x20};
    p.insert(p.end(), 32, 0x55);
    return p;
}

// One received frame, unescaped.
struct Frame {
    Bytes body;
    bool badEscape = false;
    std::uint8_t direction() const { return body.at(0); }
    std::uint8_t command() const { return body.at(1); }
    std::uint16_t size() const { return static_cast<std::uint16_t>(body.at(2) | body.at(3) << 8); }
    std::uint32_t value() const {
        return body.at(4) | body.at(5) << 8 | body.at(6) << 16 | std::uint32_t{body.at(7)} << 24;
    }
    // Everything after the header: output, then the status bytes.
    Bytes data() const { return Bytes(body.begin() + 8, body.end()); }
};

class Host {
public:
    explicit Host(brivan::sim::SimOptions options = {}) {
        m_port.setBaudRate(115200);
        m_port.open();
        m_sim = std::make_unique<brivan::sim::InProcessSim>(m_pair.device(), std::move(options));
    }

    brivan::VirtualClock& clock() { return m_clock; }
    brivan::MemoryPort& port() { return m_port; }
    brivan::sim::SimBoard& board() { return m_sim->board(); }
    brivan::sim::InProcessSim& sim() { return *m_sim; }
    void wait(std::chrono::nanoseconds d) { m_clock.sleep(d); }
    // Ends the simulation now (flash file and report written).
    void stopSim() { m_sim.reset(); }

    // A development board's way into the loader: EN held low, then released with IO0 low.
    void resetIntoLoader() {
        m_port.setDtr(false);
        m_port.setRts(true);
        wait(100ms);
        m_port.setDtr(true);
        m_port.setRts(false);
        wait(50ms);
        m_port.setDtr(false);
    }
    // EN pulsed low with IO0 left high: boots from flash.
    void hardReset() {
        m_port.setRts(true);
        wait(100ms);
        m_port.setRts(false);
    }

    void send(const Bytes& frame) {
        m_port.purge();
        m_port.write(frame, std::chrono::ceil<std::chrono::milliseconds>(
                                brivan::wireTime(frame.size(), m_port.baudRate())) +
                                std::chrono::seconds{1});
    }
    void send(std::uint8_t command, const Bytes& payload,
              std::optional<std::uint32_t> checksum = std::nullopt) {
        send(requestFrame(command, payload, checksum));
    }

    // Next frame (skipping text before it); nothing after `timeout` of silence per byte.
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 1000ms) {
        int b;
        do {
            b = m_port.readByte(timeout);
            if (b < 0) return std::nullopt;
        } while (b != 0xC0);
        Frame f;
        for (;;) {
            b = m_port.readByte(timeout);
            if (b < 0) return std::nullopt;
            if (b == 0xC0) {
                if (f.body.empty()) continue; // back-to-back delimiters
                return f;
            }
            if (b == 0xDB) {
                b = m_port.readByte(timeout);
                if (b < 0) return std::nullopt;
                if (b == 0xDC) {
                    b = 0xC0;
                } else if (b == 0xDD) {
                    b = 0xDB;
                } else {
                    f.badEscape = true;
                }
            }
            f.body.push_back(static_cast<std::uint8_t>(b));
        }
    }

    // Sends a request and returns the first answer frame.
    std::optional<Frame> command(std::uint8_t command, const Bytes& payload,
                                 std::chrono::milliseconds timeout = 1000ms) {
        send(command, payload);
        return readFrame(timeout);
    }

    // Everything that arrives until `quiet` passes without a byte.
    std::string readText(std::chrono::milliseconds quiet = 50ms) {
        std::string s;
        for (int b; (b = m_port.readByte(quiet)) >= 0;)
            s += static_cast<char>(b);
        return s;
    }

    // Into the loader and synchronised; the extra SYNC answers are read away.
    void connect() {
        resetIntoLoader();
        wait(100ms);
        send(kSync, syncPayload());
        while (readFrame(20ms)) {
        }
    }

    // What the ROM needs before flash commands: the default flash pins attached and the
    // geometry of a 4 MB flash. Returns whether both were accepted.
    bool attachFlash() {
        const auto attach = command(kSpiAttach, words({0, 0}));
        const auto params =
            command(kSpiSetParams, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF}));
        return attach && params && attach->data().at(0) == 0 && params->data().at(0) == 0;
    }

    // Loads a small program into instruction RAM and starts it; returns the greeting frame.
    std::optional<Frame> startStub() {
        const Bytes text(64, 0x36);
        command(kMemBegin, words({64, 1, 0x1800, kStubText}));
        command(kMemData, dataBlock(0, text));
        command(kMemBegin, words({16, 1, 0x1800, kStubData}));
        command(kMemData, dataBlock(0, Bytes(16, 0x11)));
        const auto answer = command(kMemEnd, words({0, kStubText + 8}));
        if (!answer) return std::nullopt;
        return readFrame(100ms);
    }

private:
    brivan::VirtualClock m_clock;
    brivan::MemoryPortPair m_pair{m_clock};
    brivan::MemoryPort& m_port = m_pair.host();
    std::unique_ptr<brivan::sim::InProcessSim> m_sim;
};

// Status byte of an answer: the first byte after the output.
// Table rows print as their name (pull it in with `using simtest::PrintTo;`).
using brivan::test::PrintTo;

inline std::uint8_t status(const Frame& f, std::size_t outputBytes = 0) {
    return f.data().at(outputBytes);
}
inline std::uint8_t errorCode(const Frame& f, std::size_t outputBytes = 0) {
    return f.data().at(outputBytes + 1);
}

} // namespace simtest
