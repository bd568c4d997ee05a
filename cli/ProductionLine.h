#pragma once
// The production line: one update per port, all ports at once, each with its own uploader
// (port, clock, log, host) on a thread of its own; with --repeat board after board on every
// port. A board's failure ends only its own line. What each board got is one JSON line in the
// report file, written as soon as the board is done.

#include "app/UpdateRun.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brivan {

// What every board gets: the run's settings and the choices a technician makes in the window.
struct BoardJob {
    RunSettings run;
    bool eraseFirst = false;
    bool skipFirmware = false;
    int updateIndex = 0;    // above 0: write the configuration image updateText
    std::string updateText; // its path
};

struct LineOptions {
    std::vector<std::string> ports;
    // Keep going on every port: after a board, wait for the next one to answer.
    bool repeat = false;
    // Write a board again when its MAC is the one just handled on that port.
    bool rewriteSameBoard = false;
    std::filesystem::path logDir;     // one debug log per port; none when empty
    std::filesystem::path reportFile; // JSON lines, appended; none when empty
    std::filesystem::path stubDir;    // the "stubs" folder beside the program
    // How long a port without a board waits before it tries again (--repeat).
    std::chrono::milliseconds retryPause{1000};
};

// One board's record, as it goes into the report.
struct BoardRecord {
    std::string port;
    RunRecord run;
    std::string result; // "ok", "failed" or "skipped"
    std::chrono::system_clock::time_point start;
    std::chrono::nanoseconds duration{0};
};
nlohmann::json toJson(const BoardRecord& record);

// The log file name of a port: its name with every character that is not a letter, a digit,
// ".", "-" or "_" turned into "_" ("/dev/ttyUSB0" -> "ttyUSB0.log", "rfc2217://h:4000" ->
// "rfc2217_h_4000.log").
std::string logFileName(const std::string& port);

// Runs the line to its end and returns the exit code: 0 when every port wrote its board (with
// --repeat: at least one board in all, and none failed), 1 otherwise. On a terminal a live table
// of the ports, else one line per port and phase change; a summary at the end. stop (Ctrl+C)
// ends the line after the boards in progress: ports still looking for a board give up. Needs a
// QCoreApplication for the port backends. Throws brivan::Error when a log or report file cannot
// be opened, before any port is touched.
int runProductionLine(const LineOptions& options, const BoardJob& job, std::ostream& out,
                      bool terminal, const std::atomic<bool>& stop);

} // namespace brivan
