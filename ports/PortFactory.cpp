/*
 * Provides a serial port that decides what it really is only when opened, and lists the ports the
 * system knows. Until the first open() the wrapper holds just a name and a rate; open() then
 * builds a backend to suit the name, hands both over and opens it, and the other calls are
 * forwarded to it. close() keeps the closed backend in place, so later calls get that backend's
 * own answer until the next open() replaces it.
 */
#include "ports/PortFactory.h"

#include "platform/Error.h"
#include "ports/Rfc2217Port.h"

#ifdef _WIN32
#include "ports/WinSerialPort.h"
#else
#include "ports/QtSerialPort.h"

#include <QSerialPortInfo>
#endif

#include <cctype>
#include <cerrno>
#include <string_view>

namespace brivan {

namespace {

bool isNetworkName(const std::string& name) {
    constexpr std::string_view kScheme = "rfc2217://";
    if (name.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        // std::tolower is undefined for a negative char, hence the cast. Only the prefix is
        // compared; a malformed rest is found when the network port opens.
        if (std::tolower(static_cast<unsigned char>(name[i])) != kScheme[i]) return false;
    }
    return true;
}

std::unique_ptr<SerialPort> makeNativePort() {
#ifdef _WIN32
    return std::make_unique<WinSerialPort>();
#else
    return std::make_unique<QtSerialPort>();
#endif
}

class PortByName final : public SerialPort {
public:
    void setName(const std::string& name) override { m_name = name; }
    std::string name() const override { return m_name; }
    void setBaudRate(std::uint32_t baud) override {
        // The rate is stored only after an open backend has taken it, so a throw keeps the old
        // one. While closed there is no backend to ask, so 0 is refused here.
        if (m_backend && m_backend->isOpen())
            m_backend->setBaudRate(baud);
        else if (baud == 0)
            throw PortError(PortOp::SetCommState, EINVAL);
        m_baud = baud;
    }
    std::uint32_t baudRate() const override { return m_baud; }
    void open() override {
        // Without this check a second open would destroy the backend in use.
        if (isOpen()) throw PortError(PortOp::Open, EBUSY);
        if (isNetworkName(m_name))
            m_backend = std::make_unique<Rfc2217Port>();
        else
            m_backend = makeNativePort();
        m_backend->setName(m_name);
        m_backend->setBaudRate(m_baud);
        m_backend->open();
    }
    void close() override {
        if (m_backend) m_backend->close();
    }
    bool isOpen() const override { return m_backend && m_backend->isOpen(); }
    void setDtr(bool on) override {
        if (!m_backend) throw PortError(PortOp::EscapeCommFunction, EBADF);
        m_backend->setDtr(on);
    }
    void setRts(bool on) override {
        if (!m_backend) throw PortError(PortOp::EscapeCommFunction, EBADF);
        m_backend->setRts(on);
    }
    void purge() override {
        if (m_backend) m_backend->purge();
    }
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        if (!m_backend) throw PortError(PortOp::Write, EBADF);
        m_backend->write(data, timeout);
    }
    int readByte(std::chrono::milliseconds timeout) override {
        if (!m_backend) throw PortError(PortOp::Read, EBADF);
        return m_backend->readByte(timeout);
    }
    bool isNetwork() const override {
        // Once a backend exists it decides, even if setName() has since stored a name of the other
        // kind.
        return m_backend ? m_backend->isNetwork() : isNetworkName(m_name);
    }

private:
    std::string m_name;
    std::uint32_t m_baud = 9600;
    std::unique_ptr<SerialPort> m_backend;
};

} // namespace

std::unique_ptr<SerialPort> makePort() {
    return std::make_unique<PortByName>();
}

std::vector<std::string> systemPortNames() {
#ifdef _WIN32
    return winSerialPortNames();
#else
    std::vector<std::string> names;
    // QtSerialPort::open() decodes names from the same local 8-bit encoding, so a listed name can
    // go to setName() unchanged.
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toLocal8Bit().toStdString());
    return names;
#endif
}

} // namespace brivan
