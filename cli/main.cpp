// brivan-flash: the update run for production lines and scripts.
//
//   brivan-flash --port NAME [--dir DIR] [--erase] [--skip-firmware] [--no-stub] [--config
//   NAME|PATH]
//                [--baud N] [--config-addr ADDR] [--no-pause] [--log FILE]
//   brivan-flash (--port NAME)... [--ports FILE] [--repeat] [--report FILE] [--log DIR] ...
//   brivan-flash --check --port NAME [--dir DIR] [--config NAME|PATH] [--baud N] [--log FILE]
//
// One port: status texts go to standard output as lines, with a progress bar per image on a
// terminal. Exit 0 with "OK" as the last line; 1 with "ERROR: message" on standard error; 2 for
// bad arguments. Several ports, a ports file, --repeat or --report: the production line
// (cli/ProductionLine.h), all ports at once, a summary at the end. --check: the first-board
// check (app/BoardCheck.h), a short report to paste, exit 0 when every check passed, 1 otherwise.

#include "app/BoardCheck.h"
#include "app/FileIo.h"
#include "app/FirmwareDiscovery.h"
#include "app/PortNames.h"
#include "app/RunConfig.h"
#include "app/Settings.h"
#include "app/Uploader.h"
#include "cli/CliHost.h"
#include "cli/ProductionLine.h"
#include "diag/uDebug.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "ports/PortFactory.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

using namespace brivan;

namespace {

class FileLogSink final : public LogSink {
public:
    explicit FileLogSink(const std::string& path) : m_out(path, std::ios::app) {}
    bool ok() const { return static_cast<bool>(m_out); }
    void appendLine(std::string_view line) override { m_out << line << '\n' << std::flush; }
    void clear() override {}

private:
    std::ofstream m_out;
};

int fail(const std::string& message) {
    std::cerr << "ERROR: " << message << std::endl;
    return 1;
}

int fail(const std::exception& e) {
    return fail(withSystemDescription(e.what(), std::current_exception()));
}

std::atomic<bool> g_stop{false};

// The first Ctrl+C lets the boards in progress finish; the handler then goes, so the second one
// ends the program at once.
extern "C" void onInterrupt(int) {
    g_stop = true;
}

void catchInterrupt() {
#ifdef _WIN32
    std::signal(SIGINT, onInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif
}

} // namespace

int main(int argc, char** argv) {
    // The network port's socket needs an application object; no event loop runs.
    QCoreApplication qtApp(argc, argv);
    CLI::App app{"Writes the Brivan firmware into an ESP32 device.", "brivan-flash"};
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
    std::string baudText;
    std::string configAddrText;
    std::string logFile;
    bool check = false;
    app.add_flag("--check", check,
                 "check a board and its link before its first update: chip, MAC, ROM, stub, "
                 "flash digests through ROM and stub; writes nothing to the flash");
    app.add_option("--port", ports,
                   "serial device or rfc2217://host:port; repeat it for several boards at once");
    app.add_option("--ports", portsFile, "file with one port a line (# starts a comment)");
    app.add_flag("--repeat", repeat,
                 "board after board on every port until Ctrl+C: wait for the next board's loader");
    app.add_flag("--same-board", sameBoard,
                 "with --repeat: write a board again when its MAC is the one just written");
    app.add_option("--report", reportFile, "append a JSON line per board to this file");
    app.add_flag("--no-pause", noPause,
                 "leave out the pauses after each 16 KiB block and each image");
    app.add_option("--dir", dir, "folder holding the firmware files (default: current folder)");
    app.add_flag("--erase", erase, "erase the whole flash first");
    app.add_flag("--skip-firmware", skipFirmware, "do not write the factory image");
    app.add_flag("--no-stub", noStub,
                 "write through the chip's ROM loader, without a flasher stub (default: NoStub)");
    app.add_option("--config", config,
                   "configuration image to write: a name listed in DIR, or a path to the file");
    app.add_option("--baud", baudText, "baud rate for the transfer (default: FastBaud)");
    app.add_option("--config-addr", configAddrText,
                   "flash address of the configuration image (default: ConfigAddr)");
    app.add_option("--log", logFile,
                   "write the debug log to this file (production line: one log per port into "
                   "this folder)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n\n" << app.help();
        return 2;
    }
    if (std::find(ports.begin(), ports.end(), std::string()) != ports.end()) {
        std::cerr << "--port: no port name given\n\n" << app.help();
        return 2;
    }
    for (const auto& name : ports) {
        if (const auto problem = portNameProblem(name); !problem.empty()) {
            std::cerr << "--port: " << problem << ": " << quotedPortName(name) << "\n\n"
                      << app.help();
            return 2;
        }
    }

    if (!portsFile.empty()) {
        try {
            const auto listed = readPortsFile(portsFile);
            ports.insert(ports.end(), listed.begin(), listed.end());
        } catch (const std::exception& e) {
            return fail(e);
        }
    }
    if (ports.empty()) {
        std::cerr << "--port or --ports is required\n\n" << app.help();
        return 2;
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (std::find(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(i), ports[i]) !=
            ports.begin() + static_cast<std::ptrdiff_t>(i)) {
            std::cerr << "Port named twice: " << ports[i] << "\n\n" << app.help();
            return 2;
        }
    }
    const bool productionLine =
        ports.size() > 1 || !portsFile.empty() || repeat || !reportFile.empty();
    if (check && (productionLine || erase || skipFirmware || noStub)) {
        std::cerr << "--check takes one --port and no --ports, --repeat, --report, --erase, "
                     "--skip-firmware or --no-stub\n\n"
                  << app.help();
        return 2;
    }
    const std::string port = ports.front();

    std::unique_ptr<FileLogSink> logSink;
    if (!logFile.empty() && !productionLine) {
        logSink = std::make_unique<FileLogSink>(logFile);
        if (!logSink->ok()) return fail("Cannot open log file \"" + logFile + "\"");
    }

    SteadyClock clock;
    // The check's report is its own lines; the run's status texts would only come between them.
    std::ostringstream quiet;
    CliHost host(check ? quiet : std::cout, !check && isatty(STDOUT_FILENO) != 0, clock);
    const auto exe = executablePath(argv[0]);
    Uploader uploader(makePort(), clock, logSink.get(), host, exe.parent_path() / "stubs");
    TDebug& debug = uploader.debug();
    Settings settings(debug);
    settings.load(settingsPathBeside(exe));
    for (const auto& warning : settings.warnings())
        std::cerr << "Warning: " << warning << "\n";
    auto usageError = [&app](const std::string& message) {
        std::cerr << message << "\n\n" << app.help();
        return 2;
    };
    RunOverrides overrides;
    overrides.noStub = noStub;
    if (!baudText.empty()) {
        overrides.fastBaud = parseBaudRate(baudText);
        if (!overrides.fastBaud)
            return usageError("--baud: not a baud rate from " + std::to_string(kMinFastBaud) +
                              " to " + std::to_string(kMaxFastBaud) + ": " + baudText);
    }
    if (!configAddrText.empty()) {
        overrides.configAddr = parseFlashAddress(configAddrText);
        if (!overrides.configAddr)
            return usageError("--config-addr: not a flash address: " + configAddrText);
    }

    FirmwareDiscoveryResult found;
    try {
        found = discoverFirmware(debug, 0, dir);
    } catch (const std::exception& e) {
        return fail(e);
    }
    RunSettings run;
    try {
        run = makeRunSettings(settings, overrides, found);
    } catch (const std::exception& e) {
        return fail(e);
    }
    run.pauses = !noPause;
    ConfigChoice chosen;
    try {
        chosen = chooseConfigImage(config, found, run);
    } catch (const std::exception& e) {
        return fail(e);
    }
    const int configIndex = chosen.updateIndex;
    std::string configPath = chosen.path;
    std::cout << "Firmware: " << found.firmwareFile << "  Version: " << found.versionText << "\n";

    if (check) {
        std::vector<CheckRegion> regions;
        try {
            regions.push_back({found.firmwareFile, 0,
                               static_cast<std::uint32_t>(std::filesystem::file_size(
                                   found.directory / found.firmwareFile))});
            if (configPath.empty() && !found.configFiles.empty())
                configPath = (found.directory / found.configFiles.front()).string();
            if (!configPath.empty())
                regions.push_back({std::filesystem::path(configPath).filename().string(),
                                   run.ConfigAddr,
                                   static_cast<std::uint32_t>(std::filesystem::file_size(configPath))});
        } catch (const std::exception& e) {
            return fail(e);
        }
        host.port = port;
        std::cout << "Port: " << port << "\n";
        bool passed = false;
        try {
            passed = checkBoard(uploader.link(), uploader.stub(), regions, run.FastBaud,
                                [](const std::string& l) { std::cout << l << "\n"; });
        } catch (const std::exception& e) {
            return fail(e);
        }
        std::cout << (passed ? "CHECK OK" : "CHECK FAILED") << std::endl;
        return passed ? 0 : 1;
    }

    if (productionLine) {
        LineOptions line{.ports = ports,
                         .repeat = repeat,
                         .rewriteSameBoard = sameBoard,
                         .logDir = logFile,
                         .reportFile = reportFile,
                         .stubDir = exe.parent_path() / "stubs"};
        const BoardJob job{.run = run,
                           .eraseFirst = erase,
                           .skipFirmware = skipFirmware,
                           .updateIndex = configIndex,
                           .updateText = configPath};
        catchInterrupt();
        try {
            return runProductionLine(line, job, std::cout, isatty(STDOUT_FILENO) != 0, g_stop);
        } catch (const std::exception& e) {
            return fail(e);
        }
    }

    host.port = port;
    host.eraseRequested = erase;
    host.skipFirmwareRequested = skipFirmware;
    host.updateIndex = configIndex;
    host.updateText = configPath;

    bool ok = false;
    try {
        ok = uploader.run(run);
    } catch (const std::exception& e) {
        host.finishLine();
        return fail(e);
    }
    host.finishLine();
    if (!ok) return fail(host.errorText);
    if (host.lastLine() != "OK") std::cout << "OK\n";
    std::cout.flush();
    return 0;
}
