// Our stub's core behind the chip's 128-byte UART receive FIFO on the simulated board, its work
// charged at the instruction counts measured under QEMU: a whole update of a 1 MiB image of
// realistic content, in virtual time. The stub as it was before it read the UART while
// inflating loses bytes there and the run fails; the mended one loses none, at every CPU clock
// and both fast rates.

#include "flash/stubs/src/stub_core.h"
#include "platform/MemoryPort.h"
#include "sim/InProcessSim.h"
#include "tests/support/UploaderBench.h"
#include "tools/SampleFirmware.h"

#include <gtest/gtest.h>

#include <iostream>

// The core built with STUB_TEST_UNPOLLED (brivan_stub_core_unpolled).
extern "C" {
void unpolled_stub_init(struct stub* s, const struct stub_hal* hal, uint32_t flash_size);
void unpolled_stub_greet(struct stub* s);
void unpolled_stub_rx(struct stub* s, uint8_t byte);
int unpolled_stub_poll(struct stub* s);
extern uint64_t unpolled_stub_inflate_bits_read, unpolled_stub_inflate_steps;
}

using namespace brivan;
using namespace brivan::test;

namespace {

const sim::OwnStubCore kUnpolledCore{unpolled_stub_init,
                                     unpolled_stub_greet,
                                     unpolled_stub_rx,
                                     unpolled_stub_poll,
                                     &unpolled_stub_inflate_bits_read,
                                     &unpolled_stub_inflate_steps};

struct StrictCase {
    bool mended; // else the stub that reads nothing while it inflates
    std::uint32_t cpuMhz;
    std::uint32_t baud;
    std::uint32_t fifo = 128; // 0: unbounded, the control
};

void PrintTo(const StrictCase& c, std::ostream* os) {
    *os << (c.mended ? "mended" : "unpolled") << " stub, " << c.cpuMhz << " MHz, " << c.baud
        << " baud, FIFO " << c.fifo;
}

const std::vector<std::uint8_t>& realisticImage() {
    static const auto image = sample::makeFactoryImage(sample::kDemoAppSize);
    return image;
}

struct StrictRun : UploaderBench {
    explicit StrictRun(const StrictCase& c) : UploaderBench(kScenario, virtualClock) {
        files.factory = realisticImage();
        dir.write(kFactoryName, files.factory);
        fastBaud = c.baud;
        sim::SimOptions options;
        options.initialFlash = std::vector<std::uint8_t>(0x200000, 0x5A);
        options.uartRxFifo = c.fifo;
        options.times.cpuMhz = c.cpuMhz;
        if (!c.mended) options.ownStubCore = &kUnpolledCore;
        board = std::make_unique<sim::InProcessSim>(pair.device(), options);
        before = board->board().flash();
        attach(std::make_unique<BorrowedPort>(pair.host()), "sim");
    }
    ~StrictRun() { uploader.reset(); }

    static inline const UpdateScenario kScenario{.name = "StrictUart"};
    VirtualClock virtualClock;
    MemoryPortPair pair{virtualClock};
    std::unique_ptr<sim::InProcessSim> board;
    std::vector<std::uint8_t> before;
};

class StrictUart : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictUart, OnlyAStubThatKeepsReadingLosesNothing) {
    const StrictCase& c = GetParam();
    StrictRun r(c);
    const bool ok = r.run();
    const auto& report = r.board->board().report();
    std::cout << "[ strict ] " << (c.mended ? "mended" : "unpolled") << " stub, " << c.cpuMhz
              << " MHz, " << c.baud << " baud, FIFO " << c.fifo << ": " << report.rxOverflowBytes
              << " bytes lost, run " << (ok ? "OK" : r.host.errors.front()) << ", "
              << std::chrono::duration<double>(r.virtualClock.now()).count() << " s\n";
    EXPECT_EQ(report.stubStarts, 1u);
    if (c.mended || c.fifo == 0) {
        EXPECT_EQ(report.rxOverflowBytes, 0u);
        EXPECT_TRUE(ok) << (r.host.errors.empty() ? "" : r.host.errors.front());
        EXPECT_EQ(flashMismatch(r.scenario, r.files, r.before, r.board->board().flash()), "");
    } else {
        // A block that lost bytes is sent again; where that fails too, the ROM loader writes
        // everything again. Either way the run ends right.
        EXPECT_GT(report.rxOverflowBytes, 0u);
        EXPECT_TRUE(ok) << (r.host.errors.empty() ? "" : r.host.errors.front());
        EXPECT_EQ(flashMismatch(r.scenario, r.files, r.before, r.board->board().flash()), "");
    }
}

std::vector<StrictCase> strictCases() {
    std::vector<StrictCase> cases;
    for (const bool mended : {true, false})
        for (const std::uint32_t mhz : {20u, 26u, 40u, 80u, 160u, 240u})
            for (const std::uint32_t baud : {921600u, 2000000u})
                cases.push_back({mended, mhz, baud});
    // The control: with a FIFO that never fills, the old stub's run is sound.
    cases.push_back({false, 160, 921600, 0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Clocks, StrictUart, ::testing::ValuesIn(strictCases()),
                         [](const auto& info) {
                             const StrictCase& c = info.param;
                             return std::string(c.mended ? "Mended_" : "Unpolled_") +
                                    std::to_string(c.cpuMhz) + "MHz_" + std::to_string(c.baud) +
                                    "baud" + (c.fifo ? "" : "_Unbounded");
                         });

} // namespace
