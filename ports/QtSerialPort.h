#pragma once
// The native serial port, on Qt Serial Port. Blocking use only: no event loop needs to run, but
// a QCoreApplication must exist in the thread that uses it.

#include "platform/SerialPort.h"

#include <memory>

class QSerialPort;

namespace brivan {

class QtSerialPort final : public SerialPort {
public:
    // Received bytes held at most before the run reads them.
    static constexpr std::size_t kReadBufferSize = 64 * 1024;

    QtSerialPort();
    ~QtSerialPort() override;
    QtSerialPort(const QtSerialPort&) = delete;
    QtSerialPort& operator=(const QtSerialPort&) = delete;

    // A device path (/dev/ttyUSB0) or a system port name (ttyUSB0, COM3).
    void setName(const std::string& name) override { m_name = name; }
    std::string name() const override { return m_name; }
    // Any rate from 1 to 2^31 - 1; others throw PortError(SetCommState, EINVAL).
    void setBaudRate(std::uint32_t baud) override;
    std::uint32_t baudRate() const override { return m_baud; }
    // Locks the device against every other opener (PortError(OpenInUse) when another program
    // holds it), sets 8N1
    // without flow control, then releases DTR and RTS at once (the kernel asserts both on open). A
    // device without modem lines, such as a pseudo-terminal, still opens.
    void open() override;
    void close() override;
    bool isOpen() const override;
    // On a device without modem lines the PortError says so (noModemLines()).
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge() override;
    // Blocks until the driver has sent the block, at most timeout; past it PortError(Write,
    // ETIMEDOUT), the rest dropped. Throws PortError(Write) when the device fails or is gone.
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    // Throws PortError(Read) when the device fails or is gone (adapter unplugged, peer hung up).
    int readByte(std::chrono::milliseconds timeout) override;

private:
    std::unique_ptr<QSerialPort> m_port;
    std::string m_name;
    std::uint32_t m_baud = 9600;
};

} // namespace brivan
