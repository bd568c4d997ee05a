#include "platform/Error.h"

#include <system_error>
#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace brivan {

const char* portOpText(PortOp op) {
    switch (op) {
    case PortOp::Open:
        return "Unable to open com port";
    case PortOp::OpenInUse:
        return "Unable to open com port: in use by another program";
    case PortOp::Write:
        return "WriteFile function failed";
    case PortOp::Read:
        return "ReadFile function failed";
    case PortOp::SetCommState:
        return "SetCommState function failed";
    case PortOp::SetCommTimeouts:
        return "SetCommTimeouts failed";
    case PortOp::SetupComm:
        return "SetupComm function failed";
    case PortOp::EscapeCommFunction:
        return "EscapeCommFunction function failed";
    }
    return "";
}

std::string systemErrorText(int systemError) {
#ifdef _WIN32
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(systemError), 0,
                                   reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n > 0 && buffer ? std::string(buffer, n) : "Error " + std::to_string(systemError);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
#else
    return std::strerror(systemError);
#endif
}

static std::string portMessage(PortOp op, int systemError) {
    std::string text = portOpText(op);
    if (systemError != 0) text += " (Error: " + std::to_string(systemError) + ")";
    return text;
}

PortError::PortError(PortOp op, int systemError, bool noModemLines)
    : Error(portMessage(op, systemError), ErrorCause::LinkBroken), m_op(op),
      m_systemError(systemError), m_noModemLines(noModemLines) {}

std::string userText(const std::exception& e) {
    const auto* port = dynamic_cast<const PortError*>(&e);
    if (port == nullptr || port->systemError() == 0) return e.what();
    return std::string(e.what()) + " " + std::system_category().message(port->systemError());
}

} // namespace brivan
