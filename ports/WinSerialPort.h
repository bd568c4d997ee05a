#pragma once
// The native serial port on Windows, on the plain synchronous Win32 calls (CreateFile,
// SetCommState, SetCommTimeouts, ReadFile, WriteFile, EscapeCommFunction). Qt Serial Port's
// Windows backend relies on overlapped I/O and comm events, which Wine does not give a port
// mapped to a pseudo-terminal; these calls work there as on a real adapter. Built only on Windows.

#ifdef _WIN32

#include "platform/SerialPort.h"

#include <string>
#include <vector>

namespace brivan {

class WinSerialPort final : public SerialPort {
public:
    // Driver queue sizes requested at open.
    static constexpr unsigned kQueueSize = 1024;

    WinSerialPort() = default;
    ~WinSerialPort() override;
    WinSerialPort(const WinSerialPort&) = delete;
    WinSerialPort& operator=(const WinSerialPort&) = delete;

    // COM1..COM9 as they are; any other name goes through the device namespace (\\.\COM10).
    static std::wstring devicePath(const std::string& name);

    // A port name such as COM3.
    void setName(const std::string& name) override { m_name = name; }
    std::string name() const override { return m_name; }
    // Any rate from 1 up. Throws PortError(SetCommState) when the driver refuses it.
    void setBaudRate(std::uint32_t baud) override;
    std::uint32_t baudRate() const override { return m_baud; }
    // Exclusive, 8N1, no flow control, DTR and RTS off. Throws PortError(Open), PortError(
    // OpenInUse) when another program holds the port, PortError(SetupComm), PortError(
    // SetCommState) or PortError(SetCommTimeouts); the port is closed again after any of these.
    void open() override;
    void close() override;
    bool isOpen() const override { return m_handle != nullptr; }
    // Throws PortError(EscapeCommFunction); noModemLines() when the system says the device has
    // no such line (Wine's port on a pseudo-terminal).
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge() override;
    // Blocks until the driver has taken the whole block. Throws PortError(Write) when it fails,
    // or with ERROR_TIMEOUT when timeout has passed first; the rest is purged.
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    // Returns at once when a byte is waiting; otherwise waits up to timeout. Throws
    // PortError(Read) or PortError(SetCommTimeouts).
    int readByte(std::chrono::milliseconds timeout) override;

private:
    void escape(unsigned function);
    void applyTimeouts(std::uint32_t readMs, std::uint32_t writeMs);

    void* m_handle = nullptr; // HANDLE
    std::string m_name;
    std::uint32_t m_baud = 9600;
    // The time-outs the driver holds, so that they are handed over only when they change.
    std::uint32_t m_readTimeoutMs = 0;
    std::uint32_t m_writeTimeoutMs = 0;
};

// The serial ports of the registry's device map (HARDWARE\DEVICEMAP\SERIALCOMM), in the
// registry's order; an empty list when the key does not exist.
std::vector<std::string> winSerialPortNames();

} // namespace brivan

#endif
