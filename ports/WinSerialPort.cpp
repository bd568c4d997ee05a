#ifdef _WIN32

#include "ports/WinSerialPort.h"

#include "platform/Error.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

namespace brivan {

namespace {

HANDLE handleOf(void* h) {
    return static_cast<HANDLE>(h);
}

int lastError() {
    return static_cast<int>(GetLastError());
}

bool isComN(std::string_view name) {
    return name.size() == 4 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
           (name[2] == 'M' || name[2] == 'm') && name[3] >= '1' && name[3] <= '9';
}

} // namespace

std::wstring WinSerialPort::devicePath(const std::string& name) {
    std::wstring path;
    // Only COM1..COM9 are names of the DOS namespace; the rest exist only under \\.\.
    if (!isComN(name) && name.rfind("\\\\.\\", 0) != 0) path = L"\\\\.\\";
    const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
    return path + wide;
}

WinSerialPort::~WinSerialPort() {
    close();
}

void WinSerialPort::setBaudRate(std::uint32_t baud) {
    if (baud == 0) throw PortError(PortOp::SetCommState, ERROR_INVALID_PARAMETER);
    if (isOpen()) {
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        if (!GetCommState(handleOf(m_handle), &dcb)) throw PortError(PortOp::SetCommState, lastError());
        dcb.BaudRate = baud;
        if (!SetCommState(handleOf(m_handle), &dcb)) throw PortError(PortOp::SetCommState, lastError());
    }
    m_baud = baud;
}

void WinSerialPort::open() {
    if (isOpen()) throw PortError(PortOp::Open, ERROR_BUSY);
    const HANDLE h = CreateFileW(devicePath(m_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = lastError();
        // A port that another program has open is refused with "access denied".
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            throw PortError(PortOp::OpenInUse, error);
        throw PortError(PortOp::Open, error);
    }
    m_handle = h;
    auto fail = [this](PortOp op) {
        const int error = lastError();
        close();
        throw PortError(op, error);
    };
    if (!SetupComm(h, kQueueSize, kQueueSize)) fail(PortOp::SetupComm);

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(h, &dcb)) fail(PortOp::SetCommState);
    dcb.BaudRate = m_baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // Both lines stay off at open: a board's reset circuit would take them for a request.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) fail(PortOp::SetCommState);

    try {
        m_readTimeoutMs = m_writeTimeoutMs = MAXDWORD; // nothing handed over yet
        // Every write sets its own time-out; until then reads return at once.
        applyTimeouts(0, 1);
    } catch (const PortError&) {
        close();
        throw;
    }
}

void WinSerialPort::close() {
    if (!isOpen()) return;
    CloseHandle(handleOf(m_handle));
    m_handle = nullptr;
}

void WinSerialPort::escape(unsigned function) {
    if (!isOpen()) throw PortError(PortOp::EscapeCommFunction, ERROR_INVALID_HANDLE);
    if (!EscapeCommFunction(handleOf(m_handle), function)) {
        const int error = lastError();
        // Wine's port on a pseudo-terminal has no modem lines and says the call is not supported.
        const bool noLines = error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
        throw PortError(PortOp::EscapeCommFunction, error, noLines);
    }
}

void WinSerialPort::setDtr(bool on) {
    escape(on ? SETDTR : CLRDTR);
}

void WinSerialPort::setRts(bool on) {
    escape(on ? SETRTS : CLRRTS);
}

void WinSerialPort::purge() {
    if (isOpen()) PurgeComm(handleOf(m_handle), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

void WinSerialPort::write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    if (!isOpen()) throw PortError(PortOp::Write, ERROR_INVALID_HANDLE);
    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
        // The driver counts its time-out over the whole call: what is left of ours. A total of 0
        // would mean no time-out at all to the driver.
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = deadline > now ? deadline - now : 0;
        applyTimeouts(m_readTimeoutMs,
                      static_cast<std::uint32_t>(std::clamp<ULONGLONG>(left, 1, MAXDWORD - 1)));
        DWORD written = 0;
        if (!WriteFile(handleOf(m_handle), data.data() + done, chunk, &written, nullptr))
            throw PortError(PortOp::Write, lastError());
        // The driver's write time-out ended it: what is left must not go out in a later exchange.
        if (written != chunk) {
            PurgeComm(handleOf(m_handle), PURGE_TXABORT | PURGE_TXCLEAR);
            throw PortError(PortOp::Write, ERROR_TIMEOUT);
        }
        done += written;
    }
}

void WinSerialPort::applyTimeouts(std::uint32_t readMs, std::uint32_t writeMs) {
    if (readMs == m_readTimeoutMs && writeMs == m_writeTimeoutMs) return;
    // Reads: interval and multiplier at MAXDWORD with a constant return as soon as one byte is
    // there, or after the constant; a constant of 0 with a zero multiplier returns at once.
    // Writes: one total for the whole call, no share per byte (the driver's share is whole
    // milliseconds, far more than a byte's time at our rates).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = readMs == 0 ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = readMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = writeMs;
    if (!SetCommTimeouts(handleOf(m_handle), &timeouts)) throw PortError(PortOp::SetCommTimeouts, lastError());
    m_readTimeoutMs = readMs;
    m_writeTimeoutMs = writeMs;
}

int WinSerialPort::readByte(std::chrono::milliseconds timeout) {
    if (!isOpen()) throw PortError(PortOp::Read, ERROR_INVALID_HANDLE);
    // MAXDWORD as a constant would mean something else to the driver.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, MAXDWORD - 1);
    applyTimeouts(static_cast<std::uint32_t>(ms), m_writeTimeoutMs);
    std::uint8_t byte = 0;
    DWORD got = 0;
    if (!ReadFile(handleOf(m_handle), &byte, 1, &got, nullptr)) throw PortError(PortOp::Read, lastError());
    return got == 1 ? byte : -1;
}

std::vector<std::string> winSerialPortNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        DWORD nameLength = 256;
        wchar_t data[256] = {};
        DWORD dataSize = sizeof(data) - sizeof(wchar_t); // room for a zero the value may lack
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type,
                                      reinterpret_cast<LPBYTE>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        const int n = WideCharToMultiByte(CP_ACP, 0, data, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 1) continue;
        std::string name(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, 0, data, -1, name.data(), n, nullptr, nullptr);
        name.resize(static_cast<std::size_t>(n - 1));
        names.push_back(std::move(name));
    }
    RegCloseKey(key);
    return names;
}

} // namespace brivan

#endif
