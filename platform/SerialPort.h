#pragma once
// The serial port seam: the operations the connection needs, nothing more. Backends: the native
// port (Qt Serial Port), the network port (RFC 2217) and the in-memory pair for tests and the
// simulator. Every failure throws PortError with the operation's text and the system error number.

#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brivan {

// Time on the wire of one byte at `baud` (0 counts as 1): 8N1 carries 10 bits per byte. Every
// wire time the program reckons with, in every backend and in the simulator, comes from here.
constexpr Nanos byteTime(std::uint32_t baud) {
    return Nanos{10'000'000'000LL / std::max<std::uint32_t>(baud, 1)};
}
constexpr Nanos wireTime(std::size_t bytes, std::uint32_t baud) {
    return static_cast<std::int64_t>(bytes) * byteTime(baud);
}

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Takes effect at the next open.
    virtual void setName(const std::string& name) = 0;
    virtual std::string name() const = 0;

    // Bits per second, any value. On an open port the change takes effect at once.
    // Throws PortError(SetCommState).
    virtual void setBaudRate(std::uint32_t baud) = 0;
    virtual std::uint32_t baudRate() const = 0;

    // Opens exclusively, 8N1, no flow control, DTR and RTS released. Throws PortError(Open).
    virtual void open() = 0;
    // Closes when open; otherwise does nothing.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Drive a modem line at once (true = asserted). Throws PortError(EscapeCommFunction).
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;

    // Drops everything received and not yet read, and everything not yet sent. Never throws.
    virtual void purge() = 0;

    // Writes the whole block and returns when it has been handed on, at the latest after
    // timeout. A device that has not taken it all by then has stopped reading: what it did not
    // take is dropped, never sent with a later block, and PortError(Write) says it timed out.
    // Throws PortError(Write) when the device fails or is gone.
    virtual void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) = 0;

    // Returns the next received byte (0..255) as soon as one is there, or -1 when none arrived
    // within timeout. Throws PortError(Read) when the device is gone.
    virtual int readByte(std::chrono::milliseconds timeout) = 0;

    // Whether the bytes cross a network, with its round trips, rather than a local wire.
    virtual bool isNetwork() const { return false; }
};

// Forwards every operation to a port owned elsewhere (an in-memory pair's end, say) where an
// owner is expected; a wrapper that changes one operation derives from it.
class BorrowedPort : public SerialPort {
public:
    explicit BorrowedPort(SerialPort& port) : m_port(port) {}
    void setName(const std::string& name) override { m_port.setName(name); }
    std::string name() const override { return m_port.name(); }
    void setBaudRate(std::uint32_t baud) override { m_port.setBaudRate(baud); }
    std::uint32_t baudRate() const override { return m_port.baudRate(); }
    void open() override { m_port.open(); }
    void close() override { m_port.close(); }
    bool isOpen() const override { return m_port.isOpen(); }
    void setDtr(bool on) override { m_port.setDtr(on); }
    void setRts(bool on) override { m_port.setRts(on); }
    void purge() override { m_port.purge(); }
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        m_port.write(data, timeout);
    }
    int readByte(std::chrono::milliseconds timeout) override { return m_port.readByte(timeout); }
    bool isNetwork() const override { return m_port.isNetwork(); }

private:
    SerialPort& m_port;
};

} // namespace brivan
