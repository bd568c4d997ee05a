#pragma once
// The production line: one update per port, many ports at once on a bounded number of workers,
// each board with its own uploader (port, clock, log, host); with --repeat board after board on
// every port. A board's failure ends only its own line. What each board got is one JSON line in
// the report file, written as soon as the board is done.

#include "app/UpdateRun.h"
#include "cli/StopSignal.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brivan {

// Ports written at the same time unless --workers says otherwise: more jigs than a bench holds.
inline constexpr std::size_t kDefaultWorkers = 32;
inline constexpr std::size_t kMaxWorkers = 256;
// The longest ports list a line takes.
inline constexpr std::size_t kMaxPorts = 1000;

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
    // Ports worked on at the same time (1 to kMaxWorkers); the others wait their turn, and
    // with --repeat each port gives its worker up after every board or empty try.
    std::size_t workers = kDefaultWorkers;
};

// One board's record, as it goes into the report.
struct BoardRecord {
    std::string port;
    RunRecord run;
    // "ok", "failed", "skipped" (the same board again), or "interrupted": the line was
    // stopped before the board was done (run holds what was written and verified until then).
    std::string result;
    std::chrono::system_clock::time_point start;
    std::chrono::nanoseconds duration{0};
};
nlohmann::json toJson(const BoardRecord& record);

// The log file name of a port: its name without a leading "/dev/", with every run of
// characters other than letters, digits, ".", "-" and "_" turned into one "_"
// ("/dev/ttyUSB0" -> "ttyUSB0.log", "rfc2217://h:4000" -> "rfc2217_h_4000.log"); a name
// Windows keeps for a device (CON, NUL, COM1 ...) gets a "_" after it ("COM3_.log").
std::string logFileName(const std::string& port);
// The log file names of a line's ports, in their order, no two the same even where case does
// not count: a name already taken gets "-2", "-3" ... before ".log" ("/" -> "_.log", "*" ->
// "_-2.log").
std::vector<std::string> logFileNames(const std::vector<std::string>& ports);

// Runs the line to its end and returns the exit code: 0 when every port wrote its board (with
// --repeat: at least one board in all, and none failed); 1 otherwise, or when the report or a
// log could not be written; after StopSignal::Level::Now its exitCode() (130 for Ctrl+C). On a
// terminal a live table of the ports, else one line per port and phase change; a summary at
// the end.
//
// stop at AfterBoards ends the line after the boards in progress: ports still looking for a
// board give up. At Now every board ends within about 50 ms; each still gets its record
// ("interrupted"). Without --repeat every port gets one record, whatever happened to it. A
// report line that cannot be written stops the line as AfterBoards does.
//
// Throws brivan::Error before any port is touched when the report file cannot be opened or the
// log folder cannot be made. A port whose log file cannot be opened is not run: it gets a
// "failed" record with the reason, and the other ports go on. Needs a QCoreApplication for the
// port backends.
int runProductionLine(const LineOptions& options, const BoardJob& job, std::ostream& out,
                      bool terminal, const StopSignal& stop);

} // namespace brivan
