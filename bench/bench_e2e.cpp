// End-to-end figures: brivan-flash writes sample images into brivan-sim over RFC 2217, and each
// run is set against its design floor (wire time of the compressed bytes, the run's own pauses,
// the verify's device time) and its wire floor (the compressed bytes alone). Then the host's own
// cost (CPU time per MiB, peak memory) and the time from START to the chip's first SYNC answer.
// Prints figures; asserts nothing.

#include "app/Uploader.h"
#include "bench/RunFloor.h"
#include "link/ChipDescriptor.h"
#include "platform/MemoryPort.h"
#include "ports/PortFactory.h"
#include "link/uEsp.h"
#include "sim/InProcessSim.h"
#include "sim/SimBoard.h"
#include "tests/support/FixedPort.h"
#include "tests/support/Process.h"
#include "tests/support/RunRecorder.h"
#include "tests/support/TempDir.h"
#include "tools/SampleFirmware.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace brivan;
using namespace std::chrono_literals;

namespace {

// writeSample stores the sample under this name and simulatedSeconds is handed the same file, so
// the wall time and the virtual time in a row describe one image.
constexpr const char* kFactoryName = "brivan_generic_esp32.factory.bin";
constexpr std::size_t kMiB = 1 << 20;

// The result of runFlash. A run can fail after logging some images, so the callers that compute a
// floor check both ok and images before dividing by figures taken from them.
struct FlashRun {
    bool ok = false;
    double wallSeconds = 0;
    double cpuSeconds = 0; // brivan-flash's user + system time
    long peakKiB = 0;      // brivan-flash's peak resident memory
    std::vector<bench::WrittenImage> images;
};

// The peak resident memory of a running process, in KiB (0 once it has gone). The child's own
// figure from wait4 would count our memory too: posix_spawn shares it until the exec.
long peakResidentKiB(pid_t pid) {
    // A process that has exited but has not been waited for has no VmHWM line in its status, which
    // also ends in the 0 below.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // "VmHWM:" is six characters long, so substr(6) starts at the number; stol skips the blanks
    // before it and stops at the unit. A line with "VmHWM:   20480 kB" gives 20480.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// One brivan-flash run to its end, timed from its start to its exit.
FlashRun runFlash(const std::vector<std::string>& args, const std::filesystem::path& logFile) {
    std::vector<std::string> argv{BRIVAN_FLASH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--log", logFile.string()});
    const int devNull = ::open("/dev/null", O_WRONLY);
    // The clock starts before the spawn, so creating and loading the process count as part of the
    // wall time.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = test::detail::spawn(argv, devNull, devNull);
    ::close(devNull);
    FlashRun r;
    int status = 0;
    // wait4 returns 0 while the child runs and fills in status and usage in the call that collects
    // it, so both are read after the loop.
    rusage usage{};
    // The peak only grows while the process lives; it is read until the process ends.
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        // Taking the maximum keeps the last real reading when the process exits between wait4 and
        // this call and the reading comes back as 0.
        r.peakKiB = std::max(r.peakKiB, peakResidentKiB(pid));
        // The polling interval is also the error of the method: the wall time can come out about 2
        // ms long, and a peak reached after the last reading is missed.
        std::this_thread::sleep_for(2ms);
    }
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal has no exit code, so WIFEXITED is tested first and such a run
    // counts as failed.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // User and system time are added as whole seconds and microseconds: 1.2 s user and 0.9 s
    // system give 1 + 1,100,000 / 1e6 = 2.1 s.
    r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The log is parsed after the child has been collected, when nothing more is being written to
    // it by that process.
    std::ifstream in(logFile);
    r.images = bench::writtenImages(in);
    return r;
}

// A board in its own process with a flash file in `dir`, until the object goes.
struct Board {
    // Returns once waitReady has delivered the address to connect to, so a caller can start
    // brivan-flash at once. Declare the TempDir before the Board: locals are destroyed in reverse,
    // and the simulator must end before the folder with its flash file goes.
    Board(const test::TempDir& dir, bool realtime, const std::string& flashSize = "4MiB") {
        // TCP port 0 lets the system choose a free port, so the boards of a fleet can run side by
        // side; the real one comes from waitReady.
        std::vector<std::string> argv{
            BRIVAN_SIM_EXE, "--rfc2217", "127.0.0.1:0", "--flash", (dir / "flash.bin").string(),
            "--flash-size", flashSize};
        if (realtime) argv.push_back("--realtime");
        process = std::make_unique<test::SimProcess>(argv);
        port = process->waitReady();
    }
    std::unique_ptr<test::SimProcess> process;
    std::string port;
};

// Returns the folder to pass as --dir. The generator is asked for 64 KiB less than imageSize, for
// example 1,048,576 - 65,536 = 983,040 for 1 MiB. imageSize must not be below 64 KiB, because the
// unsigned subtraction would wrap to a huge size.
std::filesystem::path writeSample(const test::TempDir& dir, std::size_t imageSize) {
    std::filesystem::create_directories(dir / "fw");
    dir.write("fw/" + std::string(kFactoryName),
              sample::makeFactoryImage(imageSize - 0x10000, "v24.3.1", 1));
    return dir / "fw";
}

// The same run in virtual time against the in-process board with the same device timings: the
// wire, the device and the run's pauses exactly as modelled, and no host cost at all.
// instantFlash: erasing, inflating and programming take no device time.
std::optional<double> simulatedSeconds(const std::filesystem::path& factory, std::uint32_t baud,
                                       bool pauses = true, bool instantFlash = false) {
    // The port pair and the uploader share this one clock, so waits on either side advance the
    // same virtual time. The order of the declarations matters: the uploader is destroyed first,
    // then the host and the board it refers to, and the pair and clock last.
    VirtualClock clock;
    MemoryPortPair pair(clock);
    sim::SimOptions options;
    if (instantFlash) {
        options.times.sectorErase = options.times.blockErase = Nanos{0};
        options.times.programPerKiB = options.times.inflatePerKiB = Nanos{0};
    }
    sim::InProcessSim board(pair.device(), options);
    test::RunRecorder host;
    host.port = "sim";
    Uploader uploader(std::make_unique<BorrowedPort>(pair.host()), clock, nullptr, host);
    RunSettings settings;
    settings.FirmwareFile = factory.string();
    settings.FastBaud = baud;
    settings.pauses = pauses;
    // Read after the setup, so the difference covers the run alone.
    const Nanos start = clock.now();
    // A failed run has no meaningful duration. The callers turn the empty result into 0 in their
    // tables.
    if (!uploader.run(settings)) return std::nullopt;
    return bench::seconds(clock.now() - start);
}

// For each case, writes a fresh sample to a fresh real-time board and divides the measured wall
// time by three models of the same run. The models take their byte counts from the run's own log,
// not from the case's nominal size.
void endToEnd() {
    std::printf("End to end: brivan-flash -> brivan-sim --realtime over RFC 2217\n");
    std::printf("  %-12s %8s %10s %7s %8s %7s %7s %7s %6s %7s %6s\n", "image", "baud", "compressed",
                "wall s", "design s", "wall/", "wire s", "wall/", "flash", "simul.", "wall/");
    std::printf("  %-12s %8s %10s %7s %8s %7s %7s %7s %6s %7s %6s\n", "", "", "bytes", "", "",
                "design", "", "wire", "s", "s", "simul.");
    struct Case {
        const char* name;
        std::size_t imageSize;
        std::uint32_t baud;
    };
    // The wire time scales with the compressed size and inversely with the baud rate: 1,000,000
    // compressed bytes are 10,000,000 bits, which take 10.85 s at 921,600 baud and 5 s at
    // 2,000,000. The pauses do not shrink with the rate, so they weigh more in the fast cases.
    const Case cases[] = {{"sample 1 MiB", kMiB, 921600},
                          {"4 MiB", 4 * kMiB, 921600},
                          {"sample 1 MiB", kMiB, 460800},
                          {"sample 1 MiB", kMiB, 2000000},
                          {"4 MiB", 4 * kMiB, 2000000}};
    // No timings are passed on the simulator's command line, so the floor is computed from the
    // default DeviceTimes. Changing the timings on one side alone would make the ratios
    // meaningless.
    const sim::DeviceTimes typical;
    for (const Case& c : cases) {
        test::TempDir dir;
        const auto fw = writeSample(dir, c.imageSize);
        Board board(dir, true);
        const FlashRun r =
            runFlash({"--port", board.port, "--dir", fw.string(), "--baud", std::to_string(c.baud)},
                     dir / "debug.log");
        // With no image in the log the wire floor would be 0 and wall / wire would divide by it,
        // so such a run is reported as failed too.
        if (!r.ok || r.images.empty()) {
            std::printf("  %-14s %9u  run failed (see %s)\n", c.name, c.baud,
                        (dir / "debug.log").c_str());
            continue;
        }
        // The design floor adds waits and device time to the wire time, so wall / design is always
        // smaller than wall / wire for the same run.
        const bench::RunFloor floor = bench::runFloor(r.images, c.baud, typical);
        std::uint64_t compressed = 0;
        for (const auto& i : r.images)
            compressed += i.compressed;
        // Runs inside this process after brivan-flash has exited, so it does not compete with the
        // measured run for the CPU.
        const auto simulated = simulatedSeconds(fw / kFactoryName, c.baud);
        const double design = bench::seconds(floor.design());
        const double wire = bench::seconds(floor.wire);
        // The cast matches %llu, because std::uint64_t is unsigned long on some platforms. A
        // failed simulated run prints 0 for both its time and its ratio instead of dividing by 0.
        std::printf("  %-12s %8u %10llu %7.2f %8.2f %7.3f %7.2f %7.3f %6.2f %7.2f %6.3f\n", c.name,
                    c.baud, static_cast<unsigned long long>(compressed), r.wallSeconds, design,
                    r.wallSeconds / design, wire, r.wallSeconds / wire,
                    bench::seconds(floor.flashWork), simulated.value_or(0),
                    simulated ? r.wallSeconds / *simulated : 0.0);
    }
    // The legend prints the constants the floor was computed with, turned from seconds into
    // milliseconds, so it follows when one of them changes. The reset cycle's 0.65 s prints as 650
    // ms.
    std::printf(
        "  design floor = wire time of the compressed bytes + reset cycle %.0f ms + "
        "%.0f ms + %.0f ms per block + %.0f ms per image + final reset %.0f ms + MD5 "
        "%.0f ms per MiB\n",
        bench::seconds(bench::kResetCycleWait) * 1e3,
        bench::seconds(bench::kAfterConnectWait) * 1e3, bench::seconds(bench::kPerBlockWait) * 1e3,
        bench::seconds(bench::kPerImageWait) * 1e3, bench::seconds(bench::kHardResetWait) * 1e3,
        bench::seconds(typical.stubMd5PerMiB) * 1e3);
    std::printf("  wire floor = the compressed bytes alone; flash = the device's erase, inflate "
                "and programming, which overlaps with the wire one block deep; simul. = the same "
                "run in virtual time on the in-process board (wire, device and pauses as "
                "modelled, no host cost)\n\n");
}

// CPU time of this whole process, all threads together. It stands still while the process sleeps,
// so a difference of two readings gives work done, not time passed.
double cpuNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Measures compression and framing inside this process with cpuNow, then the complete program as a
// child process, whose CPU time and memory come from runFlash.
void hostCost() {
    std::printf("Host cost\n");
    const auto image = sample::makeFactoryImage(4 * kMiB - 0x10000, "v24.3.1", 1);
    // Taken from the size of the image actually made, so the figures per MiB hold whatever
    // makeFactoryImage adds to or leaves out of the requested size.
    const double mib = static_cast<double>(image.size()) / kMiB;

    std::vector<std::uint8_t> compressed;
    double t = cpuNow();
    CompressStream(image, compressed);
    const double compressSeconds = cpuNow() - t;

    // Framing runs against a test port and a virtual clock, with no board process. The slip object
    // refers to comIo, which therefore has to be declared first.
    VirtualClock clock;
    auto port = std::make_unique<test::FixedPort>(70000);
    TComIo comIo(std::move(port), clock);
    TSlip slip(comIo);
    t = cpuNow();
    std::uint32_t seq = 0;
    // Cuts the compressed stream into blocks, as a run would send them. A stream of two and a half
    // blocks gives seq 0, 1 and 2, the last with n at half a block. n is narrowed to 16 bits, so
    // kBlockSize must not exceed 65,535.
    for (std::size_t at = 0; at < compressed.size(); at += UpdateRun::kBlockSize, ++seq) {
        const auto n = static_cast<std::uint16_t>(
            std::min<std::size_t>(UpdateRun::kBlockSize, compressed.size() - at));
        const TFields fields{n, seq, 0, 0};
        slip.sendPacket(0x11, fields.bytes(), std::span(compressed).subspan(at, n));
    }
    const double frameSeconds = cpuNow() - t;
    std::printf("  compression: %.1f ms CPU per MiB of image (4 MiB sample, %.1f %% of its size)\n",
                compressSeconds / mib * 1e3,
                100.0 * static_cast<double>(compressed.size()) / static_cast<double>(image.size()));
    // Framing handles the compressed bytes, but its cost is spread over the uncompressed size like
    // that of compression, so the two lines can be added.
    std::printf("  framing:     %.2f ms CPU per MiB of image\n", frameSeconds / mib * 1e3);

    {
        test::TempDir dir;
        const auto fw = writeSample(dir, 4 * kMiB);
        // CPU time is wanted here, not wall time, so the board does not have to keep real-time
        // pace.
        Board board(dir, false);
        const FlashRun r =
            runFlash({"--port", board.port, "--dir", fw.string()}, dir / "debug.log");
        std::printf("  brivan-flash, whole run of the 4 MiB sample: %.1f ms CPU per MiB%s\n",
                    r.cpuSeconds / 4 * 1e3, r.ok ? "" : " (run failed)");
    }
    {
        test::TempDir dir;
        const auto fw = writeSample(dir, 16 * kMiB);
        // The flash must be as large as the image; the default of 4 MiB would not hold this one.
        Board board(dir, false, "16MiB");
        const FlashRun r =
            runFlash({"--port", board.port, "--dir", fw.string()}, dir / "debug.log");
        // --help gives the program's peak without an image, the base to subtract from the figure
        // before it.
        const FlashRun idle = runFlash({"--help"}, dir / "help.log");
        // peakKiB / 1024 is in MiB, and a further / 16 relates it to the image: 40,960 KiB is 40
        // MiB, or 2.5 times the image, which meets the goal.
        std::printf("  brivan-flash peak memory with a 16 MiB image: %.1f MiB = %.2f x the image "
                    "(goal < 3); %.1f MiB of it before any image is read%s\n\n",
                    static_cast<double>(r.peakKiB) / 1024,
                    static_cast<double>(r.peakKiB) / 1024 / 16,
                    static_cast<double>(idle.peakKiB) / 1024, r.ok ? "" : " (run failed)");
    }
}

// The uploader's port, noting when the first complete frame arrives after the first SYNC went out.
class FirstAnswerPort final : public BorrowedPort {
public:
    // The base class takes its reference before the pointer is moved into m_owned. Moving a
    // unique_ptr does not move the object it points to, so the reference stays valid for as long
    // as m_owned lives.
    explicit FirstAnswerPort(std::unique_ptr<SerialPort> port)
        : BorrowedPort(*port), m_owned(std::move(port)) {}
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        // Recognises a request by its first three bytes: frame delimiter, direction 0 and the SYNC
        // command. This relies on a frame starting at the beginning of a write. The flag is set
        // before the bytes are passed on, so the answer cannot be read ahead of it.
        if (!m_syncSent && data.size() > 2 && data[0] == 0xC0 && data[1] == 0x00 &&
            data[2] == static_cast<std::uint8_t>(EspCommand::SYNC))
            m_syncSent = true;
        BorrowedPort::write(data, timeout);
    }
    int readByte(std::chrono::milliseconds timeout) override {
        const int b = BorrowedPort::readByte(timeout);
        // A bare 0xC0 is always a delimiter, since SLIP escapes that value inside a frame. The
        // first one after the SYNC opens a frame and the second closes it, so C0 01 ... C0 sets
        // m_inFrame to true, then to false, and the time is taken there. Once m_answered is set,
        // later frames change nothing.
        if (m_syncSent && !m_answered && b == 0xC0) {
            m_inFrame = !m_inFrame;
            if (!m_inFrame) m_answered = std::chrono::steady_clock::now();
        }
        return b;
    }
    std::optional<std::chrono::steady_clock::time_point> answered() const { return m_answered; }

private:
    std::unique_ptr<SerialPort> m_owned;
    bool m_syncSent = false;
    bool m_inFrame = false;
    std::optional<std::chrono::steady_clock::time_point> m_answered;
};

// Drives ConnectESP directly through the uploader's link instead of calling run, so no image or
// stub upload is part of the time. Three runs, each with its own board, show how much the figure
// varies.
void connection() {
    std::printf("Connection: START to the chip's first SYNC answer, board answering at once\n");
    // 50 + 100 + 500 = 650 ms. A first answer after 676 ms gives a ratio of 1.040, and the excess
    // of 26 ms is the overhead of host and network.
    const double prescribed = bench::seconds(bench::kResetCycleWait);
    for (int i = 0; i < 3; ++i) {
        test::TempDir dir;
        Board board(dir, false);
        SteadyClock clock;
        auto port = std::make_unique<FirstAnswerPort>(makePort());
        // Taken while port still owns the object; afterwards the pointer is moved into the
        // uploader. The reference may be used only while the uploader exists.
        FirstAnswerPort& timed = *port;
        test::RunRecorder host;
        host.port = board.port;
        Uploader uploader(std::move(port), clock, nullptr, host);
        const ChipDescriptor& chip = chipDescriptor(ChipType::Esp32);
        TeMain esp(uploader.link(), chip);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = esp.ConnectESP(kConnectBaud, chip.FPGA_SLOW_BOOT);
        // The port is closed before the result is looked at, so a failed connection is closed as
        // well.
        uploader.comIo().DisConnect();
        if (!ok || !timed.answered()) {
            std::printf("  run %d: no answer\n", i + 1);
            continue;
        }
        // The end point was recorded inside ConnectESP when the first answer was complete, so
        // whatever ConnectESP does after that is not counted.
        const double s = std::chrono::duration<double>(*timed.answered() - start).count();
        std::printf("  run %d: %.1f ms, prescribed reset waits %.0f ms, ratio %.3f\n", i + 1,
                    s * 1e3, prescribed * 1e3, s / prescribed);
    }
    std::printf("\n");
}

// The same sample written through the stub and through the ROM loader alone (--no-stub), with
// and without erasing the whole flash first.
void romVersusStub() {
    std::printf(
        "Stub path against ROM path: sample 1 MiB at 921,600 baud, brivan-sim --realtime\n");
    std::printf("  %-10s %10s %10s %8s\n", "", "stub s", "ROM s", "ROM/stub");
    for (const bool erase : {false, true}) {
        // Index 0 holds the stub's time and index 1 the ROM loader's. A failed run leaves 0, which
        // shows in its column and makes the ratio 0. With 12 s and 18 s the ratio is 1.50.
        double wall[2] = {0, 0};
        for (const bool rom : {false, true}) {
            test::TempDir dir;
            const auto fw = writeSample(dir, kMiB);
            Board board(dir, true);
            std::vector<std::string> args{"--port", board.port, "--dir", fw.string()};
            if (rom) args.push_back("--no-stub");
            if (erase) args.push_back("--erase");
            const FlashRun r = runFlash(args, dir / "debug.log");
            wall[rom ? 1 : 0] = r.ok ? r.wallSeconds : 0;
        }
        std::printf("  %-10s %10.2f %10.2f %8.2f\n", erase ? "--erase" : "write", wall[0], wall[1],
                    wall[0] > 0 ? wall[1] / wall[0] : 0.0);
    }
    std::printf("\n");
}

// Printed beside real-time results because other work on the machine lengthens the wall times.
// Where /proc/loadavg cannot be read, both values stay 0.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0;
    in >> one >> five;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f (1 min), %.2f (5 min)", one, five);
    return buf;
}

// The whole run without the pauses after blocks and images, set against the floor of such a run
// (the wire, the reset cycle, the settle after connecting, the final reset and the MD5 on the
// device) and against the wire alone; the default run beside it.
void noPause() {
    std::printf("--no-pause: sample 1 MiB at 921,600 baud, brivan-sim --realtime over RFC 2217 "
                "(load %s)\n",
                loadAverage().c_str());
    std::printf("  %-12s %7s %8s %7s %7s %7s %7s %7s\n", "run", "wall s", "floor s", "wall/",
                "wire s", "wall/", "simul.", "simul./");
    std::printf("  %-12s %7s %8s %7s %7s %7s %7s %7s\n", "", "", "", "floor", "", "wire", "s",
                "floor");
    const sim::DeviceTimes typical;
    for (const bool pauses : {true, false}) {
        test::TempDir dir;
        const auto fw = writeSample(dir, kMiB);
        Board board(dir, true);
        std::vector<std::string> args{"--port", board.port, "--dir", fw.string()};
        if (!pauses) args.push_back("--no-pause");
        const FlashRun r = runFlash(args, dir / "debug.log");
        if (!r.ok || r.images.empty()) {
            std::printf("  %-12s run failed\n", pauses ? "default" : "--no-pause");
            continue;
        }
        // The command line above has no --baud, so the 921600 used here and in the simulated run
        // must equal brivan-flash's default rate. For one image of 40 blocks the waits are 1.15 s
        // without pauses and 1.15 + 40 * 0.05 + 0.2 = 3.35 s with them.
        const bench::RunFloor floor = bench::runFloor(r.images, 921600, typical, pauses);
        const double design = bench::seconds(floor.design());
        const double wire = bench::seconds(floor.wire);
        const double simulated =
            simulatedSeconds(fw / kFactoryName, 921600, pauses).value_or(0);
        std::printf("  %-12s %7.2f %8.2f %7.3f %7.2f %7.3f %7.2f %7.3f\n",
                    pauses ? "default" : "--no-pause", r.wallSeconds, design,
                    r.wallSeconds / design, wire, r.wallSeconds / wire, simulated,
                    simulated / design);
        if (!pauses) {
            // What the flash itself costs where the wire cannot hide it.
            const double instant =
                simulatedSeconds(fw / kFactoryName, 921600, false, true).value_or(0);
            // Divided by the same floor as the row before, so the two rows can be compared
            // directly: 8.40 s there and 8.10 s here would mean 0.30 s of flash work that the wire
            // did not cover.
            std::printf("  %-12s %7s %8s %7s %7s %7s %7.2f %7.3f  (flash work taking no time)\n",
                        "", "", "", "", "", "", instant, instant / design);
        }
    }
    std::printf("  floor = wire time of the compressed bytes + the run's own waits (reset cycle "
                "650 ms, 100 ms after connecting, final reset 400 ms; by default also 50 ms per "
                "block and 200 ms per image) + the device's MD5 of each image; simul. = the same run in virtual "
                "time on the in-process board (wire, device and waits as modelled, no host)\n\n");
}

// The stub's goals at the chip's own clock (the simulator's default CPU clock, 40 MHz, as the
// ROM loader leaves it), each a ratio measured in this one run.
void goals() {
    std::printf("Goals: sample 1 MiB, brivan-sim --realtime at 40 MHz over RFC 2217 (load %s)\n",
                loadAverage().c_str());
    const sim::DeviceTimes typical;
    struct Measured {
        double wall = 0, floor = 0, simulated = 0; // simulated: the same run in virtual time
    };
    // One real run with a fresh board, its floor and its virtual twin, all given the same rate and
    // pause setting. Returns nothing when the real run fails; a failed simulation merely leaves
    // simulated at 0.
    const auto measure = [&](std::uint32_t baud, bool pauses) -> std::optional<Measured> {
        test::TempDir dir;
        const auto fw = writeSample(dir, kMiB);
        Board board(dir, true);
        std::vector<std::string> args{"--port",    board.port, "--dir",
                                      fw.string(), "--baud",   std::to_string(baud)};
        if (!pauses) args.push_back("--no-pause");
        const FlashRun r = runFlash(args, dir / "debug.log");
        if (!r.ok || r.images.empty()) return std::nullopt;
        return Measured{r.wallSeconds,
                        bench::seconds(bench::runFloor(r.images, baud, typical, pauses).design()),
                        simulatedSeconds(fw / kFactoryName, baud, pauses).value_or(0)};
    };
    const auto byDefault = measure(921600, true);
    const auto noPause = measure(921600, false);
    const auto fast = measure(2000000, false);
    // Prints one goal. A ratio equal to the goal counts as met, and an empty ratio prints as a
    // failed run rather than as a missed goal.
    const auto row = [](const char* what, double goal, std::optional<double> ratio,
                        double simulated) {
        if (!ratio) {
            std::printf("  %-54s goal <= %.2f   run failed\n", what, goal);
            return;
        }
        std::printf("  %-54s goal <= %.2f   measured %.3f   %-7s (virtual time %.3f)\n", what, goal,
                    *ratio, *ratio <= goal ? "met" : "NOT MET", simulated);
    };
    const auto ratio = [](const std::optional<Measured>& m) -> std::optional<double> {
        if (!m) return std::nullopt;
        return m->wall / m->floor;
    };
    row("default run, 921,600 baud / its design floor", 1.08, ratio(byDefault),
        byDefault ? byDefault->simulated / byDefault->floor : 0);
    row("--no-pause, 921,600 baud / its floor", 1.10, ratio(noPause),
        noPause ? noPause->simulated / noPause->floor : 0);
    // Compares two measured runs with each other instead of with a floor, so both must have
    // succeeded. 7.2 s against 9.6 s is 0.75 and meets the goal of 0.80.
    row("--no-pause, 2,000,000 baud / --no-pause, 921,600 baud", 0.80,
        noPause && fast ? std::optional<double>(fast->wall / noPause->wall) : std::nullopt,
        noPause && fast ? fast->simulated / noPause->simulated : 0);
    if (noPause && fast)
        std::printf("  (wall times: %.2f s default, %.2f s --no-pause, %.2f s at 2,000,000)\n",
                    byDefault ? byDefault->wall : 0.0, noPause->wall, fast->wall);
}

// User and system time of every child process waited for so far.
double childrenCpuSeconds() {
    // RUSAGE_CHILDREN leaves out children that are still running, so a simulator's time appears
    // here only after its Board has been destroyed.
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// N boards, each its own brivan-sim --realtime process and port, written by one brivan-flash:
// its wall time against one board written alone, and its CPU time per board.
void fleet(int boards) {
    std::printf("Fleet of %d: sample 1 MiB at 921,600 baud, one brivan-flash, each board its own "
                "brivan-sim --realtime (load %s)\n",
                boards, loadAverage().c_str());
    test::TempDir dir;
    const auto fw = writeSample(dir, kMiB);
    // The reference for the fleet. Its board lives in the inner block and is gone before
    // childrenBefore is read, which keeps its CPU time out of the fleet's figure.
    double single = 0;
    {
        test::TempDir one;
        Board board(one, true);
        const FlashRun r =
            runFlash({"--port", board.port, "--dir", fw.string()}, one / "debug.log");
        single = r.ok ? r.wallSeconds : 0;
    }
    // dirs comes before sims so that, also when an exception leaves the function, the simulators
    // end before their folders are removed.
    std::vector<std::unique_ptr<test::TempDir>> dirs;
    std::vector<std::unique_ptr<Board>> sims;
    std::vector<std::string> args{"--dir", fw.string(), "--report",
                                  (dir / "report.jsonl").string()};
    for (int i = 0; i < boards; ++i) {
        dirs.push_back(std::make_unique<test::TempDir>());
        sims.push_back(std::make_unique<Board>(*dirs.back(), true));
        args.insert(args.end(), {"--port", sims.back()->port});
    }
    const double childrenBefore = childrenCpuSeconds();
    const FlashRun r = runFlash(args, dir / "logs");
    sims.clear(); // the simulators end here; their CPU time joins the children's
    // The difference covers brivan-flash and all the simulators, so brivan-flash's own part is
    // taken off: 30 s in total with 6 s for brivan-flash leaves 24 s.
    const double simCpu = childrenCpuSeconds() - childrenBefore - r.cpuSeconds;
    double slowest = 0;
    int ok = 0;
    std::ifstream in(dir / "report.jsonl");
    // The report has one JSON object per line. The largest duration_s is the slowest board, and
    // the comparison adds 1 to ok for each board whose result is "ok".
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        slowest = std::max(slowest, j.at("duration_s").get<double>());
        ok += j.at("result") == "ok";
    }
    std::printf("  one board alone %.2f s; %d boards at once: wall %.2f s = %.3f x one board "
                "(goal <= 1.15), slowest board of the fleet %.2f s; %d of %d OK\n",
                single, boards, r.wallSeconds, single > 0 ? r.wallSeconds / single : 0.0, slowest,
                ok, boards);
    // CPU time divided by the number of boards and by the wall time: 2 s for 8 boards over 10 s is
    // 2.5 % per board. The simulators' share is not divided by the boards, so it can exceed 100 %
    // when they use several cores.
    std::printf("  brivan-flash CPU %.2f s = %.2f %% of the wall time per board (goal < 5 %%); "
                "the %d simulators %.2f s CPU = %.0f %% of one core over the wall time\n\n",
                r.cpuSeconds, 100.0 * r.cpuSeconds / boards / r.wallSeconds, boards, simCpu,
                100.0 * simCpu / r.wallSeconds);
}

} // namespace

int main(int argc, char** argv) {
    // The network port's socket needs an application object; no event loop runs.
    QCoreApplication app(argc, argv);
    // Line buffering shows each finished row at once even when the output goes to a pipe or a
    // file, which matters with runs that take many seconds.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The first argument selects one section by name, and without it all of them run. A name that
    // matches none prints nothing and still returns 0.
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "connect") connection();
    if (only.empty() || only == "host") hostCost();
    if (only.empty() || only == "e2e") endToEnd();
    if (only.empty() || only == "rom") romVersusStub();
    if (only.empty() || only == "nopause") noPause();
    if (only.empty() || only == "goals") goals();
    if (only.empty() || only == "fleet") {
        // Further arguments are fleet sizes, run in turn: "fleet 4 32" measures 4 boards, then 32.
        // They must be positive numbers, because fleet divides by the count.
        if (argc > 2) {
            for (int i = 2; i < argc; ++i)
                fleet(std::atoi(argv[i]));
        } else {
            fleet(8);
            fleet(16);
        }
    }
    return 0;
}
