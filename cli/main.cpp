// brivan-flash: the update run for production lines and scripts.
//
//   brivan-flash --port NAME [--dir DIR] [--erase] [--skip-firmware] [--no-stub] [--config
//   NAME|PATH]
//                [--baud N] [--config-addr ADDR] [--no-pause] [--log FILE]
//   brivan-flash (--port NAME)... [--ports FILE] [--repeat] [--report FILE] [--log DIR]
//                [--workers N] ...
//   brivan-flash --check --port NAME [--dir DIR] [--config NAME|PATH] [--baud N] [--log FILE]
//
// One port: status texts go to standard output as lines, with a progress bar per image on a
// terminal. Exit 0 with "OK" as the last line; 1 with "ERROR: message" on standard error; 2 for
// bad arguments; 130 after Ctrl+C and 143 after SIGTERM, which end the run at once. Several
// ports, a ports file, --repeat or --report: the production line (cli/ProductionLine.h), a
// summary at the end. --check: the first-board check (app/BoardCheck.h), a short report to
// paste, exit 0 when every check passed, 1 otherwise.

#include "app/BoardCheck.h"
#include "app/FileIo.h"
#include "app/FirmwareDiscovery.h"
#include "app/PortNames.h"
#include "app/RunConfig.h"
#include "app/Settings.h"
#include "app/Uploader.h"
#include "cli/AppendFile.h"
#include "cli/CliHost.h"
#include "cli/ProductionLine.h"
#include "cli/StopSignal.h"
#include "diag/uDebug.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "ports/PortFactory.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace brivan;

namespace {

// What the command line asks for.
struct Options {
    std::vector<std::string> ports;
    std::string portsFile;
    bool repeat = false;
    bool sameBoard = false;
    bool noPause = false;
    std::string reportFile;
    std::string dir = ".";
    bool erase = false;
    bool skipFirmware = false;
    bool noStub = false;
    std::string config;
    std::optional<std::string> baud;       // as given, blanks around it removed
    std::optional<std::string> configAddr; // likewise
    std::string logFile;
    bool check = false;
    std::size_t workers = kDefaultWorkers;

    bool productionLine() const {
        return ports.size() > 1 || !portsFile.empty() || repeat || !reportFile.empty();
    }
};

// The command line read, or the exit code when there is nothing to run: 0 after --help, 2
// after a usage error (its message and the help on standard error).
struct CommandLine {
    Options options;
    std::string help;
    std::optional<int> exitCode;
};

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void addOptions(CLI::App& app, Options& o, std::string& baud, std::string& configAddr) {
    app.add_flag("--check", o.check,
                 "check a board and its link before its first update: chip, MAC, ROM, stub, "
                 "flash digests through ROM and stub; writes nothing to the flash");
    app.add_option("--port", o.ports,
                   "serial device or rfc2217://host:port; repeat it for several boards at once");
    app.add_option("--ports", o.portsFile, "file with one port a line (# starts a comment)");
    app.add_flag("--repeat", o.repeat,
                 "board after board on every port until Ctrl+C: wait for the next board's loader");
    app.add_flag("--same-board", o.sameBoard,
                 "with --repeat: write a board again when its MAC is the one just written");
    app.add_option("--report", o.reportFile, "append a JSON line per board to this file");
    app.add_option("--workers", o.workers,
                   "production line: ports written at the same time (default " +
                       std::to_string(kDefaultWorkers) + "); at most " +
                       std::to_string(kMaxPorts) + " ports in one line")
        ->check(CLI::Range(std::size_t{1}, kMaxWorkers));
    app.add_flag("--no-pause", o.noPause,
                 "leave out the pauses after each 16 KiB block and each image");
    app.add_option("--dir", o.dir, "folder holding the firmware files (default: current folder)");
    app.add_flag("--erase", o.erase, "erase the whole flash first");
    app.add_flag("--skip-firmware", o.skipFirmware, "do not write the factory image");
    app.add_flag("--no-stub", o.noStub,
                 "write through the chip's ROM loader, without a flasher stub (default: NoStub)");
    app.add_option("--config", o.config,
                   "configuration image to write: a name listed in DIR, or a path to the file");
    app.add_option("--baud", baud, "baud rate for the transfer (default: FastBaud)");
    app.add_option("--config-addr", configAddr,
                   "flash address of the configuration image (default: ConfigAddr)");
    app.add_option("--log", o.logFile,
                   "write the debug log to this file (production line: one log per port into "
                   "this folder)");
}

// What CLI11 leaves to us: values that are there but empty, and options that do not go
// together.
std::string usageProblem(const CLI::App& app, Options& o, const std::string& baud,
                         const std::string& configAddr) {
    if (std::find(o.ports.begin(), o.ports.end(), std::string()) != o.ports.end())
        return "--port: no port name given";
    if (app.count("--baud") > 0) {
        o.baud = trimmed(baud);
        if (o.baud->empty()) return "--baud: no baud rate given";
    }
    if (app.count("--config-addr") > 0) {
        o.configAddr = trimmed(configAddr);
        if (o.configAddr->empty()) return "--config-addr: no flash address given";
    }
    if (o.check && (o.productionLine() || o.erase || o.skipFirmware || o.noStub))
        return "--check takes one --port and no --ports, --repeat, --report, --erase, "
               "--skip-firmware or --no-stub";
    return {};
}

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    CLI::App app{"Writes the Brivan firmware into an ESP32 device.", "brivan-flash"};
    std::string baud;
    std::string configAddr;
    addOptions(app, line.options, baud, configAddr);
    line.help = app.help();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << line.help;
        line.exitCode = 0;
        return line;
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n\n" << line.help;
        line.exitCode = 2;
        return line;
    }
    const std::string problem = usageProblem(app, line.options, baud, configAddr);
    if (!problem.empty()) {
        std::cerr << problem << "\n\n" << line.help;
        line.exitCode = 2;
    }
    return line;
}

int fail(const std::string& message) {
    std::cerr << "ERROR: " << message << std::endl;
    return 1;
}

int fail(const std::exception& e) {
    return fail(withSystemDescription(e.what(), std::current_exception()));
}

// The program's work once the command line is read: the ports, the settings and images, then
// one board, the check or the production line.
class FlashTool {
public:
    FlashTool(Options options, std::string help, const char* argv0, const StopSignal& stop)
        : m_o(std::move(options)), m_help(std::move(help)), m_exe(executablePath(argv0)),
          m_stop(stop) {}

    int run() {
        if (const auto code = collectPorts()) return *code;
        std::unique_ptr<FileLogSink> logSink;
        if (!m_o.logFile.empty() && !m_o.productionLine()) {
            try {
                logSink = std::make_unique<FileLogSink>(m_o.logFile);
            } catch (const std::exception& e) {
                return fail(e);
            }
        }
        SteadyClock clock;
        // The check's report is its own lines; the run's status texts would only come between.
        std::ostringstream quiet;
        CliHost host(m_o.check ? quiet : std::cout, !m_o.check && isatty(STDOUT_FILENO) != 0,
                     clock);
        host.setStop(m_stop);
        host.port = m_o.ports.front();
        Uploader uploader(makePort(), clock, logSink.get(), host, stubDir());
        if (const auto code = prepare(uploader.debug())) return *code;
        std::cout << "Firmware: " << m_found.firmwareFile << "  Version: " << m_found.versionText
                  << "\n";
        if (m_o.check) return check(uploader);
        if (m_o.productionLine()) return productionLine();
        return oneBoard(uploader, host, logSink.get());
    }

private:
    int usageError(const std::string& message) const {
        std::cerr << message << "\n\n" << m_help;
        return 2;
    }

    std::filesystem::path stubDir() const { return m_exe.parent_path() / "stubs"; }

    // The ports of --port and --ports, each once, not too many.
    std::optional<int> collectPorts() {
        auto& ports = m_o.ports;
        for (const auto& name : ports) {
            if (const auto problem = portNameProblem(name); !problem.empty())
                return usageError("--port: " + problem + ": " + quotedPortName(name));
        }
        if (!m_o.portsFile.empty()) {
            try {
                const auto listed = readPortsFile(m_o.portsFile);
                ports.insert(ports.end(), listed.begin(), listed.end());
            } catch (const std::exception& e) {
                return fail(e);
            }
        }
        if (ports.empty()) return usageError("--port or --ports is required");
        if (ports.size() > kMaxPorts)
            return usageError(std::to_string(ports.size()) + " ports: one line takes at most " +
                              std::to_string(kMaxPorts));
        std::set<std::string> seen;
        for (const auto& port : ports)
            if (!seen.insert(port).second) return usageError("Port named twice: " + port);
        return std::nullopt;
    }

    // The run's settings from the settings file and the command line, the images found in
    // --dir and the configuration image chosen.
    std::optional<int> prepare(TDebug& debug) {
        Settings settings(debug);
        settings.load(settingsPathBeside(m_exe));
        for (const auto& warning : settings.warnings())
            std::cerr << "Warning: " << warning << "\n";
        RunOverrides overrides;
        overrides.noStub = m_o.noStub;
        if (m_o.baud) {
            overrides.fastBaud = parseBaudRate(*m_o.baud);
            if (!overrides.fastBaud)
                return usageError("--baud: not a baud rate from " + std::to_string(kMinFastBaud) +
                                  " to " + std::to_string(kMaxFastBaud) + ": " + *m_o.baud);
        }
        if (m_o.configAddr) {
            overrides.configAddr = parseFlashAddress(*m_o.configAddr);
            if (!overrides.configAddr)
                return usageError("--config-addr: not a flash address: " + *m_o.configAddr);
        }
        try {
            m_found = discoverFirmware(debug, 0, m_o.dir);
            m_run = makeRunSettings(settings, overrides, m_found);
        } catch (const std::exception& e) {
            return fail(e);
        }
        m_run.pauses = !m_o.noPause;
        return chooseConfig();
    }

    std::optional<int> chooseConfig() {
        try {
            const ConfigChoice chosen = chooseConfigImage(m_o.config, m_found, m_run);
            m_configIndex = chosen.updateIndex;
            m_configPath = chosen.path;
        } catch (const std::exception& e) {
            return fail(e);
        }
        return std::nullopt;
    }

    int check(Uploader& uploader) {
        std::vector<CheckRegion> regions;
        try {
            regions.push_back({m_found.firmwareFile, 0,
                               static_cast<std::uint32_t>(std::filesystem::file_size(
                                   m_found.directory / m_found.firmwareFile))});
            if (m_configPath.empty() && !m_found.configFiles.empty())
                m_configPath = (m_found.directory / m_found.configFiles.front()).string();
            if (!m_configPath.empty())
                regions.push_back(
                    {std::filesystem::path(m_configPath).filename().string(), m_run.ConfigAddr,
                     static_cast<std::uint32_t>(std::filesystem::file_size(m_configPath))});
        } catch (const std::exception& e) {
            return fail(e);
        }
        std::cout << "Port: " << m_o.ports.front() << "\n";
        bool passed = false;
        try {
            passed = checkBoard(uploader.link(), uploader.stub(), regions, m_run.FastBaud,
                                [](const std::string& l) { std::cout << l << "\n"; });
        } catch (const std::exception& e) {
            const int code = fail(e);
            return m_stop.requested() ? m_stop.exitCode() : code;
        }
        std::cout << (passed ? "CHECK OK" : "CHECK FAILED") << std::endl;
        if (m_stop.requested()) return m_stop.exitCode();
        return passed ? 0 : 1;
    }

    int productionLine() {
        LineOptions line{.ports = m_o.ports,
                         .repeat = m_o.repeat,
                         .rewriteSameBoard = m_o.sameBoard,
                         .logDir = m_o.logFile,
                         .reportFile = m_o.reportFile,
                         .stubDir = stubDir(),
                         .workers = m_o.workers};
        const BoardJob job{.run = m_run,
                           .eraseFirst = m_o.erase,
                           .skipFirmware = m_o.skipFirmware,
                           .updateIndex = m_configIndex,
                           .updateText = m_configPath};
        try {
            return runProductionLine(line, job, std::cout, isatty(STDOUT_FILENO) != 0, m_stop);
        } catch (const std::exception& e) {
            return fail(e);
        }
    }

    int oneBoard(Uploader& uploader, CliHost& host, const FileLogSink* log) {
        host.eraseRequested = m_o.erase;
        host.skipFirmwareRequested = m_o.skipFirmware;
        host.updateIndex = m_configIndex;
        host.updateText = m_configPath;
        bool ok = false;
        try {
            ok = uploader.run(m_run);
        } catch (const std::exception& e) {
            host.finishLine();
            return fail(e);
        }
        host.finishLine();
        if (!ok) {
            const int code = fail(host.errorText);
            return m_stop.requested() ? m_stop.exitCode() : code;
        }
        if (host.lastLine() != "OK") std::cout << "OK\n";
        std::cout.flush();
        // The board is written, but its log is not whole.
        if (log && !log->writeError().empty()) return fail(log->writeError());
        return 0;
    }

    Options m_o;
    const std::string m_help;
    const std::filesystem::path m_exe;
    const StopSignal& m_stop;
    FirmwareDiscoveryResult m_found;
    RunSettings m_run;
    int m_configIndex = 0;
    std::string m_configPath;
};

} // namespace

int main(int argc, char** argv) {
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.exitCode) return *line.exitCode;
    // Before any thread starts: Ctrl+C and SIGTERM reach the run through stop, and the port
    // (and the lock file the system keeps for it) is closed on the way out.
    StopSignal stop;
    SignalWatch watch(stop);
    // The network port's socket needs an application object; no event loop runs.
    QCoreApplication qtApp(argc, argv);
    return FlashTool(line.options, line.help, argv[0], stop).run();
}
