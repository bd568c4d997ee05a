// The JSON report and the flash file: loaded at start, written at every reset and at the end.

#include "SimHost.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using namespace simtest;
using brivan::sim::SimOptions;
namespace fs = std::filesystem;

namespace {

// Checks what the simulator leaves on disk and what it takes from there, mostly through a Host
// running in virtual time. The fixture points both files into a temporary directory and sets a 256
// KiB flash. Options and any flash file must be ready before the Host is built, since loading
// happens during construction. After that a test sends loader commands, resets or stops the board,
// and compares the files with the board's own memory and counters.
class Files : public ::testing::Test {
protected:
    Files() {
        options.flashFile = (dir / "flash.bin").string();
        options.reportFile = (dir / "report.json").string();
        options.flashSize = 0x40000;
    }

    nlohmann::json report() const {
        std::ifstream in(options.reportFile);
        return nlohmann::json::parse(in);
    }
    Bytes flashFile() const { return brivan::test::readBytes(options.flashFile); }
    // What the part itself holds: the first of its repeats.
    Bytes part(Host& host) const {
        // The board exposes the whole 4 MB address range, while the file holds only flashSize
        // bytes, so a direct comparison would never match.
        const auto& flash = host.board().flash();
        return Bytes(flash.begin(), flash.begin() + options.flashSize);
    }
    void writeFlashFile(const Bytes& content) const { dir.write("flash.bin", content); }

    brivan::test::TempDir dir;
    SimOptions options;
};

TEST_F(Files, ReportIsRewrittenAtEveryResetAndAtTheEnd) {
    options.faults.push_back(*brivan::sim::parseFault("bad-status=READ_REG:0"));
    Host host(options);
    host.wait(20ms); // the power-up boot
    EXPECT_FALSE(fs::exists(options.reportFile)) << "nothing has reset yet";

    host.connect();
    EXPECT_EQ(report()["resets"], 1);
    EXPECT_EQ(report()["loader_entries"], 0) << "written when EN went low";

    host.command(kReadReg, words({0x40001000}));
    host.command(kReadReg, words({0x40001000}));
    host.command(kChangeBaud, words({230400, 115200}));
    // The host has to follow the chip to the new rate by itself; `baud` and `link_baud` below then
    // agree at 230400.
    host.port().setBaudRate(230400);
    host.wait(10ms);
    host.stopSim();

    const nlohmann::json j = report();
    EXPECT_EQ(j["resets"], 1);
    EXPECT_EQ(j["loader_entries"], 1);
    EXPECT_EQ(j["invalid_image_boots"], 1) << "the power-up boot of a blank flash";
    EXPECT_EQ(j["app_boots"], 0);
    EXPECT_EQ(j["lost_write_bytes"], 0);
    EXPECT_EQ(j["baud"], 230400);
    EXPECT_EQ(j["link_baud"], 230400);
    // The whole object is compared, so a command sent unexpectedly fails the test as well.
    // connect() accounts for the single SYNC.
    EXPECT_EQ(j["commands"], (nlohmann::json{{"0x08", 1}, {"0x0A", 2}, {"0x0F", 1}}));
    // The fault was given by command name and is reported under the command's code.
    EXPECT_EQ(j["faults_triggered"], (nlohmann::json{{"bad-status=0x0A:0", 1}}));
}

TEST_F(Files, FlashFileIsLoadedAndAShortOneIsPaddedBlank) {
    Bytes content(0x2000, 0x5A);
    writeFlashFile(content);
    Host host(options);
    const auto& flash = host.board().flash();
    // A 256 KiB part repeats through the 4 MB the chip addresses.
    ASSERT_EQ(flash.size(), 0x400000u);
    // 0x400000 / 0x40000 gives 16 copies, each with 0x2000 bytes of content and 0xFF up to its
    // end.
    for (std::size_t copy = 0; copy < flash.size(); copy += 0x40000) {
        EXPECT_TRUE(std::equal(content.begin(), content.end(), flash.begin() + copy)) << copy;
        EXPECT_TRUE(std::all_of(flash.begin() + copy + 0x2000, flash.begin() + copy + 0x40000,
                                [](auto b) { return b == 0xFF; }))
            << copy;
    }
}

TEST_F(Files, FlashFileLargerThanTheFlashIsRefused) {
    // One byte more than the 0x40000 the part holds.
    writeFlashFile(Bytes(0x40001, 0));
    brivan::VirtualClock clock;
    brivan::MemoryPortPair pair(clock);
    // Built directly and not through Host, so that the exception is seen to come from the
    // simulator's own constructor.
    EXPECT_THROW(brivan::sim::InProcessSim(pair.device(), options), std::runtime_error);
}

TEST_F(Files, FlashFileIsWrittenThroughAtResetAndAtTheEnd) {
    Host host(options);
    host.connect();
    host.startStub();
    host.command(kFlashBegin, words({0x1000, 1, 0x1000, 0x3000}));
    host.command(kFlashData, dataBlock(0, Bytes(0x1000, 0x42)));
    host.command(kFlashEnd, words({1}));
    EXPECT_NE(flashFile(), part(host)) << "not yet written";

    host.hardReset();
    EXPECT_EQ(flashFile(), part(host));
    EXPECT_EQ(flashFile()[0x3000], 0x42);

    host.connect();
    // The reset ended the stub. This second write goes through the ROM loader, which refuses flash
    // commands until the flash is attached.
    ASSERT_TRUE(host.attachFlash());
    host.command(kFlashBegin, words({0x400, 1, 0x400, 0x5000}));
    host.command(kFlashData, dataBlock(0, Bytes(0x400, 0x24)));
    // Copied while the board still runs, so the file is held against the state before the stop.
    const Bytes expected = part(host);
    host.stopSim();
    EXPECT_EQ(flashFile(), expected);
    EXPECT_EQ(flashFile()[0x5000], 0x24);
}

// Which side wrote the flash shows in the report: a run through the ROM loader alone starts no
// stub, loads no RAM and has the ROM program every byte.
TEST_F(Files, ReportTellsAWriteThroughTheRomFromOneThroughTheStub) {
    for (const bool viaStub : {false, true}) {
        SCOPED_TRACE(viaStub ? "stub" : "ROM");
        // Each round must start from a blank flash; otherwise the second would load what the first
        // one wrote.
        fs::remove(options.flashFile);
        {
            Host host(options);
            host.connect();
            if (viaStub) {
                ASSERT_TRUE(host.startStub());
            } else {
                ASSERT_TRUE(host.attachFlash());
            }
            ASSERT_EQ(status(*host.command(kFlashBegin, words({0x400, 1, 0x400, 0x5000}))), 0);
            ASSERT_EQ(status(*host.command(kFlashData, dataBlock(0, Bytes(0x400, 0x24)))), 0);
            host.command(kFlashEnd, words({1}));
            host.stopSim();
        }
        const nlohmann::json j = report();
        EXPECT_EQ(j["stub_starts"], viaStub ? 1 : 0);
        // The total is the same by either way; only the ROM's share below tells them apart.
        EXPECT_EQ(j["programmed_bytes"], 0x400);
        EXPECT_EQ(j["rom_programmed_bytes"], viaStub ? 0 : 0x400);
        // These are the RAM upload commands, which carry the stub into memory and have no part in
        // a write through the ROM alone.
        for (const char* mem : {"0x05", "0x06", "0x07"})
            EXPECT_EQ(j["commands"].contains(mem), viaStub) << mem;
    }
}

} // namespace
