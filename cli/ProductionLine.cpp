#include "cli/ProductionLine.h"

#include "app/Uploader.h"
#include "cli/AppendFile.h"
#include "diag/uDebug.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "ports/PortFactory.h"

#include <QThread>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace brivan {

namespace {

using namespace std::chrono_literals;

// What a board's run ends with when the line stops under it: Ctrl+C while it still looked for
// its board, and the second Ctrl+C (or SIGTERM) at any point.
constexpr const char* kStopped = "Stopped";
constexpr const char* kInterrupted = "Interrupted";

std::string isoTime(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &secs);
#else
    gmtime_r(&secs, &utc);
#endif
    char buf[40];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return buf;
}

// What the table shows of one port; guarded by the table's mutex.
struct PortRow {
    std::string port;
    std::string mac;
    std::string phase;
    std::string result;
    std::uint32_t progressMax = 0;
    std::uint32_t progressPosition = 0;
    bool progressVisible = false;
    double rate = 0; // bytes per second the device acknowledged
    int ok = 0;
    int failed = 0;
    int interrupted = 0;
    int skipped = 0;
    bool unwritten = false; // ended without the board it was there for
    bool finished = false;
    std::string lastError;
    std::string logError; // its log could not be written
};

// The rows, the report file and the screen, shared by the workers.
class Line {
public:
    Line(std::ostream& out, bool terminal, const std::vector<std::string>& ports,
         const StopSignal& stop)
        : m_out(out), m_terminal(terminal), m_stop(stop) {
        for (const auto& p : ports) {
            m_rows.emplace_back();
            m_rows.back().port = p;
        }
    }

    void openReport(const std::filesystem::path& file) {
        m_report = std::make_unique<AppendFile>(file, "report");
    }

    // No more boards: Ctrl+C, or the report cannot take their records.
    bool stopping() const { return m_stop.requested() || m_halted; }
    bool endingNow() const { return m_stop.now(); }

    template <typename F> void update(std::size_t row, F change) {
        std::lock_guard lock(m_mutex);
        PortRow& r = m_rows[row];
        const std::string before = r.phase + '\n' + r.result + '\n' + r.mac;
        change(r);
        // Plain lines: a failure and the end show in the result that follows at once.
        if (!m_terminal && before != r.phase + '\n' + r.result + '\n' + r.mac &&
            r.phase != "ERROR" && r.phase != "done")
            printPlain(r);
    }

    void record(const BoardRecord& board) {
        std::lock_guard lock(m_mutex);
        if (!m_report || !m_reportError.empty()) return;
        // One whole line per board, flushed at once: a crash later loses no earlier board.
        try {
            m_report->appendLine(toJson(board).dump());
        } catch (const std::exception& e) {
            // A line whose records are lost writes no further boards.
            m_reportError = e.what();
            m_halted = true;
            showNote("ERROR: " + m_reportError + ": stopping after the boards in progress");
        }
    }

    void finished(std::size_t row) {
        {
            std::lock_guard lock(m_mutex);
            m_rows[row].finished = true;
        }
        m_changed.notify_all();
    }

    // Redraws the table on a terminal until every port has finished; says when the line stops.
    void show() {
        bool stopNoted = false;
        bool nowNoted = false;
        std::unique_lock lock(m_mutex);
        for (;;) {
            const bool all = std::all_of(m_rows.begin(), m_rows.end(),
                                         [](const PortRow& r) { return r.finished; });
            if (m_stop.requested() && !stopNoted) {
                stopNoted = true;
                if (!m_stop.now())
                    showNote("Stopping after the boards in progress (Ctrl+C again ends at once)");
            }
            if (m_stop.now() && !nowNoted) {
                nowNoted = true;
                showNote("Interrupted: ending every board now");
            }
            if (m_terminal) drawTable();
            if (all) break;
            m_changed.wait_for(lock, 250ms);
        }
    }

    // The summary and the exit code.
    int summarise(bool repeat) {
        std::lock_guard lock(m_mutex);
        int ok = 0, failed = 0, interrupted = 0, skipped = 0;
        bool unwritten = false;
        bool logFailed = false;
        for (const auto& r : m_rows) {
            ok += r.ok;
            failed += r.failed;
            interrupted += r.interrupted;
            skipped += r.skipped;
            unwritten = unwritten || r.unwritten;
            logFailed = logFailed || !r.logError.empty();
        }
        const int boards = ok + failed + interrupted;
        m_out << "Summary: " << boards << (boards == 1 ? " board, " : " boards, ") << ok
              << " OK, " << failed << " failed";
        if (interrupted > 0) m_out << ", " << interrupted << " interrupted";
        if (skipped > 0) m_out << ", " << skipped << " skipped as the same board again";
        m_out << '\n';
        for (const auto& r : m_rows) {
            if (!r.logError.empty()) m_out << "  " << r.port << ": ERROR: " << r.logError << '\n';
            if (r.failed == 0 && r.interrupted == 0 && !r.unwritten && (!repeat || r.ok > 0))
                continue;
            m_out << "  " << r.port << ": ";
            if (repeat) m_out << r.ok << " OK, " << r.failed << " failed; ";
            m_out << (r.lastError.empty() ? std::string("no board written")
                                          : "ERROR: " + r.lastError)
                  << '\n';
        }
        if (!m_reportError.empty()) m_out << "ERROR: " << m_reportError << '\n';
        m_out << std::flush;
        if (m_stop.now()) return m_stop.exitCode();
        if (!m_reportError.empty() || logFailed) return 1;
        return failed == 0 && interrupted == 0 && !unwritten && ok > 0 ? 0 : 1;
    }

private:
    // Needs the mutex held.
    void showNote(const std::string& text) {
        if (m_terminal)
            m_note = text;
        else
            m_out << text << '\n' << std::flush;
    }

    static std::string progress(const PortRow& r) {
        if (!r.progressVisible || r.progressMax == 0) return "";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%3d%%",
                      static_cast<int>(100.0 * r.progressPosition / r.progressMax));
        return buf;
    }
    static std::string rate(const PortRow& r) {
        if (!r.progressVisible || r.rate <= 0) return "";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f KiB/s", r.rate / 1024);
        return buf;
    }

    void printPlain(const PortRow& r) {
        m_out << r.port << ": " << r.phase;
        if (!r.mac.empty()) m_out << "  " << r.mac;
        if (!r.result.empty()) m_out << "  " << r.result;
        m_out << '\n' << std::flush;
    }

    void drawTable() {
        std::size_t width = 4;
        for (const auto& r : m_rows)
            width = std::max(width, r.port.size());
        std::string text;
        char buf[512];
        auto line = [&](const std::string& port, const std::string& mac, const std::string& phase,
                        const std::string& progress, const std::string& rate,
                        const std::string& result) {
            std::snprintf(buf, sizeof buf, "%-*s  %-17s  %-24.24s %5s %12s  %s",
                          static_cast<int>(width), port.c_str(), mac.c_str(), phase.c_str(),
                          progress.c_str(), rate.c_str(), result.c_str());
            text += buf;
            text += "\x1b[K\n";
        };
        line("PORT", "MAC", "PHASE", "%", "RATE", "RESULT");
        for (const auto& r : m_rows)
            line(r.port, r.mac, r.phase, progress(r), rate(r), r.result);
        text += m_note + "\x1b[K\n";
        const std::size_t lines = m_rows.size() + 2;
        if (m_drawnLines > 0) m_out << "\x1b[" << m_drawnLines << 'A';
        m_out << '\r' << text << std::flush;
        m_drawnLines = lines;
    }

    std::ostream& m_out;
    const bool m_terminal;
    const StopSignal& m_stop;
    std::atomic<bool> m_halted{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PortRow> m_rows;
    std::unique_ptr<AppendFile> m_report;
    std::string m_reportError;
    std::string m_note;
    std::size_t m_drawnLines = 0;
};

// The steady clock, but a wait throws when the line ends every board now, and while the port
// still looks for its board when the line stops.
class LineClock final : public Clock {
public:
    explicit LineClock(const Line& line) : m_line(line) {}
    Nanos now() const override { return m_steady.now(); }
    void sleep(Nanos d) override {
        const Nanos end = m_steady.now() + d;
        for (;;) {
            check();
            const Nanos left = end - m_steady.now();
            if (left <= Nanos{0}) return;
            m_steady.sleep(std::min<Nanos>(left, 50ms));
        }
    }
    void check() const {
        if (m_line.endingNow()) throw Error(kInterrupted);
        if (m_cancellable && m_line.stopping()) throw Error(kStopped);
    }
    void setCancellable(bool on) { m_cancellable = on; }

private:
    SteadyClock m_steady;
    const Line& m_line;
    bool m_cancellable = false;
};

// One port's front end for its runs: the table row instead of widgets.
class PortHost final : public RunHost {
public:
    PortHost(Line& line, std::size_t row, const std::string& port, const BoardJob& job,
             const LineOptions& options, LineClock& clock)
        : m_line(line), m_row(row), m_port(port), m_job(job), m_options(options), m_clock(clock) {}

    std::string portName() const override { return m_port; }
    void setStatusText(const std::string& text) override {
        m_status = text;
        // The connection adds a mark per attempt: one phase for all of them.
        const bool connecting = text.rfind("Verbinde", 0) == 0;
        m_clock.setCancellable(connecting);
        // Looking for the next board, the port stays quiet until one is taken.
        if (m_waiting && !m_accepted) return;
        m_line.update(m_row, [&](PortRow& r) {
            r.phase = connecting ? "Verbinde" : text;
            if (connecting) r.result.clear();
        });
    }
    std::string statusText() const override { return m_status; }
    void processMessages() override {}
    void whileWaiting() override { m_clock.check(); }
    void setProgressMax(std::uint32_t max) override {
        m_line.update(m_row, [&](PortRow& r) { r.progressMax = max; });
    }
    void setProgressPosition(std::uint32_t position) override {
        // The position of a block is set before it is sent: the one before is acknowledged.
        const Nanos now = m_clock.now();
        if (!m_firstBlockAt) m_firstBlockAt = now;
        const double seconds = std::chrono::duration<double>(now - *m_firstBlockAt).count();
        const double rate = seconds > 0 ? m_acknowledged / seconds : 0;
        m_acknowledged = position;
        m_line.update(m_row, [&](PortRow& r) {
            r.progressPosition = position;
            r.rate = rate;
        });
    }
    void setProgressVisible(bool visible) override {
        if (visible) {
            m_firstBlockAt.reset();
            m_acknowledged = 0;
        }
        m_line.update(m_row, [&](PortRow& r) { r.progressVisible = visible; });
    }
    void setStartEnabled(bool) override {}
    void setPortLamp(bool) override {}
    // The run passes the text with the system's description of a port error already in it.
    void showError(const std::string& text) override { m_error = text; }
    bool eraseFirst() const override { return m_job.eraseFirst; }
    bool skipFirmware() const override { return m_job.skipFirmware; }
    int selectedUpdateIndex() const override { return m_job.updateIndex; }
    std::string selectedUpdateText() const override { return m_job.updateText; }
    bool acceptBoard(const std::string& mac) override {
        m_clock.setCancellable(false);
        m_accepted = !m_options.repeat || m_options.rewriteSameBoard ||
                     (mac != m_lastGoodMac && mac != m_failedMac);
        if (m_accepted) {
            m_line.update(m_row, [&](PortRow& r) {
                r.mac = mac;
                r.phase = m_status;
                r.result.clear();
            });
        }
        return m_accepted;
    }

    // Before each run: whether it looks for a further board, and the error of the last.
    void startRun(bool waiting) {
        m_waiting = waiting;
        m_accepted = false;
        m_error.clear();
    }
    const std::string& error() const { return m_error; }
    // A board written right is not written again while it is on the jig; nor is one that
    // failed, until it has been taken off (a try that finds no board forgets it).
    void boardDone(const std::string& mac, bool ok) {
        if (ok) {
            m_lastGoodMac = mac;
            m_failedMac.clear();
        } else {
            m_failedMac = mac;
        }
    }
    void portEmpty() { m_failedMac.clear(); }
    bool isFailedBoard(const std::string& mac) const {
        return !m_failedMac.empty() && mac == m_failedMac;
    }

private:
    Line& m_line;
    const std::size_t m_row;
    const std::string m_port;
    const BoardJob& m_job;
    const LineOptions& m_options;
    LineClock& m_clock;
    std::string m_status;
    std::string m_error;
    std::string m_lastGoodMac;
    std::string m_failedMac;
    bool m_waiting = false;
    bool m_accepted = false;
    std::optional<Nanos> m_firstBlockAt;
    std::uint32_t m_acknowledged = 0;
};

// One port of the line and what it keeps from board to board. One worker at a time has it.
class LinePort {
public:
    LinePort(Line& line, std::size_t row, const std::string& port, std::filesystem::path logFile,
             const BoardJob& job, const LineOptions& options)
        : m_line(line), m_row(row), m_port(port), m_logFile(std::move(logFile)), m_job(job),
          m_options(options), m_clock(line), m_host(line, row, port, job, options, m_clock) {}

    // One board, or one try to find one. Returns whether the port wants another turn.
    bool takeTurn() {
        m_tried = true;
        std::unique_ptr<FileLogSink> log;
        if (!m_logFile.empty()) {
            try {
                log = std::make_unique<FileLogSink>(m_logFile);
            } catch (const std::exception& e) {
                recordUnrun("failed", e.what());
                return false;
            }
        }
        const bool again = settle(runBoard(log.get()));
        if (log && !log->writeError().empty()) {
            // Its later boards would have no log either.
            m_line.update(m_row, [&](PortRow& r) { r.logError = log->writeError(); });
            return false;
        }
        return again;
    }

    // The line stopped before the port's turn came: without --repeat it still gets its record.
    void stoppedBeforeTurn() {
        if (!m_options.repeat && !m_tried)
            recordUnrun("interrupted", m_line.endingNow() ? kInterrupted : kStopped);
    }

    void finish() {
        m_line.update(m_row, [&](PortRow& r) {
            if (r.phase == "waiting for a board" || r.phase == "OK") r.phase = "done";
        });
    }

private:
    struct Board {
        BoardRecord record;
        bool ok = false;
        bool loadFailed = false;
    };

    Board runBoard(LogSink* log) {
        m_host.startRun(m_lookingForNext);
        Board board;
        board.record.port = m_port;
        board.record.start = std::chrono::system_clock::now();
        const Nanos startedAt = m_clock.now();
        std::string loadError;
        {
            Uploader uploader(makePort(), m_clock, log, m_host, m_options.stubDir);
            try {
                board.ok = uploader.run(m_job.run);
            } catch (const std::exception& e) {
                // The stub image cannot be loaded: no board on this port can be written.
                loadError = e.what();
            }
            board.record.run = uploader.lastRecord();
        }
        // Only a port that is connecting gives up at Ctrl+C; the pause below just ends early.
        m_clock.setCancellable(false);
        board.record.result = board.ok ? "ok" : "failed";
        board.record.duration = m_clock.now() - startedAt;
        board.loadFailed = !loadError.empty();
        if (board.loadFailed)
            board.record.run.error = loadError;
        else if (!board.ok && !m_host.error().empty())
            board.record.run.error = m_host.error(); // with the system's words for a port error
        return board;
    }

    // Records and shows what the board got; returns whether the port wants another turn.
    bool settle(Board board) {
        BoardRecord& b = board.record;
        const bool stopped = !board.ok && m_line.stopping() &&
                             (b.run.error == kStopped || b.run.error == kInterrupted);
        m_lookingForNext = true;
        if (b.run.declined) {
            noteDeclined(b);
            return pause();
        }
        if (stopped) {
            if (b.run.answered || !m_options.repeat) {
                b.result = "interrupted";
                m_line.record(b);
            }
            m_line.update(m_row, [&](PortRow& r) {
                r.phase = "stopped";
                if (!b.run.answered && m_options.repeat) return;
                ++r.interrupted;
                r.lastError = b.run.error;
                r.result = "interrupted";
            });
            return false;
        }
        if (!b.run.answered && !b.run.refused && !board.loadFailed && m_options.repeat) {
            // No board answered: the port is still empty, or its board was taken off.
            m_host.portEmpty();
            m_line.update(m_row, [&](PortRow& r) {
                r.phase = "waiting for a board";
                r.result.clear();
            });
            return pause();
        }
        m_sameBoardNoted = false;
        m_failedBoardNoted = false;
        if (!b.run.mac.empty()) m_host.boardDone(b.run.mac, board.ok);
        m_line.record(b);
        m_line.update(m_row, [&](PortRow& r) {
            if (board.ok) {
                ++r.ok;
                r.result = "OK";
            } else {
                ++r.failed;
                r.lastError = b.run.error;
                r.result = "ERROR: " + b.run.error;
            }
            if (m_options.repeat)
                r.result += " (" + std::to_string(r.ok) + " OK, " + std::to_string(r.failed) +
                            " failed)";
        });
        // Refused images stay refused: every further board would be.
        return m_options.repeat && !board.loadFailed && !b.run.refused && !m_line.stopping();
    }

    void noteDeclined(BoardRecord& b) {
        if (m_host.isFailedBoard(b.run.mac)) {
            // Its record is written; it is tried again once it has been reseated.
            if (m_failedBoardNoted) return;
            m_failedBoardNoted = true;
            m_line.update(m_row, [&](PortRow& r) {
                r.phase = "failed board still in place: reseat it to try again";
            });
            return;
        }
        if (m_sameBoardNoted) return;
        m_sameBoardNoted = true;
        b.result = "skipped";
        b.run.error = "Same board as the last one (" + b.run.mac + "): not written again";
        m_line.record(b);
        m_line.update(m_row, [&](PortRow& r) {
            ++r.skipped;
            r.result = "same board again, not written";
        });
    }

    // The next board: an empty port or the same board again is tried a little later.
    bool pause() {
        try {
            for (auto waited = Nanos{0}; waited < m_options.retryPause && !m_line.stopping();
                 waited += 50ms)
                m_clock.sleep(50ms);
        } catch (const std::exception&) {
            // Every board ends now.
        }
        return !m_line.stopping();
    }

    // A record for a port that was not run: its log could not be opened, or the line stopped.
    void recordUnrun(const std::string& result, const std::string& error) {
        BoardRecord b{.port = m_port, .run = {}, .result = result,
                      .start = std::chrono::system_clock::now(), .duration = {}};
        b.run.error = error;
        m_line.record(b);
        m_line.update(m_row, [&](PortRow& r) {
            r.phase = "ERROR";
            ++(result == "failed" ? r.failed : r.interrupted);
            r.lastError = error;
            r.result = "ERROR: " + error;
        });
    }

    Line& m_line;
    const std::size_t m_row;
    const std::string m_port;
    const std::filesystem::path m_logFile;
    const BoardJob& m_job;
    const LineOptions& m_options;
    LineClock m_clock;
    PortHost m_host;
    bool m_tried = false;
    bool m_lookingForNext = false;
    bool m_sameBoardNoted = false;
    bool m_failedBoardNoted = false;
};

// The ports waiting for a worker, in turn.
class Turns {
public:
    explicit Turns(std::size_t ports) : m_unfinished(ports) {
        for (std::size_t i = 0; i < ports; ++i)
            m_waiting.push_back(i);
    }
    // The next port; none when every port has finished.
    std::optional<std::size_t> take() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_waiting.empty() || m_unfinished == 0; });
        if (m_waiting.empty()) return std::nullopt;
        const std::size_t port = m_waiting.front();
        m_waiting.pop_front();
        return port;
    }
    void giveBack(std::size_t port) {
        {
            std::lock_guard lock(m_mutex);
            m_waiting.push_back(port);
        }
        m_changed.notify_one();
    }
    void finished() {
        {
            std::lock_guard lock(m_mutex);
            --m_unfinished;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::size_t> m_waiting;
    std::size_t m_unfinished;
};

} // namespace

nlohmann::json toJson(const BoardRecord& b) {
    nlohmann::json images = nlohmann::json::array();
    for (const auto& i : b.run.images) {
        images.push_back({{"name", std::filesystem::path(i.name).filename().string()},
                          {"address", i.address},
                          {"size", i.size},
                          {"md5_written", i.md5Written},
                          {"md5_verified", i.md5Verified.empty() ? nlohmann::json()
                                                                 : nlohmann::json(i.md5Verified)}});
    }
    auto textOrNull = [](const std::string& s) {
        return s.empty() ? nlohmann::json() : nlohmann::json(s);
    };
    return {{"port", b.port},
            {"mac", textOrNull(b.run.mac)},
            {"chip", textOrNull(b.run.chip)},
            {"flash_path", textOrNull(b.run.flashPath)},
            {"images", images},
            {"start", isoTime(b.start)},
            {"duration_s", std::chrono::duration<double>(b.duration).count()},
            {"result", b.result},
            {"error", textOrNull(b.run.error)}};
}

namespace {

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Windows opens the device, not a file, for these names, whatever extension follows.
bool isWindowsDeviceName(const std::string& stem) {
    const std::string name = lowerCase(stem.substr(0, stem.find('.')));
    if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
    return name.size() == 4 && (name.rfind("com", 0) == 0 || name.rfind("lpt", 0) == 0) &&
           std::isdigit(static_cast<unsigned char>(name[3]));
}

std::string logStem(const std::string& port) {
    std::string name = port;
    if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
    std::string stem;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || !(std::isalnum(u) || c == '.' || c == '-' || c == '_')) c = '_';
        // "rfc2217://" becomes one separator, not three.
        if (!(c == '_' && !stem.empty() && stem.back() == '_')) stem += c;
    }
    if (stem.empty()) return "_";
    if (isWindowsDeviceName(stem)) stem.insert(std::min(stem.find('.'), stem.size()), "_");
    return stem;
}

} // namespace

std::string logFileName(const std::string& port) {
    return logStem(port) + ".log";
}

std::vector<std::string> logFileNames(const std::vector<std::string>& ports) {
    std::vector<std::string> stems;
    std::set<std::string> taken; // lower case
    for (const auto& p : ports) {
        stems.push_back(logStem(p));
        taken.insert(lowerCase(stems.back()));
    }
    std::vector<std::string> names;
    std::set<std::string> given;
    for (const auto& stem : stems) {
        std::string name = stem;
        for (int n = 2; given.count(lowerCase(name)) > 0; ++n) {
            name = stem + "-" + std::to_string(n);
            if (taken.count(lowerCase(name)) > 0) name = stem; // another port's own name
        }
        given.insert(lowerCase(name));
        names.push_back(name + ".log");
    }
    return names;
}

int runProductionLine(const LineOptions& options, const BoardJob& job, std::ostream& out,
                      bool terminal, const StopSignal& stop) {
    Line line(out, terminal, options.ports, stop);
    if (!options.reportFile.empty()) line.openReport(options.reportFile);
    std::vector<std::string> logNames(options.ports.size());
    if (!options.logDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.logDir, ec);
        if (ec)
            throw Error("Cannot create log folder \"" + options.logDir.string() + "\". " +
                        ec.message());
        logNames = logFileNames(options.ports);
    }
    std::vector<std::unique_ptr<LinePort>> ports;
    for (std::size_t i = 0; i < options.ports.size(); ++i)
        ports.push_back(std::make_unique<LinePort>(
            line, i, options.ports[i],
            logNames[i].empty() ? std::filesystem::path() : options.logDir / logNames[i], job,
            options));

    Turns turns(ports.size());
    const auto work = [&] {
        while (const auto i = turns.take()) {
            LinePort& port = *ports[*i];
            bool again = false;
            if (line.stopping()) {
                port.stoppedBeforeTurn();
            } else {
                try {
                    again = port.takeTurn();
                } catch (const std::exception& e) {
                    line.update(*i, [&](PortRow& r) {
                        r.phase = "ERROR";
                        r.lastError = e.what();
                        r.unwritten = true;
                    });
                }
            }
            if (again) {
                turns.giveBack(*i);
                continue;
            }
            port.finish();
            line.finished(*i);
            turns.finished();
        }
    };
    // Qt's threads, so that each port's backend has the event dispatcher its sockets expect.
    std::vector<std::unique_ptr<QThread>> workers;
    const std::size_t count = std::clamp<std::size_t>(options.workers, 1, ports.size());
    for (std::size_t i = 0; i < count; ++i) {
        workers.emplace_back(QThread::create(work));
        workers.back()->start();
    }
    line.show();
    for (auto& w : workers)
        w->wait();
    return line.summarise(options.repeat);
}

} // namespace brivan
