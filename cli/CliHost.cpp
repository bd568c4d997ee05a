/*
 * Prints the state of an update run to a stream as status lines and progress. Three kinds of
 * output share it: a status line left open so that marks can be added, a progress line redrawn in
 * place on a terminal, and complete lines. Two flags record which line is open, and an open line
 * is closed before another kind starts, so that texts do not run together.
 */
#include "cli/CliHost.h"

#include "platform/Error.h"

#include <cstdio>
#include <system_error>

namespace brivan {

std::string withSystemDescription(const std::string& text, std::exception_ptr error) {
    // Rethrowing is how the type behind an exception_ptr is found, and a null one must not be
    // rethrown. Other exception types, or a number of 0, leave the text unchanged.
    if (!error) return text;
    try {
        std::rethrow_exception(error);
    } catch (const PortError& e) {
        if (e.systemError() != 0)
            return text + " " + systemErrorText(e.systemError());
    } catch (...) {
    }
    return text;
}

void CliHost::showError(const std::string& text) {
    // The run has added the system's description already.
    errorText = text;
}

void CliHost::whileWaiting() {
    // Without a call to setStop the pointer is null and waits are not interrupted.
    if (m_stop && m_stop->requested()) throw Error("Interrupted");
}

void CliHost::writeLine(const std::string& line) {
    finishLine();
    m_out << line << '\n';
    m_lastLine = line;
}

void CliHost::finishLine() {
    if (m_progressLineOpen) {
        m_out << '\n';
        m_progressLineOpen = false;
    }
    if (!m_lineOpen) return;
    m_out << '\n';
    m_lineOpen = false;
}

void CliHost::setStatusText(const std::string& text) {
    const bool oneMoreMark = m_lineOpen && text.size() == m_status.size() + 1 &&
                             text.compare(0, m_status.size(), m_status) == 0;
    if (oneMoreMark) {
        // The connection adds one "#" per attempt: grow the open line instead of repeating it.
        if (m_terminal)
            m_out << '\r' << text;
        else
            m_out << text.back();
        m_lastLine = text;
    } else if (text != m_status || !m_lineOpen || m_progressLineOpen) {
        finishLine();
        m_out << text;
        m_lineOpen = true;
        m_lastLine = text;
    }
    m_status = text;
    m_out.flush();
}

// Position 150000, acknowledged 100000, max 300000 and 2 seconds give 50%, 50000 bytes per second
// shown as 48.8 KiB/s, and 200000 bytes to go, so 0:04 left. A max of 0 counts as 100%.
std::string CliHost::progressText(std::uint32_t position, std::uint32_t acknowledged,
                                  std::uint32_t max, double seconds) {
    const double fraction = max ? static_cast<double>(position) / max : 1.0;
    const double rate = seconds > 0 ? acknowledged / seconds : 0;
    char buf[128];
    if (rate > 0) {
        const double bytesLeft = max > acknowledged ? max - acknowledged : 0;
        const auto left = static_cast<long>(bytesLeft / rate + 0.5);
        std::snprintf(buf, sizeof buf, "%3d%% %u/%u bytes  %.1f KiB/s  %ld:%02ld left",
                      static_cast<int>(fraction * 100), position, max, rate / 1024, left / 60,
                      left % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%3d%% %u/%u bytes", static_cast<int>(fraction * 100),
                      position, max);
    }
    return buf;
}

void CliHost::setProgressPosition(std::uint32_t position) {
    if (!m_progressShown || position == 0) return;
    const Nanos now = m_clock.now();
    if (!m_firstBlockAt) m_firstBlockAt = now;
    const double seconds = std::chrono::duration<double>(now - *m_firstBlockAt).count();
    const std::string text = progressText(position, m_acknowledged, m_max, seconds);
    m_acknowledged = position;
    if (m_terminal) {
        if (m_lineOpen) {
            m_out << '\n';
            m_lineOpen = false;
        }
        m_out << '\r' << text << "\x1b[K" << std::flush;
        m_lastLine.clear();
        m_progressLineOpen = true;
        return;
    }
    // Plain output: a line per quarter, so logs stay short.
    const int percent = m_max ? static_cast<int>(100.0 * position / m_max) : 100;
    const int quarter = percent / 25;
    // Quarters run from 0 to 4, with 4 reached at 100%; the initial -1 makes the first block print
    // a line.
    if (quarter != m_lastQuarterPrinted) {
        writeLine(text);
        m_lastQuarterPrinted = quarter;
    }
}

void CliHost::setProgressVisible(bool visible) {
    // Only the change from hidden to visible resets the measurement, so a repeated call keeps the
    // running rate.
    if (visible && !m_progressShown) {
        m_firstBlockAt.reset();
        m_acknowledged = 0;
        m_lastQuarterPrinted = -1;
    }
    if (!visible && m_progressLineOpen) {
        m_out << '\n';
        m_progressLineOpen = false;
    }
    m_progressShown = visible;
}

} // namespace brivan
