#pragma once
// One error type for everything the user may see: what() is exactly the text shown.

#include <stdexcept>
#include <string>

namespace brivan {

enum class ErrorCause {
    Other,      // bad input, wrong file, programming limits
    Refused,    // the device answered, but with a failure
    NoAnswer,   // the device did not answer in time, or answered garbage
    LinkBroken, // the port or connection failed
};

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text, ErrorCause cause = ErrorCause::Other)
        : std::runtime_error(text), m_cause(cause) {}
    ErrorCause cause() const { return m_cause; }

private:
    ErrorCause m_cause;
};

// The port operation that failed; each has the text the user sees.
enum class PortOp {
    Open,
    OpenInUse, // the port is held by another program
    Write,
    Read,
    SetCommState,
    SetCommTimeouts,
    SetupComm,
    EscapeCommFunction
};

const char* portOpText(PortOp op);

// A failure of the serial port itself. The message is the operation's text followed by
// " (Error: N)" with the system's error number, left out when N is 0.
class PortError : public Error {
public:
    // noModemLines: a line change failed because the system says the port has no modem lines
    // at all (a pseudo-terminal), not for any other reason.
    PortError(PortOp op, int systemError, bool noModemLines = false);
    PortOp op() const { return m_op; }
    int systemError() const { return m_systemError; }
    bool noModemLines() const { return m_noModemLines; }

private:
    PortOp m_op;
    int m_systemError;
    bool m_noModemLines;
};

} // namespace brivan
