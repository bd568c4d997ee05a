/*
 * Writes boards on several ports at once, one thread per port, and shows the outcome as a table or
 * plain lines, a JSON report and an exit code. runProductionLine starts the threads and stays in
 * the display loop until every port has finished. Each thread loops in runPort, where an Uploader
 * works through a PortHost that turns its callbacks into changes of that port's row. The port
 * threads and the display share the rows, the report and the screen under one mutex. A stop
 * request interrupts ports that are still connecting, while a board already accepted is carried to
 * its end.
 */
#include "cli/ProductionLine.h"

#include "app/Uploader.h"
#include "cli/CliHost.h"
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
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

namespace brivan {

namespace {

using namespace std::chrono_literals;

// UTC with milliseconds: the count is split into whole seconds for strftime and a remainder for
// the fraction, so 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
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
    int skipped = 0;
    bool unwritten = false; // ended without the board it was there for
    bool finished = false;
    std::string lastError;
};

// The rows, the report file and the screen, shared by the port threads.
class Line {
public:
    Line(std::ostream& out, bool terminal, const std::vector<std::string>& ports)
        : m_out(out), m_terminal(terminal) {
        for (const auto& p : ports) {
            m_rows.emplace_back();
            m_rows.back().port = p;
        }
    }

    // Takes no lock, so it has to be called before the port threads start.
    void openReport(const std::filesystem::path& file) {
        m_report.open(file, std::ios::app);
        if (!m_report) throw Error("Cannot open report file \"" + file.string() + "\"");
    }

    // Runs change on the row under the mutex, so change must be short and must not call back into
    // this object: std::mutex is not recursive. In plain output a line is printed when phase,
    // result or MAC differ afterwards; a new progress or rate alone prints nothing. On a terminal
    // the display loop picks the change up at its next redraw.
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
        if (!m_report.is_open()) return;
        // One whole line per board, flushed at once: a crash later loses no earlier board.
        m_report << toJson(board).dump() << '\n' << std::flush;
    }

    void note(const std::string& text) {
        std::lock_guard lock(m_mutex);
        if (m_terminal) {
            m_note = text;
        } else {
            m_out << text << '\n' << std::flush;
        }
    }

    // The display loop ends only when each port has made this call; the notification wakes it
    // before its next tick.
    void finished(std::size_t row) {
        {
            std::lock_guard lock(m_mutex);
            m_rows[row].finished = true;
        }
        m_changed.notify_all();
    }

    // Redraws the table on a terminal until every port has finished.
    void show(const std::atomic<bool>& stop) {
        bool stopNoted = false;
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Taken before drawing, so the last pass still draws the final rows before the loop
            // ends.
            const bool all = std::all_of(m_rows.begin(), m_rows.end(),
                                         [](const PortRow& r) { return r.finished; });
            if (stop && !stopNoted) {
                stopNoted = true;
                const std::string text =
                    "Stopping after the boards in progress (Ctrl+C again ends at once)";
                if (m_terminal)
                    m_note = text;
                else
                    m_out << text << '\n' << std::flush;
            }
            if (m_terminal) drawTable();
            if (all) break;
            // Releases the mutex while waiting, so that port threads can change their rows. A stop
            // request sends no notification here, so the 250 ms tick is also what notices it.
            m_changed.wait_for(lock, 250ms);
        }
    }

    // The summary and the exit code.
    int summarise(bool repeat) {
        std::lock_guard lock(m_mutex);
        int ok = 0, failed = 0, skipped = 0;
        bool unwritten = false;
        for (const auto& r : m_rows) {
            ok += r.ok;
            failed += r.failed;
            skipped += r.skipped;
            unwritten = unwritten || r.unwritten;
        }
        // Skipped boards are not in the board count: 3 OK, 1 failed and 2 skipped print as 4
        // boards.
        m_out << "Summary: " << ok + failed << (ok + failed == 1 ? " board, " : " boards, ") << ok
              << " OK, " << failed << " failed";
        if (skipped > 0) m_out << ", " << skipped << " skipped as the same board again";
        m_out << '\n';
        for (const auto& r : m_rows) {
            // A port without trouble gets no line. With repeat, a port that wrote no board
            // successfully is listed too, as "no board written" when it has no error text.
            if (r.failed == 0 && !r.unwritten && (!repeat || r.ok > 0)) continue;
            m_out << "  " << r.port << ": ";
            if (repeat) m_out << r.ok << " OK, " << r.failed << " failed; ";
            m_out << (r.lastError.empty() ? std::string("no board written")
                                          : "ERROR: " + r.lastError)
                  << '\n';
        }
        m_out << std::flush;
        // Zero needs at least one board written: a run in which nothing failed but nothing was
        // written returns 1 as well.
        return failed == 0 && !unwritten && ok > 0 ? 0 : 1;
    }

private:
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

    // Builds the whole table as one text and writes it over the previous drawing. The caller holds
    // the mutex.
    void drawTable() {
        std::size_t width = 4;
        for (const auto& r : m_rows)
            width = std::max(width, r.port.size());
        std::string text;
        char buf[512];
        auto line = [&](const std::string& port, const std::string& mac, const std::string& phase,
                        const std::string& progress, const std::string& rate,
                        const std::string& result) {
            // The phase is padded and also cut at 24 characters, so a long status text does not
            // push the later columns aside. snprintf cuts the whole line to fit buf.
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
        // The heading and the note line come on top of the rows: 3 ports give 5 lines, and the
        // next drawing moves the cursor up by 5 to start at the heading again. The first drawing
        // has nothing to go back over.
        const std::size_t lines = m_rows.size() + 2;
        if (m_drawnLines > 0) m_out << "\x1b[" << m_drawnLines << 'A';
        m_out << '\r' << text << std::flush;
        m_drawnLines = lines;
    }

    std::ostream& m_out;
    const bool m_terminal;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PortRow> m_rows;
    std::ofstream m_report;
    std::string m_note;
    std::size_t m_drawnLines = 0;
};

// The steady clock, but a port still looking for its board gives up when the line stops: its
// waits throw while it connects.
class LineClock final : public Clock {
public:
    explicit LineClock(const std::atomic<bool>& stop) : m_stop(stop) {}
    Nanos now() const override { return m_steady.now(); }
    // Sleeps in slices of at most 50 ms and looks at the stop flag before each, so 120 ms goes as
    // about 50, 50 and 20. The end time is fixed at the start, so slices that overrun do not add
    // up. While cancellable, a stop throws even before a sleep of zero length; otherwise the sleep
    // runs its full time.
    void sleep(Nanos d) override {
        const Nanos end = m_steady.now() + d;
        for (;;) {
            if (m_cancellable && m_stop) throw Error(kStopped);
            const Nanos left = end - m_steady.now();
            if (left <= Nanos{0}) return;
            m_steady.sleep(std::min<Nanos>(left, 50ms));
        }
    }
    void setCancellable(bool on) { m_cancellable = on; }
    static constexpr const char* kStopped = "Stopped";

private:
    SteadyClock m_steady;
    const std::atomic<bool>& m_stop;
    bool m_cancellable = false;
};

class FileLog final : public LogSink {
public:
    explicit FileLog(const std::filesystem::path& path) : m_out(path, std::ios::app) {
        if (!m_out) throw Error("Cannot open log file \"" + path.string() + "\"");
    }
    void appendLine(std::string_view line) override { m_out << line << '\n' << std::flush; }
    void clear() override {}

private:
    std::ofstream m_out;
};

// One port's front end for its runs: the table row instead of widgets.
class PortHost final : public RunHost {
public:
    PortHost(Line& line, std::size_t row, const std::string& port, const BoardJob& job,
             const LineOptions& options, LineClock& clock)
        : m_line(line), m_row(row), m_port(port), m_job(job), m_options(options), m_clock(clock) {}

    std::string portName() const override { return m_port; }
    // Besides showing the phase, this decides whether a stop may interrupt: the clock is made
    // cancellable while the text begins with "Verbinde" and not for other texts. The text is
    // stored even when the row is left alone, because acceptBoard shows it later.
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
    void setProgressMax(std::uint32_t max) override {
        m_line.update(m_row, [&](PortRow& r) { r.progressMax = max; });
    }
    void setProgressPosition(std::uint32_t position) override {
        // The position of a block is set before it is sent: the one before is acknowledged.
        const Nanos now = m_clock.now();
        if (!m_firstBlockAt) m_firstBlockAt = now;
        // The first call has no elapsed time and gives rate 0. If it set 16384 and the next call
        // comes 0.2 s later, the rate is 16384 / 0.2 = 81920 bytes per second, shown as 80.0
        // KiB/s.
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
    void showError(const std::string& text) override {
        // current_exception is null outside a catch handler; the text is then kept as it is.
        m_error = withSystemDescription(text, std::current_exception());
    }
    bool eraseFirst() const override { return m_job.eraseFirst; }
    bool skipFirmware() const override { return m_job.skipFirmware; }
    int selectedUpdateIndex() const override { return m_job.updateIndex; }
    std::string selectedUpdateText() const override { return m_job.updateText; }
    // Decides whether the board found is written. It is declined only with repeat on,
    // rewriteSameBoard off and a MAC equal to the last one; the last MAC starts empty, so a first
    // board with a MAC is accepted. Cancelling is switched off first, so that a stop does not
    // break the waits that follow.
    bool acceptBoard(const std::string& mac) override {
        m_clock.setCancellable(false);
        m_accepted = !(m_options.repeat && !m_options.rewriteSameBoard && mac == m_lastMac);
        if (m_accepted) {
            m_line.update(m_row, [&](PortRow& r) {
                r.mac = mac;
                // The row missed the status texts while the port was looking, so the current one
                // is filled in now.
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
    void setLastMac(const std::string& mac) { m_lastMac = mac; }
    const std::string& lastMac() const { return m_lastMac; }

private:
    // The references must outlive the host. The line is shared by all ports, while the clock
    // belongs to this port alone.
    Line& m_line;
    const std::size_t m_row;
    const std::string m_port;
    const BoardJob& m_job;
    const LineOptions& m_options;
    LineClock& m_clock;
    std::string m_status;
    std::string m_error;
    std::string m_lastMac;
    bool m_waiting = false;
    bool m_accepted = false;
    std::optional<Nanos> m_firstBlockAt;
    std::uint32_t m_acknowledged = 0;
};

// Every board of one port, one after another.
void runPort(Line& line, std::size_t row, const std::string& port, const BoardJob& job,
             const LineOptions& options, const std::atomic<bool>& stop) {
    LineClock clock(stop);
    PortHost host(line, row, port, job, options, clock);
    std::unique_ptr<FileLog> log;
    try {
        if (!options.logDir.empty())
            log = std::make_unique<FileLog>(options.logDir / logFileName(port));
    } catch (const std::exception& e) {
        line.update(row, [&](PortRow& r) {
            r.phase = "ERROR";
            r.result = std::string("ERROR: ") + e.what();
            r.lastError = e.what();
            r.unwritten = true;
        });
        return;
    }
    // Declared after the clock, the host and the log it uses, so it is destroyed before them.
    Uploader uploader(makePort(), clock, log.get(), host, options.stubDir);
    bool sameBoardNoted = false;
    bool lookingForNext = false;
    for (;;) {
        host.startRun(lookingForNext);
        // The wall clock gives the report its start time and the steady clock the duration, which
        // a change of system time therefore cannot distort.
        const auto start = std::chrono::system_clock::now();
        const Nanos startedAt = clock.now();
        bool ok = false;
        std::string loadError;
        try {
            ok = uploader.run(job.run);
        } catch (const std::exception& e) {
            // The stub image cannot be loaded: no board on this port can be written.
            loadError = e.what();
        }
        // Only a port that is connecting gives up at Ctrl+C; the pause below just ends early.
        clock.setCancellable(false);
        BoardRecord board{.port = port,
                          .run = uploader.lastRecord(),
                          .result = ok ? "ok" : "failed",
                          .start = start,
                          .duration = clock.now() - startedAt};
        // The load error comes first, then the text given to showError, then whatever the uploader
        // recorded itself.
        if (!loadError.empty())
            board.run.error = loadError;
        else if (!ok && !host.error().empty())
            board.run.error = host.error(); // with the system's words for a port error
        // The line stopped while this port was still connecting: nothing was written.
        const bool cancelled = !ok && stop && board.run.error == LineClock::kStopped;

        // A declined board is counted and recorded once. While it stays on the port, further
        // attempts are silent until the last branch has handled another board.
        if (board.run.declined) {
            if (!sameBoardNoted) {
                board.result = "skipped";
                board.run.error =
                    "Same board as the last one (" + board.run.mac + "): not written again";
                line.record(board);
                line.update(row, [&](PortRow& r) {
                    ++r.skipped;
                    r.result = "same board again, not written";
                });
                sameBoardNoted = true;
            }
        } else if (cancelled || (!board.run.answered && !board.run.refused && loadError.empty() &&
                                 options.repeat)) {
            // With repeat, a port that does not answer is taken as empty, so nothing is recorded
            // or counted. Without repeat only a cancelled run gets here; a port that does not
            // answer goes to the branch below and counts as failed.
            lookingForNext = true;
            // No board answered: the port is still empty (or the line stops).
            line.update(row, [&](PortRow& r) {
                r.phase = stop ? "stopped" : "waiting for a board";
                if (!stop) r.result.clear();
                if (!options.repeat) {
                    r.unwritten = true;
                    r.lastError = board.run.error;
                }
            });
        } else {
            sameBoardNoted = false;
            // Remembered after success and failure alike, so acceptBoard compares with the board
            // last handled, whatever its result.
            if (!board.run.mac.empty()) host.setLastMac(board.run.mac);
            line.record(board);
            line.update(row, [&](PortRow& r) {
                if (ok) {
                    ++r.ok;
                    r.result = "OK";
                } else {
                    ++r.failed;
                    r.lastError = board.run.error;
                    r.result = "ERROR: " + board.run.error;
                }
                if (options.repeat)
                    r.result += " (" + std::to_string(r.ok) + " OK, " + std::to_string(r.failed) +
                                " failed)";
            });
            lookingForNext = true;
        }
        // Refused images stay refused: every further board would be.
        if (!options.repeat || stop || !loadError.empty() || board.run.refused) break;
        // The next board: an empty port or the same board again is tried a little later.
        if (board.run.declined || !board.run.answered || cancelled) {
            // Cut into 50 ms steps so that a stop ends the pause early. These sleeps do not throw,
            // as cancelling was switched off after the run.
            for (auto waited = Nanos{0}; waited < options.retryPause && !stop; waited += 50ms)
                clock.sleep(50ms);
        }
        if (stop) break;
    }
    line.update(row, [&](PortRow& r) {
        // A port that ended while waiting or after a good board reads "done"; other phases, such
        // as "stopped", stay visible.
        if (r.phase == "waiting for a board" || r.phase == "OK") r.phase = "done";
    });
}

} // namespace

// Empty texts become null, so a reader of the report can tell a missing value from a text, while
// images is an array even with no entries. Image names are reduced to the last part of their path.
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

// One port per line: "#" starts a comment, blanks at both ends and the \r of Windows line ends are
// trimmed, and empty lines are left out. "  COM3  # left" gives "COM3". Order and duplicates are
// kept.
std::vector<std::string> readPortsFile(std::istream& in) {
    std::vector<std::string> ports;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(" \t\r");
        ports.push_back(line.substr(first, last - first + 1));
    }
    return ports;
}

std::string logFileName(const std::string& port) {
    std::string name = port;
    if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
    for (char& c : name) {
        // isalnum is undefined for negative values, which a plain char can have.
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '.' && c != '-' && c != '_') c = '_';
    }
    // "rfc2217://" becomes one separator, not three.
    std::string out;
    for (char c : name)
        if (!(c == '_' && !out.empty() && out.back() == '_')) out += c;
    return out + ".log";
}

int runProductionLine(const LineOptions& options, const BoardJob& job, std::ostream& out,
                      bool terminal, const std::atomic<bool>& stop) {
    Line line(out, terminal, options.ports);
    // The report and the log folder are prepared before a thread starts, so a bad path ends the
    // run before a board is touched.
    if (!options.reportFile.empty()) line.openReport(options.reportFile);
    if (!options.logDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.logDir, ec);
        if (ec)
            throw Error("Cannot create log folder \"" + options.logDir.string() + "\". " +
                        ec.message());
    }
    // Qt's threads, so that each port's backend has the event dispatcher its sockets expect.
    std::vector<std::unique_ptr<QThread>> threads;
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        // i is copied because the loop changes it. The rest is captured by reference and stays
        // valid, since the threads are waited for below before the function returns.
        threads.emplace_back(QThread::create([&, i] {
            try {
                runPort(line, i, options.ports[i], job, options, stop);
            } catch (const std::exception& e) {
                // An exception must not leave the thread function, so it ends up in the row, where
                // unwritten makes the exit code 1; the other ports go on.
                line.update(i, [&](PortRow& r) {
                    r.phase = "ERROR";
                    r.lastError = e.what();
                    r.unwritten = true;
                });
            }
            line.finished(i);
        }));
        threads.back()->start();
    }
    line.show(stop);
    for (auto& t : threads)
        t->wait();
    return line.summarise(options.repeat);
}

} // namespace brivan
