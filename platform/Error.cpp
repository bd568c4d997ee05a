/*
 * Turns a failed port operation into the text the user sees, put together before the base class is
 * constructed because what() is fixed from then on. The cause is LinkBroken whatever the
 * operation.
 */
#include "platform/Error.h"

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
    // Only a value outside the enumeration gets here.
    return "";
}

// PortOp::Open with error 5 gives "Unable to open com port (Error: 5)"; with 0 the bracket is left
// out.
static std::string portMessage(PortOp op, int systemError) {
    std::string text = portOpText(op);
    if (systemError != 0) text += " (Error: " + std::to_string(systemError) + ")";
    return text;
}

PortError::PortError(PortOp op, int systemError, bool noModemLines)
    : Error(portMessage(op, systemError), ErrorCause::LinkBroken), m_op(op),
      m_systemError(systemError), m_noModemLines(noModemLines) {}

} // namespace brivan
