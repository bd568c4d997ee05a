#include "ports/QtSerialPort.h"

#include "platform/Error.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>

#ifdef Q_OS_UNIX
#include <sys/file.h>
#endif

namespace brivan {

namespace {

// Qt passes the system's error on only as its text; find the number that gives that text. Callers
// clear errno first, so a failure without a system error (a read that met end of file after a
// hang-up) cannot pick up a stale number and falls back to the closest error for its kind.
int systemErrorOf(const QSerialPort& port) {
    const QString text = port.errorString();
    for (int code = 1; code < 4096; ++code) {
        if (qt_error_string(code) == text) return code;
    }
    switch (port.error()) {
    case QSerialPort::NoError:
        return 0;
    case QSerialPort::DeviceNotFoundError:
        return ENOENT;
    case QSerialPort::PermissionError:
        return EACCES;
    case QSerialPort::OpenError:
        return EBUSY;
    case QSerialPort::NotOpenError:
        return EBADF;
    case QSerialPort::UnsupportedOperationError:
        return ENOTTY;
    case QSerialPort::TimeoutError:
        return ETIMEDOUT;
    case QSerialPort::WriteError:
    case QSerialPort::ReadError:
    case QSerialPort::ResourceError:
    case QSerialPort::UnknownError:
        return EIO;
    }
    return EIO;
}

// Held by another program: a lock of Qt's in the system's lock folder, the exclusive mode of
// the terminal (EBUSY) or an advisory lock on the device.
bool heldElsewhere(const QSerialPort& port, int systemError) {
    return systemError == EBUSY || systemError == EWOULDBLOCK ||
           (port.error() == QSerialPort::PermissionError &&
            port.errorString().contains(QStringLiteral("locking the device")));
}

// The system's answer for a line change on a port that has no modem lines at all.
bool meansNoModemLines(int systemError) {
#ifdef _WIN32
    (void)systemError;
    return false;
#else
    return systemError == ENOTTY;
#endif
}

int remainingMs(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX));
}

} // namespace

QtSerialPort::QtSerialPort() : m_port(std::make_unique<QSerialPort>()) {}

QtSerialPort::~QtSerialPort() {
    close();
}

bool QtSerialPort::isOpen() const {
    return m_port->isOpen();
}

void QtSerialPort::setBaudRate(std::uint32_t baud) {
    if (baud == 0 || baud > static_cast<std::uint32_t>(INT_MAX))
        throw PortError(PortOp::SetCommState, EINVAL);
    if (m_port->isOpen()) {
        m_port->clearError();
        errno = 0;
        if (!m_port->setBaudRate(static_cast<qint32>(baud)))
            throw PortError(PortOp::SetCommState, systemErrorOf(*m_port));
    }
    m_baud = baud;
}

void QtSerialPort::open() {
    if (m_port->isOpen()) throw PortError(PortOp::Open, EBUSY);
    m_port->clearError();
    m_port->setPortName(
        QString::fromLocal8Bit(m_name.data(), static_cast<qsizetype>(m_name.size())));
    m_port->setBaudRate(static_cast<qint32>(m_baud));
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    // A device that sends faster than the run reads overruns, as a UART does, rather than
    // filling the memory.
    m_port->setReadBufferSize(static_cast<qint64>(kReadBufferSize));
    errno = 0;
    if (!m_port->open(QIODevice::ReadWrite)) {
        const int error = systemErrorOf(*m_port);
        if (heldElsewhere(*m_port, error)) throw PortError(PortOp::OpenInUse, EBUSY);
        throw PortError(PortOp::Open, error);
    }
#ifdef Q_OS_UNIX
    // Qt's lock file is ignored by other programs and counts as stale after 30 s, and the
    // exclusive mode of a tty does not hold against root; an advisory lock on the device holds.
    if (::flock(static_cast<int>(m_port->handle()), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        m_port->close();
        if (error == EWOULDBLOCK) throw PortError(PortOp::OpenInUse, EBUSY);
        throw PortError(PortOp::Open, error);
    }
#endif
    // The kernel asserts DTR and RTS on open; a board's reset circuit must not see that as a
    // request. Pseudo-terminals have no modem lines, and that must not stop the open.
    m_port->setDataTerminalReady(false);
    m_port->setRequestToSend(false);
    m_port->clearError();
}

void QtSerialPort::close() {
    if (m_port->isOpen()) m_port->close();
    m_port->clearError();
}

void QtSerialPort::setDtr(bool on) {
    if (!m_port->isOpen()) throw PortError(PortOp::EscapeCommFunction, EBADF);
    m_port->clearError();
    errno = 0;
    if (!m_port->setDataTerminalReady(on)) {
        const int error = systemErrorOf(*m_port);
        throw PortError(PortOp::EscapeCommFunction, error, meansNoModemLines(error));
    }
}

void QtSerialPort::setRts(bool on) {
    if (!m_port->isOpen()) throw PortError(PortOp::EscapeCommFunction, EBADF);
    m_port->clearError();
    errno = 0;
    if (!m_port->setRequestToSend(on)) {
        const int error = systemErrorOf(*m_port);
        throw PortError(PortOp::EscapeCommFunction, error, meansNoModemLines(error));
    }
}

void QtSerialPort::purge() {
    if (!m_port->isOpen()) return;
    m_port->clear(QSerialPort::AllDirections);
    m_port->clearError();
}

void QtSerialPort::write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    if (!m_port->isOpen()) throw PortError(PortOp::Write, EBADF);
    if (data.empty()) return;
    m_port->clearError();
    errno = 0;
    const auto size = static_cast<qint64>(data.size());
    if (m_port->write(reinterpret_cast<const char*>(data.data()), size) != size) {
        const int error = systemErrorOf(*m_port);
        m_port->clear(QSerialPort::Output);
        throw PortError(PortOp::Write, error);
    }
    const QDeadlineTimer deadline(
        std::clamp(timeout, std::chrono::milliseconds{0}, std::chrono::milliseconds{INT_MAX}));
    while (m_port->bytesToWrite() > 0) {
        m_port->clearError();
        errno = 0;
        if (m_port->waitForBytesWritten(remainingMs(deadline))) continue;
        if (m_port->error() != QSerialPort::TimeoutError) {
            const int error = systemErrorOf(*m_port);
            m_port->clear(QSerialPort::Output);
            throw PortError(PortOp::Write, error);
        }
        if (deadline.hasExpired()) {
            // What the device did not take in time must not go out with a later exchange.
            m_port->clear(QSerialPort::Output);
            m_port->clearError();
            throw PortError(PortOp::Write, ETIMEDOUT);
        }
    }
    m_port->clearError();
}

int QtSerialPort::readByte(std::chrono::milliseconds timeout) {
    if (!m_port->isOpen()) throw PortError(PortOp::Read, EBADF);
    const QDeadlineTimer deadline(
        std::clamp(timeout, std::chrono::milliseconds{0}, std::chrono::milliseconds{INT_MAX}));
    for (;;) {
        char c = 0;
        if (m_port->bytesAvailable() > 0 && m_port->getChar(&c))
            return static_cast<std::uint8_t>(c);
        m_port->clearError();
        errno = 0;
        if (m_port->waitForReadyRead(remainingMs(deadline))) continue;
        if (m_port->error() != QSerialPort::TimeoutError && m_port->error() != QSerialPort::NoError)
            throw PortError(PortOp::Read, systemErrorOf(*m_port));
        if (deadline.hasExpired()) return -1;
    }
}

} // namespace brivan
