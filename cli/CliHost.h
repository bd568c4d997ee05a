#pragma once
// The command-line tool's side of the update run: status texts as lines, a progress bar per
// image on a terminal (plain lines otherwise), the message box as a remembered error text.

#include "app/UpdateRun.h"
#include "cli/StopSignal.h"
#include "platform/Clock.h"

#include <exception>
#include <optional>
#include <ostream>
#include <string>

namespace brivan {

// text, followed by the system's description of a port error's number when error is one.
std::string withSystemDescription(const std::string& text, std::exception_ptr error);

class CliHost final : public RunHost {
public:
    CliHost(std::ostream& out, bool terminal, Clock& clock)
        : m_out(out), m_terminal(terminal), m_clock(clock) {}

    std::string portName() const override { return port; }
    void setStatusText(const std::string& text) override;
    std::string statusText() const override { return m_status; }
    void processMessages() override { m_out.flush(); }
    // Throws brivan::Error("Interrupted") once the stop object set by setStop is asked for.
    void whileWaiting() override;
    void setProgressMax(std::uint32_t max) override { m_max = max; }
    void setProgressPosition(std::uint32_t position) override;
    void setProgressVisible(bool visible) override;
    void setStartEnabled(bool) override {}
    void setPortLamp(bool) override {}
    // Remembers the text; called while the run handles a port error, it adds the system's
    // description of the error number ("... (Error: 2) No such file or directory").
    void showError(const std::string& text) override;
    bool eraseFirst() const override { return eraseRequested; }
    bool skipFirmware() const override { return skipFirmwareRequested; }
    int selectedUpdateIndex() const override { return updateIndex; }
    std::string selectedUpdateText() const override { return updateText; }

    // Ctrl+C and SIGTERM end the run at the next wait.
    void setStop(const StopSignal& stop) { m_stop = &stop; }
    // Ends a line left open by the connection marks or the progress bar.
    void finishLine();
    // The last complete line written.
    const std::string& lastLine() const { return m_lastLine; }

    // "  42% 123456/293000 bytes  85.2 KiB/s  0:02 left": the share and count of the bar's
    // position, the rate and time left from the bytes the device has acknowledged in the given
    // seconds (none shown before the first acknowledgement).
    static std::string progressText(std::uint32_t position, std::uint32_t acknowledged,
                                    std::uint32_t max, double seconds);

    std::string port;
    bool eraseRequested = false;
    bool skipFirmwareRequested = false;
    int updateIndex = 0;
    std::string updateText;
    std::string errorText;

private:
    void writeLine(const std::string& line);

    std::ostream& m_out;
    bool m_terminal;
    Clock& m_clock;
    const StopSignal* m_stop = nullptr;
    std::string m_status;
    std::string m_lastLine;
    bool m_lineOpen = false;
    bool m_progressShown = false;
    bool m_progressLineOpen = false;
    std::uint32_t m_max = 0;
    // The run sets the position of a block before sending it: the previous position is what
    // the device has acknowledged, counted from when the first block went out.
    std::optional<Nanos> m_firstBlockAt;
    std::uint32_t m_acknowledged = 0;
    int m_lastQuarterPrinted = -1;
};

} // namespace brivan
