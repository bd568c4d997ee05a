// The simulator charges our stub's work on its device clock at instruction counts measured for
// the stub's machine code (sim::DeviceTimes). Here they are measured again: the inflater and MD5
// built for the lx106 run under QEMU with instruction counting
// (testboard/xtensa_calibrate_main.c), and the host build of the same inflater counts the input
// bits and decoding steps the simulator charges by. A change to the stub that makes its work
// dearer than the simulator believes fails here. Skipped when QEMU or the cross compiler is
// missing.

#include "../stub/FakeHal.h"
#include "../stub/ZlibHelpers.h"
#include "flash/stubs/src/stub_inflate.h"
#include "sim/SimBoard.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

using namespace stubtest;
namespace fs = std::filesystem;

namespace {

// QEMU's Xtensa cycle counter with -icount shift=5: 1.28 counts per instruction.
constexpr double kCountsPerInstruction = 1.28;

struct Measured {
    std::map<std::string, std::uint64_t> counts; // inflated, inflate, md5, streamed
};

Measured measure(const Bytes& stream) {
    const fs::path dir = fs::temp_directory_path() / ("brivan-stub-cal-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "in.bin", out = dir / "out.txt";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                              static_cast<std::streamsize>(stream.size()));
    const std::string command = std::string("timeout 300 ") + BRIVAN_QEMU_XTENSA +
                                " -cpu lx106 -M sim -display none -semihosting -serial none -monitor none"
                                " -icount shift=5 -kernel " + BRIVAN_STUB_CALIBRATE_ELF + " < '" +
                                in.string() + "' > '" + out.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream o(out);
    Measured m;
    std::string name, value;
    while (o >> name >> value)
        m.counts[name] = std::stoull(value, nullptr, 16);
    fs::remove_all(dir);
    return m;
}

struct HostCounts {
    std::uint64_t bits = 0, steps = 0, output = 0;
};

// The same stream through the host build in 16 KiB blocks, as the uploader sends it.
HostCounts hostCounts(const Bytes& stream) {
    auto inf = std::make_unique<stub_inflate>();
    stub_inflate_init(inf.get());
    HostCounts c;
    const std::uint64_t bits0 = stub_inflate_bits_read, steps0 = stub_inflate_steps;
    const auto sink = [](void* ctx, const std::uint8_t*, std::uint32_t n) {
        static_cast<HostCounts*>(ctx)->output += n;
        return 0;
    };
    for (std::size_t at = 0; at < stream.size(); at += 0x4000)
        stub_inflate_run(inf.get(), stream.data() + at,
                         static_cast<std::uint32_t>(std::min<std::size_t>(0x4000, stream.size() - at)),
                         sink, &c);
    c.bits = stub_inflate_bits_read - bits0;
    c.steps = stub_inflate_steps - steps0;
    return c;
}

bool emulationAvailable() {
    return std::string(BRIVAN_QEMU_XTENSA).size() != 0 &&
           std::string(BRIVAN_STUB_CALIBRATE_ELF).size() != 0 && fs::exists(BRIVAN_STUB_CALIBRATE_ELF);
}

struct StreamCase {
    const char* name;
    Bytes (*make)();
};

class StubCalibration : public ::testing::TestWithParam<StreamCase> {};

// Within 10 % of the measurement, and never more than that below it: a simulator that thinks
// the stub faster than it is hides the faults it is there to find.
TEST_P(StubCalibration, SimulatorChargesWhatTheStubMeasures) {
    if (!emulationAvailable()) GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc missing";
    const Bytes data = GetParam().make();
    const Bytes stream = deflate(data, 6);
    const Measured m = measure(stream);
    ASSERT_EQ(m.counts.count("inflate"), 1u) << "no counts from the calibration program";
    ASSERT_EQ(m.counts.at("inflated"), data.size());
    const HostCounts h = hostCounts(stream);
    ASSERT_EQ(h.output, data.size());

    const brivan::sim::DeviceTimes t;
    const double inflate = m.counts.at("inflate") / kCountsPerInstruction;
    const double charged = static_cast<double>(h.bits * t.inflateInstructionsPerBit +
                                               h.steps * t.inflateInstructionsPerStep +
                                               h.output * t.inflateInstructionsPerOutputByte);
    const double md5PerMiB = m.counts.at("md5") / kCountsPerInstruction * (1 << 20) / data.size();
    std::cout << "[ calibration ] " << GetParam().name << ": " << stream.size() << " -> "
              << data.size() << " bytes, inflate " << static_cast<std::uint64_t>(inflate)
              << " instructions (" << static_cast<std::uint64_t>(inflate * 1024 / data.size())
              << " per KiB of output), charged " << static_cast<std::uint64_t>(charged) << "; MD5 "
              << static_cast<std::uint64_t>(md5PerMiB) << " per MiB\n";
    EXPECT_GE(charged, inflate * 0.97);
    EXPECT_LE(charged, inflate * 1.10);
    EXPECT_GE(static_cast<double>(t.md5InstructionsPerMiB), md5PerMiB * 0.97);
    EXPECT_LE(static_cast<double>(t.md5InstructionsPerMiB), md5PerMiB * 1.10);
}

Bytes firmwareImage() {
    return brivan::sample::makeFactoryImage(brivan::sample::kDemoAppSize);
}

// Long repeats: few bits, long matches.
Bytes repeats() {
    Bytes pattern(1000);
    std::uint32_t x = 1;
    for (auto& b : pattern)
        b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    Bytes out;
    while (out.size() < (1u << 20))
        out.insert(out.end(), pattern.begin(), pattern.end());
    out.resize(1u << 20);
    return out;
}

// Literals only, four bits each.
Bytes literals() {
    Bytes out(1u << 20);
    std::uint32_t x = 7;
    for (auto& b : out)
        b = static_cast<std::uint8_t>(((x = x * 1103515245u + 12345u) >> 16) & 15);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Streams, StubCalibration,
                         ::testing::Values(StreamCase{"FirmwareImage", firmwareImage},
                                           StreamCase{"LongRepeats", repeats},
                                           StreamCase{"LiteralsOnly", literals}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
