// The stub's machine code against a chip's receive FIFO: the core built for the lx106 runs on
// QEMU with instruction counting, behind a 128-byte FIFO that the line fills at its rate whether
// or not the stub reads it (testboard/fifoboard.c). A 1 MiB sample image goes in
// 16 KiB compressed blocks, each sent 50 ms after the answer to the one before, as the uploader
// paces them; the stub must lose no byte at any CPU clock or rate. Skipped when QEMU or the cross
// compiler is missing. Asserts counts, never wall time.

#include "../stub/FakeHal.h"
#include "../stub/ZlibHelpers.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

using namespace stubtest;
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kDeflBegin = 0x10, kDeflData = 0x11, kMd5 = 0x13;
constexpr std::uint32_t kBlock = 0x4000;
constexpr std::uint32_t kMagic = 0x4F464946;
// QEMU's Xtensa cycle counter runs at 40 MHz of virtual time; with -icount shift=5 each
// instruction takes 32 ns of it, so the counter advances 1.28 per instruction. The board's ticks
// are 1/16 of a count.
constexpr int kIcountShift = 5;
constexpr double kCountsPerInstruction = 0.04 * (1 << kIcountShift);
constexpr double kTicksPerCount = 16;

constexpr std::uint32_t kChipFifo = 128;

// A program's time in the flash: a fixed part and a part per byte. Data-sheet figures of common
// 32 Mbit SPI NOR parts: the first byte 30 us (at most 50), each further byte 2.5 us (at most 12),
// which make a 256-byte page 0.7 ms (at most 3 ms).
struct ProgramTime {
    const char* name;
    double callSeconds;
    double byteSeconds;
};
constexpr ProgramTime kTypical{"typical", 30e-6 - 2.5e-6, 2.5e-6};
constexpr ProgramTime kMaximum{"maximum", 50e-6 - 12e-6, 12e-6};

struct FifoCase {
    std::uint32_t cpuMhz;
    std::uint32_t baud;
    std::uint32_t fifo; // 0: unbounded, the control
    ProgramTime program = kTypical;
};

void PrintTo(const FifoCase& c, std::ostream* os) {
    *os << c.cpuMhz << " MHz, " << c.baud << " baud, FIFO " << c.fifo << ", program time "
        << c.program.name;
}

struct FifoRun {
    int exitCode = -1;
    std::vector<Answer> answers;
    std::map<std::string, std::uint64_t> stats;
};

// Ticks of `seconds` at a CPU clock of `mhz`, one instruction per cycle.
std::uint32_t ticks(double seconds, std::uint32_t mhz) {
    return static_cast<std::uint32_t>(seconds * mhz * 1e6 * kCountsPerInstruction * kTicksPerCount + 0.5);
}

const Bytes& sampleImage() {
    static const Bytes image = brivan::sample::makeFactoryImage(brivan::sample::kDemoAppSize);
    return image;
}

// The host's pauses, the erase times, and a program call's own time: the controller sending the
// command with 32 bytes (at 20 MHz).
struct BoardTimes {
    double pause = 0.050, turn = 0.0005, sector = 0.045, block = 0.150, command = 16e-6;
};

Bytes setup(const FifoCase& c, const BoardTimes& t) {
    return words({kMagic, c.fifo, ticks(10.0 / c.baud, c.cpuMhz), ticks(t.pause, c.cpuMhz),
                  ticks(t.turn, c.cpuMhz), ticks(t.sector, c.cpuMhz), ticks(t.block, c.cpuMhz),
                  ticks(c.program.callSeconds, c.cpuMhz), ticks(c.program.byteSeconds, c.cpuMhz),
                  0x100000, ticks(1e-6, c.cpuMhz), ticks(t.command, c.cpuMhz)});
}

void addFrame(Bytes& in, const Bytes& packet) {
    const Bytes f = slipEncode(packet);
    in.insert(in.end(), f.begin(), f.end());
}

Bytes runInput(const FifoCase& c, const Bytes& image) {
    Bytes in = setup(c, {});
    auto add = [&](const Bytes& packet) { addFrame(in, packet); };
    const Bytes stream = deflate(image, 6);
    const auto blocks = static_cast<std::uint32_t>((stream.size() + kBlock - 1) / kBlock);
    const auto size = static_cast<std::uint32_t>(image.size());
    add(request(kDeflBegin, words({size, blocks, kBlock, 0})));
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const auto from = stream.begin() + static_cast<std::ptrdiff_t>(i) * kBlock;
        const auto to = i + 1 == blocks ? stream.end() : from + kBlock;
        add(dataRequest(kDeflData, i, Bytes(from, to)));
    }
    add(request(kMd5, words({0, size, 0, 0})));
    return in;
}

FifoRun runFifo(const FifoCase& c, const Bytes& input) {
    const fs::path dir =
        fs::temp_directory_path() /
        ("brivan-stub-fifo-" + std::to_string(::getpid()) + "-" + std::to_string(c.cpuMhz) + "-" +
         std::to_string(c.baud) + "-" + std::to_string(c.fifo) + "-" + c.program.name);
    fs::create_directories(dir);
    const fs::path in = dir / "in.bin", out = dir / "out.bin";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size()));
    const std::string command = std::string("timeout 600 ") + BRIVAN_QEMU_XTENSA +
                                " -cpu lx106 -M sim -display none -semihosting -serial none -monitor none"
                                " -icount shift=" + std::to_string(kIcountShift) + " -kernel " +
                                BRIVAN_STUB_FIFO_ELF + " < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    FifoRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out, std::ios::binary);
    const Bytes output{std::istreambuf_iterator<char>(o), {}};
    fs::remove_all(dir);

    // Answers (frames of 10 bytes or more), then one line of statistics.
    const std::string text(output.begin(), output.end());
    const std::size_t statsAt = std::min(text.rfind("\nreceived "), text.size());
    Bytes frame;
    bool inFrame = false, esc = false;
    for (std::size_t i = 0; i < statsAt; ++i) {
        const std::uint8_t b = output[i];
        if (b == 0xC0) {
            if (inFrame && frame.size() >= 10) r.answers.push_back(parseAnswer(frame));
            frame.clear();
            inFrame = true;
        } else if (esc) {
            frame.push_back(b == 0xDC ? 0xC0 : 0xDB);
            esc = false;
        } else if (b == 0xDB) {
            esc = true;
        } else {
            frame.push_back(b);
        }
    }
    std::istringstream line(text.substr(statsAt));
    std::string name, value;
    while (line >> name >> value)
        r.stats[name] = std::stoull(value, nullptr, 16);
    return r;
}

bool emulationAvailable() {
    return std::string(BRIVAN_QEMU_XTENSA).size() != 0 && std::string(BRIVAN_STUB_FIFO_ELF).size() != 0 &&
           fs::exists(BRIVAN_STUB_FIFO_ELF);
}

class StubFifoTest : public ::testing::TestWithParam<FifoCase> {};

TEST_P(StubFifoTest, KeepsReadingTheUartThroughInflateWriteAndMd5) {
    if (!emulationAvailable()) GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc missing";
    const FifoCase& c = GetParam();
    const Bytes& image = sampleImage();
    const Bytes input = runInput(c, image);
    const auto blocks = (deflate(image, 6).size() + kBlock - 1) / kBlock;
    const FifoRun r = runFifo(c, input);

    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.stats.count("lost"), 1u) << "no statistics from the board";
    const double gapMicros = r.stats.at("max_gap") / (c.cpuMhz * kCountsPerInstruction * kTicksPerCount);
    std::size_t firstRefused = 0;
    for (std::size_t k = 0; k < r.answers.size() && firstRefused == 0; ++k)
        if (r.answers[k].status != 0) firstRefused = k; // answer 0 is FLASH_DEFL_BEGIN: k is the block, from 1
    std::cout << "[ fifo ] " << c.cpuMhz << " MHz, " << c.baud << " baud, FIFO " << c.fifo
              << ", program time " << c.program.name << ": lost " << r.stats.at("lost")
              << ", max fill " << r.stats.at("max_fill") << ", first refused block "
              << (firstRefused ? std::to_string(firstRefused) : "none")
              << ", longest stretch without a UART read " << gapMicros << " us, "
              << static_cast<std::uint64_t>(r.stats.at("counts") / kCountsPerInstruction)
              << " instructions\n";

    EXPECT_EQ(r.stats.at("lost"), 0u) << "bytes met a full FIFO";
    EXPECT_EQ(r.stats.at("requests"), blocks + 2);
    ASSERT_EQ(r.answers.size(), blocks + 2) << "requests went unanswered";
    for (std::size_t k = 0; k < r.answers.size(); ++k)
        EXPECT_EQ(r.answers[k].status, 0) << "answer " << k << " refused with " << int(r.answers[k].error);
    EXPECT_EQ(r.answers.back().command, kMd5);
    EXPECT_EQ(r.answers.back().output, md5Of(image)) << "the flash holds something else";
    // The bound that holds at every rate we use: 128 bytes at 2 Mbaud. (The unbounded FIFO is
    // the control that the run itself is sound, whatever the stub's stretches.)
    if (c.fifo != 0) {
        EXPECT_LE(gapMicros, 640.0) << "a stretch of work leaves the FIFO unread too long";
    }
}

// 20 MHz: the 40 MHz crystal's clock at two cycles per instruction; 26 MHz: a 26 MHz crystal;
// 240 MHz: the fastest the core runs. Every clock at both fast rates, with the program time of a
// typical part and of the slowest the data sheets allow; the unbounded FIFO is the control.
std::vector<FifoCase> fifoCases() {
    std::vector<FifoCase> cases;
    for (const ProgramTime& program : {kTypical, kMaximum})
        for (const std::uint32_t baud : {921600u, 2000000u})
            for (const std::uint32_t mhz : {20u, 26u, 40u, 240u})
                cases.push_back({mhz, baud, kChipFifo, program});
    cases.push_back({40, 921600, 0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Clocks, StubFifoTest, ::testing::ValuesIn(fifoCases()),
                         [](const auto& info) {
                             return std::to_string(info.param.cpuMhz) + "MHz_" +
                                    std::to_string(info.param.baud) + "baud_" +
                                    (info.param.fifo ? "fifo" + std::to_string(info.param.fifo)
                                                     : std::string("unbounded")) +
                                    "_" + info.param.program.name;
                         });

// The FIFO's size itself, seen where the stub cannot read: a program call that blocks 30 ms (a
// controller far slower than the chip's), erases that take no time, and the next request (129
// bytes on the wire) sent 2 ms after the data block's answer, so that all of it arrives during
// that call. A FIFO of 128 bytes holds
// the first 128; the last, the frame's end, is lost, and the request goes unanswered.
TEST(StubFifo, ABlockedCallLosesExactlyWhatTheFifoCannotHold) {
    if (!emulationAvailable()) GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc missing";
    const FifoCase c{40, 921600, kChipFifo};
    Bytes in = setup(c, BoardTimes{0.002, 0.0005, 0, 0, 0.030});
    const Bytes image = noise(4096, 21);
    const Bytes stream = deflate(image, 6);
    addFrame(in, request(kDeflBegin, words({4096, 1, kBlock, 0})));
    addFrame(in, dataRequest(kDeflData, 0, stream));
    const Bytes unknown = request(0x7E, Bytes(119, 0x00)); // 127 bytes, 129 with its two ENDs
    addFrame(in, unknown);
    ASSERT_EQ(slipEncode(unknown).size(), 129u);
    const FifoRun r = runFifo(c, in);

    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.stats.count("lost"), 1u) << "no statistics from the board";
    const std::uint64_t sent = in.size() - 48; // the setup's 12 words are not sent
    EXPECT_EQ(r.stats.at("lost"), 1u);
    EXPECT_EQ(r.stats.at("received"), sent - 1);
    EXPECT_EQ(r.stats.at("max_fill"), kChipFifo);
    ASSERT_EQ(r.answers.size(), 2u) << "the request without its end was answered";
    EXPECT_EQ(r.answers[0].command, kDeflBegin);
    EXPECT_EQ(r.answers[1].command, kDeflData);
    EXPECT_EQ(r.answers[1].status, 0);
}

} // namespace
