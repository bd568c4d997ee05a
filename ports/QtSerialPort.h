#pragma once
// The native serial port, on Qt Serial Port. Blocking use only: no event loop needs to run, but
// a QCoreApplication must exist in the thread that uses it.

#include "platform/SerialPort.h"

#include <memory>

class QSerialPort;

namespace brivan {

class QtSerialPort final : public SerialPort {
public:
    // A write that the device does not take within kWriteTimeoutConstant plus
    // kWriteTimeoutPerByte for each byte ends there; the rest is dropped without an error (the
    // missing answer shows up later as a read time-out). These are the only fixed time-outs.
    static constexpr std::chrono::milliseconds kWriteTimeoutConstant{1000};
    static constexpr std::chrono::milliseconds kWriteTimeoutPerByte{100};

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
    // Blocks until the block is handed to the driver, or the write time-out above.
    // Throws PortError(Write) when the device fails or is gone.
    void write(std::span<const std::uint8_t> data) override;
    // Throws PortError(Read) when the device fails or is gone (adapter unplugged, peer hung up).
    int readByte(std::chrono::milliseconds timeout) override;

private:
    std::unique_ptr<QSerialPort> m_port;
    std::string m_name;
    std::uint32_t m_baud = 9600;
};

} // namespace brivan
