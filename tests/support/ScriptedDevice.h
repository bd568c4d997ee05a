#pragma once
// A scripted boot loader on the device end of an in-memory port pair, and a bench that puts an
// uploader (TComIo, TSlip, TDebug, TStub) with a recording front end on the other end. The device
// decodes every SLIP frame the host sends, checks it against the next scripted step and queues that
// step's answer on the wire, all in virtual time. Requests beyond the script are recorded and not
// answered.

#include "app/Uploader.h"
#include "flash/EspCommands.h"
#include "platform/MemoryPort.h"
#include "platform/SlipCodec.h"
#include "tests/support/RunRecorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brivan::test {

// The packet bytes framed for the wire: 0xC0, escaped bytes, 0xC0.
inline std::vector<std::uint8_t> slipFrame(const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> out(slip::maxFrameSize(packet.size()));
    std::size_t n = 0;
    out[n++] = slip::kEnd;
    n += slip::escape(packet, out.data() + n);
    out[n++] = slip::kEnd;
    out.resize(n);
    return out;
}

// A framed answer: direction 0x01, command, Size = data length, value, data.
inline std::vector<std::uint8_t> responseFrame(std::uint8_t command, std::uint32_t value,
                                               const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> packet = {0x01,
                                        command,
                                        static_cast<std::uint8_t>(data.size()),
                                        static_cast<std::uint8_t>(data.size() >> 8),
                                        static_cast<std::uint8_t>(value),
                                        static_cast<std::uint8_t>(value >> 8),
                                        static_cast<std::uint8_t>(value >> 16),
                                        static_cast<std::uint8_t>(value >> 24)};
    packet.insert(packet.end(), data.begin(), data.end());
    return slipFrame(packet);
}

inline std::vector<std::uint8_t> responseFrame(EspCommand command, std::uint32_t value,
                                               const std::vector<std::uint8_t>& data) {
    return responseFrame(static_cast<std::uint8_t>(command), value, data);
}

// The ROM's answer with its four status bytes (status, error, 0, 0).
inline std::vector<std::uint8_t> romOk(EspCommand command, std::uint32_t value = 0) {
    return responseFrame(command, value, {0, 0, 0, 0});
}
inline std::vector<std::uint8_t> romFailed(EspCommand command, std::uint8_t error = 0x05) {
    return responseFrame(command, 0, {1, error, 0, 0});
}

// One frame as the device received it.
struct ReceivedFrame {
    std::vector<std::uint8_t> packet; // the bytes between the delimiters, unescaped
    std::vector<std::uint8_t> wire;   // as on the wire, delimiters included
    Nanos at{0};                      // arrival of the closing delimiter
    std::uint32_t baud = 0;           // rate the host sent it at
    std::uint8_t command() const { return packet.size() > 1 ? packet[1] : 0; }
    std::vector<std::uint8_t> payload() const {
        return packet.size() > 8 ? std::vector<std::uint8_t>(packet.begin() + 8, packet.end())
                                 : std::vector<std::uint8_t>{};
    }
};

class ScriptedDevice {
public:
    explicit ScriptedDevice(MemoryPort& end, std::uint32_t baud = 115200) : m_end(end) {
        m_end.setBaudRate(baud);
        m_end.setListener([this] { poll(); });
    }
    ~ScriptedDevice() { m_end.setListener({}); }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // The next request must be `command`. `reply` (wire bytes; empty: silence) starts on the
    // wire `delay` after the request arrived; `after` runs once the reply is queued (a baud
    // change of the device, say).
    ScriptedDevice& expect(std::uint8_t command, std::vector<std::uint8_t> reply = {},
                           Nanos delay = Nanos{0}, std::function<void()> after = {}) {
        m_steps.push_back({command, std::move(reply), delay, std::move(after)});
        return *this;
    }
    ScriptedDevice& expect(EspCommand command, std::vector<std::uint8_t> reply = {},
                           Nanos delay = Nanos{0}, std::function<void()> after = {}) {
        return expect(static_cast<std::uint8_t>(command), std::move(reply), delay,
                      std::move(after));
    }
    // Bytes that start on the wire at `at` whatever the host sends (boot text, say).
    void sendAt(Nanos at, const std::vector<std::uint8_t>& bytes) { m_end.writeAt(at, bytes); }

    const std::vector<ReceivedFrame>& frames() const { return m_frames; }
    std::vector<std::uint8_t> commands() const {
        std::vector<std::uint8_t> out;
        for (const auto& f : m_frames)
            out.push_back(f.command());
        return out;
    }
    std::size_t unusedSteps() const { return m_steps.size(); }
    MemoryPort& end() { return m_end; }

private:
    struct Step {
        std::uint8_t command;
        std::vector<std::uint8_t> reply;
        Nanos delay;
        std::function<void()> after;
    };

    void poll() {
        for (const InFlightByte& b : m_end.takeAll()) {
            if (b.value == slip::kEnd) {
                if (!m_current.packet.empty()) {
                    m_current.wire.push_back(b.value);
                    m_current.at = b.arrival;
                    m_current.baud = b.baud;
                    finish();
                }
                m_current = {};
                m_current.wire.push_back(b.value);
                m_inFrame = true;
                m_escape = false;
                continue;
            }
            if (!m_inFrame) continue;
            m_current.wire.push_back(b.value);
            if (m_escape) {
                m_current.packet.push_back(b.value == slip::kEscEnd ? slip::kEnd : slip::kEsc);
                m_escape = false;
            } else if (b.value == slip::kEsc) {
                m_escape = true;
            } else {
                m_current.packet.push_back(b.value);
            }
        }
    }

    void finish() {
        m_frames.push_back(m_current);
        if (m_steps.empty()) return;
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        const ReceivedFrame& f = m_frames.back();
        if (f.command() != step.command) {
            ADD_FAILURE() << "request " << m_frames.size() << ": command 0x" << std::hex
                          << int(f.command()) << ", script expects 0x" << int(step.command);
            return;
        }
        if (!step.reply.empty()) m_end.writeAt(f.at + step.delay, step.reply);
        if (step.after) step.after();
    }

    MemoryPort& m_end;
    std::deque<Step> m_steps;
    std::vector<ReceivedFrame> m_frames;
    ReceivedFrame m_current;
    bool m_inFrame = false;
    bool m_escape = false;
};

// Everything a connection needs, on an in-memory pair with a scripted device at 115200.
struct EspBench {
    EspBench() { ui.port = "COM7"; }

    // Opens the host end at `baud`, as ConnectESP leaves it.
    void openPort(std::uint32_t baud = 115200) {
        comIo.cPort().setBaudRate(baud);
        comIo.open();
    }
    std::vector<std::string> logLines() const { return log.lines(); }

    VirtualClock clock;
    MemoryPortPair pair{clock};
    MemoryLogSink log;
    RunRecorder ui;
    Uploader uploader{std::make_unique<BorrowedPort>(pair.host()), clock, &log, ui};
    TComIo& comIo = uploader.comIo();
    TSlip& slip = uploader.slip();
    TDebug& debug = uploader.debug();
    TStub& stub = uploader.stub();
    ScriptedDevice device{pair.device()};
    EspLink link = uploader.link();
};

} // namespace brivan::test
