// brivan-sim: a simulated ESP32 development board behind a pseudo-terminal or an RFC 2217 server.

#include "sim/SimServer.h"

#include <CLI/CLI.hpp>

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace {

using namespace brivan::sim;

// "4194304", "0x400000", "4M", "4MiB", "512K".
std::optional<std::uint32_t> parseSize(std::string text) {
    // Stays 1 when no suffix matches. Case counts: "4m" keeps its letter and fails the length
    // check below.
    std::uint64_t unit = 1;
    for (const auto& [suffix, factor] : {std::pair{"MiB", 1u << 20}, std::pair{"KiB", 1u << 10},
                                         std::pair{"M", 1u << 20}, std::pair{"K", 1u << 10}}) {
        const std::string s = suffix;
        // The strict comparison leaves a bare "M" whole, so stoull throws on it and the text is
        // refused.
        if (text.size() > s.size() && text.ends_with(s)) {
            text.resize(text.size() - s.size());
            unit = factor;
            break;
        }
    }
    try {
        std::size_t used = 0;
        // Base 0 reads a 0x prefix as hexadecimal and a leading 0 as octal. "4MiB" has become "4"
        // here and gives 4 * 1048576 = 4194304.
        const std::uint64_t v = std::stoull(text, &used, 0) * unit;
        // The length is that of the text without its suffix, so "4 M" fails on the blank left
        // behind. Zero is refused as well, which is why checkSizes deals with "0" before calling;
        // 0x40000000 itself still passes.
        if (used != text.size() || v == 0 || v > 0x40000000) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Breaks text into lines of at most `width` characters at blanks.
std::string wrap(const std::string& text, std::size_t width = 96) {
    std::string out;
    // Index in out where the current line starts, so out.size() - lineStart is that line's length.
    std::size_t lineStart = 0;
    std::istringstream in(text);
    std::vector<std::string> words;
    // Extraction splits at any white space, so line breaks inside text are lost. Paragraphs have
    // to be wrapped one by one and joined outside, as helpFooter does.
    for (std::string word; in >> word;) {
        // A figure stays on the line of its unit.
        if (!words.empty() && (word == "s" || word == "ms" || word == "us"))
            words.back() += " " + word;
        else
            words.push_back(word);
    }
    for (const std::string& word : words) {
        // The 1 is the blank before the word: after 90 characters a word of 5 still fits in 96,
        // one of 6 starts a new line. A word longer than width is not cut. The first condition
        // keeps an empty line from forming before the first word.
        if (out.size() > lineStart && out.size() - lineStart + 1 + word.size() > width) {
            out += '\n';
            lineStart = out.size();
        } else if (out.size() > lineStart) {
            out += ' ';
        }
        out += word;
    }
    return out;
}

std::string helpFooter() {
    // The footer is built before the command line is parsed, so --help shows the default times
    // even when --cpu-mhz is given.
    const brivan::sim::DeviceTimes typical;
    return "\nReset wiring as on a development board: DTR drives IO0, RTS drives EN, both active "
           "low.\n\n" +
           wrap("Without --realtime the board answers as fast as the link takes the bytes and "
                "device work takes no time (only a forced --fault slow-erase waits). With "
                "--realtime every byte each way takes 10 bits at the link's rate (a frame counts "
                "from its last byte), and device work overlaps with reception as on a chip (the "
                "stub acknowledges a block, then writes it while the next arrives), taking these "
                "typical times: " +
                typical.describe()) +
           "\n\n" +
           wrap("The ROM loader writes flash by itself too: SPI_ATTACH first (flash commands "
                "fail with 0x06 before it), SPI_SET_PARAMS for the geometry (until then writes "
                "beyond --rom-flash-size fail with 0x06), the whole announced region erased at "
                "FLASH_BEGIN / FLASH_DEFL_BEGIN before the answer, each data block inflated and "
                "written before its answer, blocks over --rom-max-block refused with 0x05. "
                "ERASE_FLASH and ERASE_REGION are stub-only.") +
           "\n\n" +
           wrap("Faults (--fault, repeatable): silent, no-download-mode, no-greeting, "
                "bad-greeting, refuse-baud, bad-status=CMD:N, wrong-direction=CMD:N, "
                "bad-escape=CMD:N, drop-response=CMD:N, disconnect=CMD:N (N-th answer to CMD, "
                "from 0; CMD a number such as 0x11 or a name such as FLASH_DEFL_DATA), "
                "slow-erase=MS (ERASE_FLASH, ERASE_REGION and the ROM's erase at a BEGIN), "
                "rom-mismatch (another ROM revision: READ_REG finds no routine entry where the "
                "documented ones start), garble-request=CMD:N (the N-th request of CMD arrives "
                "with one data byte changed, so its checksum fails).") +
           "\n\n" +
           wrap("Prints \"ready NAME\" when it listens; NAME is what the uploader opens. Runs "
                "until SIGTERM or SIGINT, then writes the flash file and the report.") +
           "\n";
}

// What brivan-sim is to run: the board and the server in front of it.
struct Invocation {
    // SimProgram::run moves this into the server, so an Invocation serves for one run.
    SimOptions options;
    ServerConfig config;
};

// The command line as typed, and the one place that reads it.
struct CommandLine {
    std::string rfc2217;
    // A vector because LINK may be left out. Whether --pty was typed at all is read from ptyGiven,
    // not from this.
    std::vector<std::string> pty;
    bool rfc2217Given = false;
    bool ptyGiven = false;
    std::string flashFile;
    // Sizes are kept as text, so a default goes through the same parsing as a typed value.
    std::string flashSize = "4MiB";
    std::string mac;
    std::string chipDetect;
    bool realtime = false;
    std::vector<std::string> faults;
    std::string reportFile;
    std::string romMaxBlock = "0x400";
    std::string romFlashSize = "2MiB";
    // This default and the next come from the simulator's own structures, but the help texts in
    // declare repeat them as 40 and 128 and have to be kept in step by hand.
    std::uint32_t cpuMhz = DeviceTimes{}.cpuMhz;
    std::uint32_t uartFifo = SimOptions{}.uartRxFifo;

    // The invocation, or the exit code when the program ends here: 0 after --help, 2 after a
    // bad option (its message printed).
    static std::variant<Invocation, int> parse(int argc, char** argv);

private:
    // Returns the --rfc2217 and --pty options, whose presence is read after parsing.
    std::pair<CLI::Option*, CLI::Option*> declare(CLI::App& app);
    // The error text (after "brivan-sim: ") of the first bad value, or the invocation.
    std::variant<Invocation, std::string> check() const;
    // Each helper fills its part of the target and returns the first error, or nullopt. On an
    // error the target may be half filled; check then returns the text and drops the Invocation.
    std::optional<std::string> checkSizes(SimOptions& options) const;
    std::optional<std::string> checkBoard(SimOptions& options) const;
    std::optional<std::string> checkServer(ServerConfig& config) const;
};

// Binds the options to members of this object by reference, so the CommandLine must stay alive and
// in place until app.parse has run.
std::pair<CLI::Option*, CLI::Option*> CommandLine::declare(CLI::App& app) {
    app.footer(helpFooter());
    auto* rfcOpt =
        app.add_option("--rfc2217", rfc2217, "Serve RFC 2217 at HOST:PORT (PORT 0: any)");
    auto* ptyOpt =
        app.add_option("--pty", pty, "Serve a pseudo-terminal, optionally linked at LINK")
            ->expected(0, 1);
    // CLI11 refuses the two together during parsing; the case of neither being given is left to
    // check.
    rfcOpt->excludes(ptyOpt);
    app.add_option("--flash", flashFile, "Flash image file, loaded when it exists, kept up to date")
        ->required();
    app.add_option("--flash-size", flashSize,
                   "Flash size in bytes (K/M suffixes), default 4MiB. A smaller power of two "
                   "ignores the upper address bits like a real part: with 2M, 0x3D0000 is "
                   "0x1D0000. The read-ID command answers EF 40 and the size's log2.");
    app.add_option("--mac", mac, "Factory MAC address AA:BB:CC:DD:EE:FF");
    app.add_option("--chip-detect", chipDetect, "Word read at 0x40001000 (default 0x00F01D83)");
    app.add_flag("--realtime", realtime, "Pace bytes at the baud rate and model device time");
    app.add_option("--fault", faults, "Inject a fault (see below)");
    app.add_option("--report", reportFile, "JSON report, rewritten at every reset and at exit");
    app.add_option("--rom-max-block", romMaxBlock,
                   "Largest flash data block the ROM takes, default 0x400 (0: any)");
    app.add_option("--rom-flash-size", romFlashSize,
                   "Flash size the ROM assumes before SPI_SET_PARAMS, default 2MiB (0: any)");
    // Bound to a number, so CLI11 converts and range-checks it itself, and a bad value ends as a
    // ParseError instead of a message from check.
    app.add_option("--cpu-mhz", cpuMhz,
                   "CPU clock our own stub's work is charged at with --realtime, default 40 (the "
                   "crystal's, as the ROM loader leaves it)")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--uart-fifo", uartFifo,
                   "Receive FIFO in front of our own stub with --realtime, default 128 (0: unbounded)");
    return {rfcOpt, ptyOpt};
}

std::variant<Invocation, int> CommandLine::parse(int argc, char** argv) {
    CLI::App app{"brivan-sim: a simulated ESP32 development board for BrivanUploader"};
    CommandLine line;
    const auto [rfcOpt, ptyOpt] = line.declare(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help arrives here as an exception too; app.exit prints the help or the error and
        // returns the matching exit code.
        return app.exit(e);
    }
    // The counts are filled by app.parse, and check needs both flags to choose the transport.
    line.rfc2217Given = rfcOpt->count() > 0;
    line.ptyGiven = ptyOpt->count() > 0;
    auto checked = line.check();
    if (const auto* error = std::get_if<std::string>(&checked)) {
        std::cerr << "brivan-sim: " << *error << "\n";
        return 2;
    }
    return std::get<Invocation>(std::move(checked));
}

std::variant<Invocation, std::string> CommandLine::check() const {
    if (!rfc2217Given && !ptyGiven) return "one of --rfc2217 HOST:PORT or --pty [LINK] is needed";
    Invocation run;
    run.options.flashFile = flashFile;
    run.options.reportFile = reportFile;
    run.options.realtime = realtime;
    run.options.times.cpuMhz = cpuMhz;
    run.options.uartRxFifo = uartFifo;
    // Replaces the whole structure, cpuMhz included, so it must follow the assignment above;
    // --cpu-mhz therefore counts only with --realtime.
    if (!realtime) run.options.times = DeviceTimes::instant();
    if (auto error = checkSizes(run.options)) return *error;
    if (auto error = checkBoard(run.options)) return *error;
    // Board and server each hold a realtime setting; both are filled from the one flag so that
    // they agree.
    run.config.realtime = realtime;
    if (auto error = checkServer(run.config)) return *error;
    return run;
}

std::optional<std::string> CommandLine::checkSizes(SimOptions& options) const {
    // 0x10000 is 65536: "64K" just passes, while "63K" gets the same message as unreadable text.
    if (const auto size = parseSize(flashSize); size && *size >= 0x10000)
        options.flashSize = *size;
    else
        return "bad --flash-size " + flashSize + " (64 KiB at least)";
    // The tuples hold pointers to the text and to the option it fills, so the assignment below
    // reaches options even though the tuple is a copy.
    for (auto [text, target, name] :
         {std::tuple{&romMaxBlock, &options.romMaxDataBlock, "--rom-max-block"},
          std::tuple{&romFlashSize, &options.romDefaultFlashSize, "--rom-flash-size"}}) {
        // 0 stands for "any" here, but parseSize refuses zero, so the exact text "0" is picked out
        // first.
        const auto size = *text == "0" ? std::optional<std::uint32_t>(0) : parseSize(*text);
        if (!size) return std::string("bad ") + name + " " + *text;
        *target = *size;
    }
    return std::nullopt;
}

std::optional<std::string> CommandLine::checkBoard(SimOptions& options) const {
    if (!mac.empty()) {
        const auto parsed = parseMac(mac);
        if (!parsed) return "bad --mac " + mac;
        options.mac = *parsed;
    }
    if (!chipDetect.empty()) {
        try {
            std::size_t used = 0;
            const unsigned long v = std::stoul(chipDetect, &used, 0);
            // Trailing text and values beyond 32 bits, possible where unsigned long has 64, are
            // thrown into the catch below so that they share one message with stoul's own
            // failures.
            if (used != chipDetect.size() || v > 0xFFFFFFFFul) throw std::invalid_argument("");
            options.chipDetect = static_cast<std::uint32_t>(v);
        } catch (const std::exception&) {
            return "bad --chip-detect " + chipDetect;
        }
    }
    for (const auto& f : faults) {
        const auto fault = parseFault(f);
        if (!fault) return "unknown fault " + f;
        options.faults.push_back(*fault);
    }
    return std::nullopt;
}

std::optional<std::string> CommandLine::checkServer(ServerConfig& config) const {
    if (!rfc2217Given) {
        // check has made sure that one of the two options was given, so no --rfc2217 means --pty.
        config.transport = ServerConfig::Transport::Pty;
        if (!pty.empty()) config.ptyLink = pty.front();
        return std::nullopt;
    }
    // The last colon separates the port, so a host may contain colons itself: "::1:4000" gives
    // host "::1" and port 4000.
    const auto colon = rfc2217.rfind(':');
    // Stays -1 both without a colon and when stoi throws, so one range test below covers these
    // cases too. Port 0 passes and asks for any free port.
    int port = -1;
    try {
        if (colon != std::string::npos) port = std::stoi(rfc2217.substr(colon + 1));
    } catch (const std::exception&) {
    }
    if (port < 0 || port > 65535) return "bad --rfc2217 " + rfc2217 + " (HOST:PORT expected)";
    config.transport = ServerConfig::Transport::Rfc2217;
    // colon is a real position here, since port could leave -1 only when one was found.
    config.host = rfc2217.substr(0, colon);
    config.port = static_cast<std::uint16_t>(port);
    return std::nullopt;
}

// The simulator's run: the server serves until SIGTERM or SIGINT, which arrive as a readable
// descriptor rather than through a handler, so that nothing is shared with one.
class SimProgram {
public:
    explicit SimProgram(Invocation run) : m_run(std::move(run)) {}
    // A copy would hold the same descriptor and close it a second time.
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;
    ~SimProgram() {
        if (m_stopFd >= 0) ::close(m_stopFd);
    }

    int run() {
        // Blocked before the server starts anything, so that every thread leaves them to the
        // descriptor.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // A signal that is not blocked takes its default action instead of waiting in the
        // descriptor, and SIGTERM would then end the process before the server could finish its
        // work.
        if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;
        m_stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
        if (m_stopFd < 0) return 1;
        // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        try {
            SimServer server(std::move(m_run.options), m_run.config);
            // The flush matters when a program waits for this line through a pipe, where it would
            // otherwise sit in the buffer.
            std::cout << "ready " << server.name() << std::endl;
            server.run(m_stopFd);
        } catch (const std::exception& e) {
            std::cerr << "brivan-sim: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }

private:
    Invocation m_run;
    // -1 until signalfd has succeeded, which is how the destructor knows whether there is
    // something to close.
    int m_stopFd = -1;
};

} // namespace

int main(int argc, char** argv) {
    auto invocation = CommandLine::parse(argc, argv);
    if (const int* exitCode = std::get_if<int>(&invocation)) return *exitCode;
    // The temporary lives until run has returned its code; its destructor then closes the stop
    // descriptor.
    return SimProgram(std::get<Invocation>(std::move(invocation))).run();
}
