// The update run end to end against the simulated board in virtual time: every scenario of the
// shared table on both flash paths, then the details of a run (status texts, progress, pauses,
// log).

#include "flash/RomCommands.h"
#include "flash/StubImages.h"
#include "platform/Error.h"
#include "platform/MemoryPort.h"
#include "sim/InProcessSim.h"
#include "tests/support/Printing.h"
#include "tests/support/TempDir.h"
#include "tests/support/UploaderBench.h"

#include <gtest/gtest.h>

#include <fstream>
#include <zlib.h>

#include <algorithm>
#include <iostream>

using namespace brivan;
using namespace brivan::test;

namespace {

using brivan::test::PrintTo;

// Virtual time that also notes every pause the uploader makes, in one timeline with the
// status texts.
class TimelineClock final : public Clock {
public:
    TimelineClock(VirtualClock& clock, std::vector<std::string>& timeline)
        : m_clock(clock), m_timeline(timeline) {}
    Nanos now() const override { return m_clock.now(); }
    void sleep(Nanos d) override {
        m_timeline.push_back(
            "sleep " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        m_clock.sleep(d);
    }

private:
    VirtualClock& m_clock;
    std::vector<std::string>& m_timeline;
};

// One board, one uploader, one run, in virtual time.
struct InProcessRun : UploaderBench {
    explicit InProcessRun(const UpdateScenario& s) : UploaderBench(s, timelineClock) {
        host.onStatus = [this](const std::string& text) { timeline.push_back(text); };
        sim::SimOptions options;
        options.flashSize = s.flashSize;
        options.initialFlash = oldFlash(options.flashSize);
        for (const auto& f : s.faults) {
            auto fault = sim::parseFault(f);
            if (!fault) throw std::runtime_error("bad fault " + f);
            options.faults.push_back(*fault);
        }
        if (s.chipDetect) options.chipDetect = *s.chipDetect;
        board = std::make_unique<sim::InProcessSim>(pair.device(), options);
        before = board->board().flash();
        pair.host().setBufferedWrites(s.bufferedWrites);
        attach(std::make_unique<BorrowedPort>(pair.host()), "sim");
    }
    // The uploader closes its port on the way out; the pair must still be there then.
    ~InProcessRun() { uploader.reset(); }

    VirtualClock virtualClock;
    std::vector<std::string> timeline;
    TimelineClock timelineClock{virtualClock, timeline};
    MemoryPortPair pair{virtualClock};
    std::unique_ptr<sim::InProcessSim> board;
    std::vector<std::uint8_t> before;
};

class UpdateRunInProcess : public ::testing::TestWithParam<UpdateScenario> {};

void expectScenarioEnding(const UpdateScenario& s, bool pauses) {
    InProcessRun r(s);
    r.pauses = pauses;
    r.expectEnding(r.run());
    if (s.error.empty()) {
        // The hard reset boots from flash: the new firmware, or whatever the flash holds.
        auto& board = r.board->board();
        EXPECT_EQ(board.report().loaderEntries, s.loaderEntries);
        // A fallback after the flash changed resets a stub that may still be writing; the ROM
        // loader writes it all again.
        if (s.fallback.find("after the flash changed") == std::string::npos) {
            EXPECT_EQ(board.report().lostWriteBytes, 0u);
        }
        if (!s.skipFirmware) {
            EXPECT_EQ(board.mode(), sim::SimBoard::Mode::App);
        }
    }
    // The path shows on the board: the ROM path starts no stub, loads no RAM, attaches the flash
    // once, has the ROM program every byte, and never leaves the loader before the reset.
    const auto& report = r.board->board().report();
    if (s.error.empty() && s.via == Via::Rom) {
        EXPECT_EQ(report.stubStarts, 0u);
        for (const std::uint8_t code : {0x05, 0x06, 0x07, 0x04, 0x12})
            EXPECT_EQ(report.commands.count(code), 0u) << int(code);
        EXPECT_EQ(report.commands.at(0x0D), 1u);
        EXPECT_EQ(report.commands.at(0x0B), 1u);
        EXPECT_EQ(report.romProgrammedBytes, report.programmedBytes);
    } else if (s.error.empty() && !s.fallback.empty()) {
        // Taken over by the ROM loader: it programmed every byte the run wrote (the stub may
        // have programmed some before), and the log says why once.
        EXPECT_GT(report.programmedBytes, 0u);
        if (s.fallback.find("after the flash changed") == std::string::npos) {
            EXPECT_EQ(report.romProgrammedBytes, report.programmedBytes);
        } else {
            EXPECT_GT(report.romProgrammedBytes, 0u);
        }
        EXPECT_EQ(report.commands.at(0x0D), 1u);
        std::vector<std::string> paths;
        for (const auto& l : r.log.lines())
            if (l.rfind("Flash path: ", 0) == 0) paths.push_back(l);
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.back(), s.fallback);
    } else if (s.error.empty()) {
        EXPECT_EQ(report.stubStarts, 1u);
        EXPECT_EQ(report.romProgrammedBytes, 0u);
    }
    if (s.refused) {
        EXPECT_EQ(report.resets, 0u);
        EXPECT_TRUE(report.commands.empty()) << "the refused run sent a command";
    }
    ASSERT_FALSE(r.log.lines().empty());
    EXPECT_EQ(r.log.lines().back(), "ESP32 DESTROY");
    EXPECT_EQ(flashMismatch(s, r.files, r.before, r.board->board().flash()), "");
    // The record: each image written once, checked against the board's own digest, by the
    // path that wrote it; a fallback is a step of its own with the stub's failure.
    const RunRecord& record = r.uploader->lastRecord();
    if (s.error.empty()) {
        std::vector<std::string> written;
        for (const auto& image : record.images) {
            written.push_back(std::filesystem::path(image.name).filename().string());
            EXPECT_EQ(image.md5Verified, image.md5Written) << image.name;
        }
        std::vector<std::string> expected;
        if (!s.skipFirmware) expected.push_back(UploaderBench::kFactoryName);
        if (s.config) expected.push_back(UploaderBench::kConfigName);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(record.flashPath, s.wrote() == Via::Rom ? "ROM" : "stub");
        EXPECT_EQ(record.flashId, s.flashSize == 2u << 20 ? "EF4015" : "EF4016");
        EXPECT_EQ(record.flashSize, s.flashSize);
        const bool stubFailed = s.fallback.find("the stub did not start") != std::string::npos ||
                                s.fallback.find("the stub failed") != std::string::npos;
        ASSERT_EQ(record.fallback.has_value(), stubFailed);
        if (stubFailed) {
            const auto why = s.fallback.substr(s.fallback.rfind('(') + 1);
            EXPECT_EQ(record.fallback->stubError, why.substr(0, why.size() - 1));
            EXPECT_EQ(record.fallback->flashChanged,
                      s.fallback.find("after the flash changed") != std::string::npos);
            // One line on the console and the status line says why the run goes on.
            const std::string line = "Going on through the ROM loader: " +
                                      s.fallback.substr(std::string("Flash path: ROM loader, ").size());
            EXPECT_EQ(std::count(r.host.statuses.begin(), r.host.statuses.end(), line), 1)
                << line;
        }
    }
    if (::testing::Test::HasFailure())
        for (const auto& l : r.log.lines())
            std::cerr << l << "\n";
}

TEST_P(UpdateRunInProcess, EndsAsTheBoardDictates) {
    expectScenarioEnding(GetParam(), true);
}

// --no-pause: without the pauses after blocks and images every scenario ends the same, on both
// paths (the board must take the next block while it still writes the last one).
TEST_P(UpdateRunInProcess, EndsAsTheBoardDictatesWithoutPauses) {
    UpdateScenario s = GetParam();
    // A duplicated block answer puts the uploader one block ahead; without the pause, whose
    // purge drops the copy, it sends a block while our stub still holds the one before (it
    // holds one request while it writes), and the stub drops it, as on a chip.
    const bool blockAnswerCopied = std::any_of(s.duplicated.begin(), s.duplicated.end(),
                                               [](const auto& d) { return d.first == 0x11; });
    if (blockAnswerCopied && s.via == Via::Stub && s.error.empty()) {
        s.fallback = "Flash path: ROM loader, the stub failed after the flash changed (Error Flash)";
        s.loaderEntries = 2;
    }
    expectScenarioEnding(s, false);
}

auto scenarioName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(ViaStub, UpdateRunInProcess, ::testing::ValuesIn(scenariosVia(Via::Stub)),
                         scenarioName);
INSTANTIATE_TEST_SUITE_P(ViaRom, UpdateRunInProcess, ::testing::ValuesIn(scenariosVia(Via::Rom)),
                         scenarioName);

UpdateScenario scenarioNamed(const char* name, Via via = Via::Stub) {
    for (const auto& s : scenariosVia(via))
        if (std::string(s.name) == name) return s;
    throw std::runtime_error(name);
}

// The details of a run are the same on both paths, except for the block size.
class UpdateRunDetails : public ::testing::TestWithParam<Via> {};

std::uint32_t blockSizeVia(Via via) {
    return via == Via::Stub ? UpdateRun::kBlockSize : kRomBlockSize;
}

TEST_P(UpdateRunDetails, StatusTextsOfAFullRun) {
    auto s = scenarioNamed("EraseFirmwareConfig", GetParam());
    InProcessRun r(s);
    ASSERT_TRUE(r.run());
    EXPECT_EQ(
        r.host.statusSteps(),
        (std::vector<std::string>{"Verbinde ", "OK", "Erasing, please wait...",
                                  "Upload firmware...", "OK", "Upload config...", "OK", "OK"}));
    // The erase flag is logged after the stub image lines.
    const auto& lines = r.log.lines();
    const auto flag = std::find(lines.begin(), lines.end(), "TRUE");
    const auto stubHeader = std::find(lines.begin(), lines.end(), "--- STUB_ESP32 ---");
    ASSERT_NE(flag, lines.end());
    EXPECT_LT(stubHeader, flag);
}

TEST_P(UpdateRunDetails, ProgressCountsTheBlockAboutToBeSent) {
    auto s = scenarioNamed("FirmwareOnly", GetParam());
    InProcessRun r(s);
    ASSERT_TRUE(r.run());
    std::vector<std::uint8_t> compressed;
    CompressStream(r.files.patchedFactory(), compressed);
    const auto size = static_cast<std::uint32_t>(compressed.size());
    const std::uint32_t block = blockSizeVia(GetParam());
    std::vector<std::uint32_t> expected;
    for (std::uint32_t sent = 0; sent < size; sent += block)
        expected.push_back(std::min(size, sent + block));
    EXPECT_EQ(r.host.positions(), expected);
    ASSERT_FALSE(r.host.progress.empty());
    EXPECT_EQ(r.host.progress.front().kind, RunRecorder::ProgressEvent::Max);
    EXPECT_EQ(r.host.progress.front().value, size);
    const std::string zipLine =
        "ORG: " + std::to_string(r.files.factory.size()) + " -> ZIP: " + std::to_string(size);
    EXPECT_NE(std::find(r.log.lines().begin(), r.log.lines().end(), zipLine), r.log.lines().end());
    // Every block went out as one FLASH_DEFL_DATA request.
    EXPECT_EQ(r.board->board().report().commands.at(0x11), expected.size());
}

// The pause belongs to 16 KiB of compressed data on both paths: the ROM path's 1 KiB blocks get
// one pause per sixteen of them, and the same pauses in all as the stub path. --no-pause leaves
// out those after blocks and images, and only those.
TEST_P(UpdateRunDetails, PausesAfterConnectingAfterEach16KiBAndAfterEachImage) {
    for (const bool pauses : {true, false}) {
        SCOPED_TRACE(pauses ? "default" : "--no-pause");
        InProcessRun r(scenarioNamed("FirmwareAndConfig", GetParam()));
        r.pauses = pauses;
        ASSERT_TRUE(r.run());
        std::vector<std::uint8_t> compressed;
        CompressStream(r.files.patchedFactory(), compressed);
        const std::size_t blocks =
            (compressed.size() + UpdateRun::kBlockSize - 1) / UpdateRun::kBlockSize;

        // From the last connection mark to the end of the run, statuses and pauses in order.
        const auto& t = r.timeline;
        auto it = std::find_if(t.rbegin(), t.rend(),
                               [](const std::string& e) { return e.rfind("Verbinde ", 0) == 0; });
        ASSERT_NE(it, t.rend());
        std::vector<std::string> tail(it.base(), t.end());
        std::vector<std::string> expected{"sleep 100", "OK", "Upload firmware..."};
        if (pauses) {
            expected.insert(expected.end(), blocks, "sleep 50");
            expected.insert(expected.end(), {"OK", "sleep 200", "Upload config...", "sleep 50",
                                             "OK", "sleep 200", "OK"});
        } else {
            expected.insert(expected.end(), {"OK", "Upload config...", "OK", "OK"});
        }
        // The hard reset's RTS pulse closes the run.
        expected.insert(expected.end(), {"sleep 200", "sleep 200"});
        EXPECT_EQ(tail, expected);
    }
}

TEST_P(UpdateRunDetails, VerifyLogsBothDigests) {
    auto s = scenarioNamed(GetParam() == Via::Stub ? "VerifyMismatchOnBothPaths" : "VerifyMismatch",
                           GetParam());
    InProcessRun r(s);
    EXPECT_FALSE(r.run());
    std::vector<std::string> digests;
    for (const auto& l : r.log.lines())
        if (l.rfind("MD5 ", 0) == 0) digests.push_back(l);
    // Through the stub, and then through the ROM loader after the stub's verify failed.
    ASSERT_EQ(digests.size(), GetParam() == Via::Stub ? 4u : 2u);
    for (std::size_t i = 0; i < digests.size(); i += 2)
        EXPECT_NE(digests[i].substr(digests[i].size() - 32),
                  digests[i + 1].substr(digests[i + 1].size() - 32));
}

INSTANTIATE_TEST_SUITE_P(Paths, UpdateRunDetails, ::testing::Values(Via::Stub, Via::Rom),
                         [](const auto& info) {
                             return std::string(info.param == Via::Stub ? "ViaStub" : "ViaRom");
                         });

struct PathChoiceCase {
    const char* name;
    bool standIn; // a stand-in image in the stubs folder instead of the carried ESP32 image
    bool noStub;  // the NoStub setting
    bool viaRom;
    std::string logLine; // <file>: the stand-in's path
};

class PathChoice : public ::testing::TestWithParam<PathChoiceCase> {};

// A stand-in is never uploaded; NoStub keeps even a real image from being uploaded. One line of
// the log says which path the run takes.
TEST_P(PathChoice, OneLogLineSaysWhichPathTheRunTakes) {
    const auto& c = GetParam();
    auto s = scenarioNamed("FirmwareAndConfig", Via::Stub);
    InProcessRun r(s);
    r.noStub = c.noStub;
    const auto standIn = r.dir / "stubs" / "STUB_ESP32.json";
    if (c.standIn) {
        const auto carried = carriedStubImage("STUB_ESP32");
        ASSERT_TRUE(carried);
        std::string text(carried->begin(), carried->end());
        text.insert(text.find('{') + 1, "\"stand_in\": true, ");
        std::filesystem::create_directories(standIn.parent_path());
        std::ofstream(standIn, std::ios::binary) << text;
    }
    ASSERT_TRUE(r.run());
    const auto& report = r.board->board().report();
    EXPECT_EQ(report.stubStarts, c.viaRom ? 0u : 1u);
    EXPECT_EQ(report.romProgrammedBytes > 0, c.viaRom);
    std::vector<std::string> pathLines;
    for (const auto& l : r.log.lines())
        if (l.rfind("Flash path: ", 0) == 0) pathLines.push_back(l);
    std::string expected = c.logLine;
    if (const auto at = expected.find("<file>"); at != std::string::npos)
        expected.replace(at, 6, standIn.string());
    EXPECT_EQ(pathLines, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(
    UpdateRun, PathChoice,
    ::testing::Values(PathChoiceCase{"CarriedImage", false, false, false,
                                     "Flash path: stub STUB_ESP32"},
                      PathChoiceCase{"StandIn", true, false, true,
                                     "Flash path: ROM loader, <file> is a development stand-in"},
                      PathChoiceCase{"CarriedImageWithNoStub", false, true, true,
                                     "Flash path: ROM loader, NoStub set"},
                      PathChoiceCase{"StandInWithNoStub", true, true, true,
                                     "Flash path: ROM loader, NoStub set"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateRunList, ChangedDuringTheRunDecidesAtTheEnd) {
    // The selection is read after the firmware is written, as a window user may change it.
    auto s = scenarioNamed("FirmwareOnly");
    InProcessRun r(s);
    r.host.onStatus = [&r](const std::string& text) {
        if (text == "Upload firmware...") r.host.updateIndex = 1;
    };
    ASSERT_TRUE(r.run());
    auto written = s;
    written.config = true;
    EXPECT_EQ(flashMismatch(written, r.files, r.before, r.board->board().flash()), "");
}

// A port without modem lines, as a pseudo-terminal: no reset reaches the board.
class NoModemLinesPort final : public BorrowedPort {
public:
    using BorrowedPort::BorrowedPort;
    void setDtr(bool) override { throw PortError(PortOp::EscapeCommFunction, ENOTTY, true); }
    void setRts(bool) override { throw PortError(PortOp::EscapeCommFunction, ENOTTY, true); }
};

// Without reset wiring the board still runs the stub of the first run when the second starts:
// the second run must write through it, not try to load it again.
// A blank chip reports an invalid image once, at power-on, before the run; the run's own resets
// end in its loader and then in the image it wrote, on either write path.
TEST(UpdateRunBoots, ABlankBoardBootsTheWrittenImageAfterTheRun) {
    for (const Via via : {Via::Stub, Via::Rom}) {
        SCOPED_TRACE(via == Via::Stub ? "stub path" : "ROM path");
        VirtualClock clock;
        MemoryPortPair pair{clock};
        sim::SimOptions options;
        options.initialFlash.assign(options.flashSize, 0xFF);
        sim::InProcessSim board(pair.device(), options);
        const auto scenario = scenarioNamed("FirmwareAndConfig", via);
        UploaderBench bench(scenario, clock);
        bench.attach(std::make_unique<BorrowedPort>(pair.host()), "sim");
        clock.sleep(std::chrono::seconds(1)); // the power-on boot
        ASSERT_EQ(board.board().report().invalidBoots, 1u) << "no power-on boot of the blank chip";
        ASSERT_TRUE(bench.run()) << bench.host.errors.front();
        clock.sleep(std::chrono::seconds(1)); // the boot after the final reset
        const auto& report = board.board().report();
        EXPECT_EQ(report.invalidBoots, 1u);
        EXPECT_EQ(report.loaderEntries, 1u);
        EXPECT_EQ(report.appBoots, 1u);
        bench.uploader.reset();
    }
}

TEST(UpdateRunTwice, WithoutResetWiringTheSecondRunWritesThroughTheRunningStub) {
    for (const Via via : {Via::Stub, Via::Rom}) {
        SCOPED_TRACE(via == Via::Stub ? "stub path" : "ROM path");
        VirtualClock clock;
        MemoryPortPair pair{clock};
        sim::SimOptions options;
        options.initialFlash = oldFlash(options.flashSize);
        options.startInLoader = true;
        sim::InProcessSim board(pair.device(), options);
        const auto before = board.board().flash();
        auto s = scenarioNamed("FirmwareAndConfig", via);
        UploaderBench bench(s, clock);
        // Both runs stay at the rate the board is reached at: nothing else tells a pseudo-
        // terminal's board the rate either.
        bench.fastBaud = kConnectBaud;
        bench.attach(std::make_unique<NoModemLinesPort>(pair.host()), "pty");
        ASSERT_TRUE(bench.run()) << bench.host.errors.front();
        const unsigned stubStartsAfterFirst = board.board().report().stubStarts;
        const auto commandsAfterFirst = board.board().report().commands;
        ASSERT_TRUE(bench.run()) << bench.host.errors.front();
        EXPECT_EQ(board.board().report().stubStarts, stubStartsAfterFirst);
        // Taken as the stub it is: no second upload is tried.
        const auto memBegins = [](const auto& commands) {
            const auto at = commands.find(static_cast<std::uint8_t>(EspCommand::MEM_BEGIN));
            return at == commands.end() ? 0u : at->second;
        };
        EXPECT_EQ(memBegins(board.board().report().commands), memBegins(commandsAfterFirst));
        EXPECT_EQ(flashMismatch(s, bench.files, before, board.board().flash()), "");
        bench.uploader.reset();
    }
}

// Without reset wiring our stub's failure stands: nothing brings the ROM loader back, and
// whatever answers the SYNC is the stub that failed. A stub that did not start is the same.
struct PtyFailureCase {
    const char* name;
    std::string fault;
    std::string stubError; // the stub's failure, as the run shows it before the reason
};

class UpdateRunWithoutResetWiring : public ::testing::TestWithParam<PtyFailureCase> {};

TEST_P(UpdateRunWithoutResetWiring, AStubFailureStandsAndSaysWhy) {
    const auto& c = GetParam();
    VirtualClock clock;
    MemoryPortPair pair{clock};
    sim::SimOptions options;
    options.initialFlash = oldFlash(options.flashSize);
    options.startInLoader = true;
    options.faults.push_back(*sim::parseFault(c.fault));
    sim::InProcessSim board(pair.device(), options);
    auto s = scenarioNamed("FirmwareOnly");
    UploaderBench bench(s, clock);
    bench.fastBaud = kConnectBaud;
    bench.attach(std::make_unique<NoModemLinesPort>(pair.host()), "pty");
    EXPECT_FALSE(bench.run());
    const std::string error =
        c.stubError +
        "\nThe port has no reset wiring, so the board cannot be brought back into its ROM loader "
        "to write through it.";
    EXPECT_EQ(bench.host.errors, std::vector<std::string>{error});
    const RunRecord& record = bench.uploader->lastRecord();
    EXPECT_EQ(record.error, error);
    EXPECT_EQ(record.flashPath, "stub");
    EXPECT_FALSE(record.fallback.has_value());
    // Nothing pretends the ROM loader wrote.
    EXPECT_EQ(board.board().report().romProgrammedBytes, 0u);
    for (const auto& l : bench.log.lines())
        EXPECT_EQ(l.find("ROM loader"), std::string::npos) << l;
    bench.uploader.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UpdateRunWithoutResetWiring,
    ::testing::Values(
        PtyFailureCase{"BlockRefused", "bad-status=FLASH_DEFL_DATA:1",
                       "Error Flash\nThe device refused block 1 (status 1, error 0xC4): check "
                       "that the image fits the board's flash."},
        PtyFailureCase{"BlockUnanswered", "drop-response=FLASH_DEFL_DATA:0",
                       "Error Flash_Defl Write\nNo answer within 15000 ms. Check the cable and "
                       "the board's power."},
        PtyFailureCase{"NoGreeting", "no-greeting",
                       "Error ENTRY\nThe stub sent no greeting within 100 ms of its start: it did "
                       "not start. Check that the board is an ESP32 and that its power holds "
                       "while it starts."},
        PtyFailureCase{"BadGreeting", "bad-greeting", "Error Entry-Code"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stub left running by an earlier run is what writes, even where the ROM loader was asked
// for: the log and the record say so.
TEST(UpdateRunWithoutResetWiring, ARunningStubWritesWhereTheRomLoaderWasAskedFor) {
    VirtualClock clock;
    MemoryPortPair pair{clock};
    sim::SimOptions options;
    options.initialFlash = oldFlash(options.flashSize);
    options.startInLoader = true;
    sim::InProcessSim board(pair.device(), options);
    auto s = scenarioNamed("FirmwareAndConfig");
    UploaderBench bench(s, clock);
    bench.fastBaud = kConnectBaud;
    bench.attach(std::make_unique<NoModemLinesPort>(pair.host()), "pty");
    ASSERT_TRUE(bench.run()) << bench.host.errors.front();
    bench.noStub = true;
    const std::size_t firstRunLines = bench.log.lines().size();
    ASSERT_TRUE(bench.run()) << bench.host.errors.front();
    std::vector<std::string> paths;
    for (std::size_t i = firstRunLines; i < bench.log.lines().size(); ++i)
        if (bench.log.lines()[i].rfind("Flash path: ", 0) == 0) paths.push_back(bench.log.lines()[i]);
    EXPECT_EQ(paths, std::vector<std::string>{"Flash path: stub STUB_ESP32, still running (the ROM "
                                              "loader cannot be reached without reset wiring)"});
    EXPECT_EQ(bench.uploader->lastRecord().flashPath, "stub");
    EXPECT_EQ(board.board().report().romProgrammedBytes, 0u);
    EXPECT_EQ(flashMismatch(s, bench.files, oldFlash(options.flashSize), board.board().flash()), "");
    bench.uploader.reset();
}

// The record holds the digest the board answered, not the one expected: with the answer
// changed on the way, the two differ in exactly the changed digit.
TEST(UpdateRunRecord, Md5VerifiedIsTheBoardsAnswer) {
    auto s = scenarioNamed("VerifyMismatch", Via::Rom);
    InProcessRun r(s);
    EXPECT_FALSE(r.run());
    const RunRecord& record = r.uploader->lastRecord();
    ASSERT_EQ(record.images.size(), 1u);
    const std::string written = record.images[0].md5Written;
    std::string expected;
    char two[3];
    for (const std::uint8_t b : md5Of(r.files.patchedFactory())) {
        std::snprintf(two, sizeof two, "%02X", b);
        expected += two;
    }
    EXPECT_EQ(written, expected);
    // The tampering port turns the first hex digit into '0' ('1' where it was '0').
    std::string answered = written;
    answered[0] = written[0] == '0' ? '1' : '0';
    EXPECT_EQ(record.images[0].md5Verified, answered);
    EXPECT_EQ(record.error, "Error Flash Verify");
}

// The golden transcript: every call the run makes on its front end, queries included, and every
// debug-log line, in order, for runs of the shared scenario files in virtual time. Pieces shared
// by several runs are named once.
using Lines = std::vector<std::string>;

Lines joined(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Lines kStubImage = {
    "log: --- STUB_ESP32 ---",
    "log: Entry: 400BF558",
    "log:  Text: 400BDC00  Size: 7960",
    "log:  Data: 3FFDEBA8  Size: 648",
};

Lines intent(bool erase) {
    return {"ui: eraseFirst()", "ui: skipFirmware()", erase ? "log: TRUE" : "log: FALSE"};
}

// The digest of what was written checked against the file's, and the image done.
Lines verified(const std::string& digest) {
    return {"log: MD5 file:  " + digest,  "log: MD5 flash: " + digest,
            "ui: processMessages()",      "ui: setStatusText(\"OK\")",
            "ui: setProgressPosition(0)", "ui: setProgressVisible(false)",
            "ui: processMessages()"};
}

const Lines kStartDisabled = {"ui: setStartEnabled(false)", "ui: processMessages()"};

// Connect, identify (chip-detect word, MAC), switch the rate.
const Lines kConnect = {
    "ui: portName()",
    "ui: setPortLamp(true)",
    "ui: setStatusText(\"Verbinde \")",
    "ui: statusText()",
    "ui: setStatusText(\"Verbinde #\")",
    "ui: processMessages()",
    "log: 0000:  01 08 04 00 BE 38 A8 7E 00 00 00 00 .. .. .. ..  .....8......",
    "log: 00F01D83",
    "ui: setStatusText(\"OK\")",
    "log: 24:0A:C4:12:34:56",
};

// Then load and start the stub.
const Lines kConnectAndStub =
    joined({kConnect,
            {
                "log: Flash path: stub STUB_ESP32",
                "log: 0000:  01 05 04 00 26 47 A8 4E 00 00 00 00 .. .. .. ..  ....&G.N....",
                "log: 0000:  01 07 04 00 00 24 D8 8F 00 00 00 00 .. .. .. ..  .....$......",
                "log: 0000:  01 07 04 00 2C 54 54 E0 00 00 00 00 .. .. .. ..  ....,TT.....",
                "log: 0000:  01 05 04 00 C4 C9 ED 30 00 00 00 00 .. .. .. ..  .......0....",
                "log: 0000:  01 07 04 00 EE A8 74 B3 00 00 00 00 .. .. .. ..  ......t.....",
                "log: 0000:  4F 48 41 49 .. .. .. .. .. .. .. .. .. .. .. ..  OHAI",
            }});

// The flash's ID, read before the first flash command.
const Lines kFlashId = {"log: Flash ID EF4016: 4 MB"};

const Lines kErase = {
    "ui: setStatusText(\"Erasing, please wait...\")",
    "ui: processMessages()",
    "log: 0000:  01 D0 00 00 00 00 00 00 .. .. .. .. .. .. .. ..  ........",
};

// 256 KiB, 140330 bytes compressed: 9 blocks at 0.
const Lines kFirmware =
    joined({{
                "ui: setStatusText(\"Upload firmware...\")",
                "ui: processMessages()",
                "log: ORG: 262144 -> ZIP: 140330",
                "ui: setProgressMax(140330)",
                "ui: setProgressVisible(true)",
                "ui: processMessages()",
                "log: ============================================================",
                "log: BLK: 9",
                "log: ADR: 0",
                "ui: setProgressPosition(16384)",
                "ui: processMessages()",
                "ui: setProgressPosition(32768)",
                "ui: processMessages()",
                "ui: setProgressPosition(49152)",
                "ui: processMessages()",
                "ui: setProgressPosition(65536)",
                "ui: processMessages()",
                "ui: setProgressPosition(81920)",
                "ui: processMessages()",
                "ui: setProgressPosition(98304)",
                "ui: processMessages()",
                "ui: setProgressPosition(114688)",
                "ui: processMessages()",
                "ui: setProgressPosition(131072)",
                "ui: processMessages()",
                "ui: setProgressPosition(140330)",
                "ui: processMessages()",
                "log: 0000:  01 13 10 00 00 00 00 00 B8 AC 02 1F CA B6 5C 7A  ..............\\z",
                "log: 0010:  94 32 64 21 58 C7 6B A7 00 00 .. .. .. .. .. ..  .2d!X.k...",
            },
            verified("B8AC021FCAB65C7A9432642158C76BA7")});

// 32 KiB, 11173 bytes compressed: 1 block(s) at 0x3D0000.
const Lines kConfig =
    joined({{
                "ui: setStatusText(\"Upload config...\")",
                "ui: processMessages()",
                "log: ORG: 32768 -> ZIP: 11173",
                "ui: setProgressMax(11173)",
                "ui: setProgressVisible(true)",
                "ui: processMessages()",
                "log: ============================================================",
                "log: BLK: 1",
                "log: ADR: 3D0000",
                "ui: setProgressPosition(11173)",
                "ui: processMessages()",
                "log: 0000:  01 13 10 00 00 00 00 00 DA 03 2A 0F 94 9C BE E2  ..........*.....",
                "log: 0010:  0D 73 72 20 A1 FE DF 57 00 00 .. .. .. .. .. ..  .sr ...W..",
            },
            verified("DA032A0F949CBEE20D737220A1FEDF57")});

// The hard reset, the port closed, START given back.
const Lines kEnd = {
    "ui: setStatusText(\"OK\")", "ui: setPortLamp(false)", "ui: setProgressVisible(false)",
    "ui: setStartEnabled(true)", "log: ESP32 DESTROY",
};

// One progress step per block of a write: the position after each block, the window let
// breathe after each.
Lines progressSteps(std::uint32_t total, std::uint32_t block) {
    Lines out;
    for (std::uint32_t at = 0; at < total;) {
        at = std::min(at + block, total);
        out.push_back("ui: setProgressPosition(" + std::to_string(at) + ")");
        out.push_back("ui: processMessages()");
    }
    return out;
}

// The same run through the ROM loader alone: no stub, the ROM's erase-everything, 1 KiB blocks,
// digests as hex text.
Lines romEraseFirmwareConfig() {
    return joined(
        {kStubImage,
         intent(true),
         {"ui: selectedUpdateIndex()", "ui: selectedUpdateText()"},
         kStartDisabled,
         {"ui: selectedUpdateIndex()", "ui: selectedUpdateText()"},
         kConnect,
         {"log: Flash path: ROM loader, NoStub set"},
         kFlashId,
         {"ui: setStatusText(\"Erasing, please wait...\")",
          "ui: processMessages()",
          "log: 0000:  01 02 04 00 EE A8 74 B3 00 00 00 00 .. .. .. ..  ......t.....",
          "ui: setStatusText(\"Upload firmware...\")", "ui: processMessages()",
          "log: ORG: 262144 -> ZIP: 140330", "ui: setProgressMax(140330)",
          "ui: setProgressVisible(true)", "ui: processMessages()",
          "log: ============================================================", "log: BLK: 138",
          "log: ADR: 0"},
         progressSteps(140330, 1024),
         {
             "log: 0000:  01 13 24 00 18 8A B0 72 62 38 61 63 30 32 31 66  ..$....rb8ac021f",
             "log: 0010:  63 61 62 36 35 63 37 61 39 34 33 32 36 34 32 31  cab65c7a94326421",
             "log: 0020:  35 38 63 37 36 62 61 37 00 00 00 00 .. .. .. ..  58c76ba7....",
         },
         verified("B8AC021FCAB65C7A9432642158C76BA7"),
         {"ui: selectedUpdateIndex()", "ui: selectedUpdateText()",
          "ui: setStatusText(\"Upload config...\")", "ui: processMessages()",
          "log: ORG: 32768 -> ZIP: 11173", "ui: setProgressMax(11173)",
          "ui: setProgressVisible(true)", "ui: processMessages()",
          "log: ============================================================", "log: BLK: 11",
          "log: ADR: 3D0000"},
         progressSteps(11173, 1024),
         {
             "log: 0000:  01 13 24 00 C8 64 8A 11 64 61 30 33 32 61 30 66  ..$..d..da032a0f",
             "log: 0010:  39 34 39 63 62 65 65 32 30 64 37 33 37 32 32 30  949cbee20d737220",
             "log: 0020:  61 31 66 65 64 66 35 37 00 00 00 00 .. .. .. ..  a1fedf57....",
         },
         verified("DA032A0F949CBEE20D737220A1FEDF57"),
         kEnd});
}

// "" when the transcripts agree; else where they part, with the lines around it.
std::string firstDifference(const Lines& expected, const Lines& actual) {
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
        ++i;
    if (i == expected.size() && i == actual.size()) return "";
    auto show = [i](const Lines& lines) {
        std::string out;
        for (std::size_t k = i < 3 ? 0 : i - 3; k < std::min(lines.size(), i + 4); ++k)
            out += (k == i ? "  > " : "    ") + lines[k] + "\n";
        return out;
    };
    std::string whole;
    for (const auto& line : actual)
        whole += "    " + line + "\n";
    return "line " + std::to_string(i + 1) + " differs\nexpected:\n" + show(expected) +
           "actual:\n" + show(actual) + "the whole actual transcript:\n" + whole;
}

struct TranscriptCase {
    const char* name;
    const char* scenario;
    int updateIndex;
    Lines expected;
    Via via = Via::Stub;
};

class UpdateRunTranscript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(UpdateRunTranscript, IsTheGoldenOne) {
    const auto& c = GetParam();
    InProcessRun r(scenarioNamed(c.scenario, c.via));
    r.host.updateIndex = c.updateIndex;
    TranscriptSink sink(r.host);
    r.uploader->debug().addSink(&sink);
    EXPECT_TRUE(r.run());
    const std::string difference = firstDifference(c.expected, r.host.transcript);
    EXPECT_TRUE(difference.empty()) << difference;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UpdateRunTranscript,
    ::testing::Values(
        TranscriptCase{"EraseFirmwareConfig", "EraseFirmwareConfig", 1,
                       joined({kStubImage, intent(true),
                               {"ui: selectedUpdateIndex()", "ui: selectedUpdateText()"},
                               kStartDisabled,
                               {"ui: selectedUpdateIndex()", "ui: selectedUpdateText()"},
                               kConnectAndStub, kFlashId, kErase,
                               kFirmware,
                               {"ui: selectedUpdateIndex()", "ui: selectedUpdateText()"}, kConfig,
                               kEnd})},
        // No entry selected (-1) is not a configuration image.
        TranscriptCase{"FirmwareNothingSelected", "FirmwareOnly", -1,
                       joined({kStubImage, intent(false), {"ui: selectedUpdateIndex()"},
                               kStartDisabled, {"ui: selectedUpdateIndex()"}, kConnectAndStub,
                               kFlashId,
                               kFirmware,
                               {"ui: selectedUpdateIndex()"}, kEnd})},
        TranscriptCase{"RomEraseFirmwareConfig", "EraseFirmwareConfig", 1,
                       romEraseFirmwareConfig(), Via::Rom}),
    [](const auto& info) { return std::string(info.param.name); });

// A stub image that cannot be loaded ends the press of START before the run begins: the error
// propagates, and neither the front end nor the log has seen anything of a run.
TEST(UpdateRunTranscriptOfABrokenStub, IsEmpty) {
    InProcessRun r(scenarioNamed("FirmwareOnly"));
    TempDir stubs;
    stubs.write("STUB_ESP32.json", std::string(R"({"entry": 1})"));
    r.uploader = std::make_unique<Uploader>(std::make_unique<BorrowedPort>(r.pair.host()),
                                            r.timelineClock, &r.log, r.host, stubs.path());
    TranscriptSink sink(r.host);
    r.uploader->debug().addSink(&sink);
    try {
        r.run();
        ADD_FAILURE() << "the run did not throw";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Stub " + (stubs / "STUB_ESP32.json").string(), 0),
                  0u)
            << e.what();
    }
    const std::string difference = firstDifference({}, r.host.transcript);
    EXPECT_TRUE(difference.empty()) << difference;
    EXPECT_TRUE(r.board->board().flash() == r.before);
}

// Sizes around and well past the steps in which the output buffer grows.
TEST(CompressStream, InflatesBackToTheImageAtEverySize) {
    for (const std::size_t appSize :
         {std::size_t{0x100}, std::size_t{0x30000}, std::size_t{0x200000}}) {
        const auto image = makeFactoryImage(appSize, "v24.3.1", 3);
        std::vector<std::uint8_t> out;
        CompressStream(image, out);
        std::vector<std::uint8_t> back(image.size() + 1);
        uLongf n = back.size();
        ASSERT_EQ(uncompress(back.data(), &n, out.data(), out.size()), Z_OK) << appSize;
        back.resize(n);
        EXPECT_TRUE(back == image) << appSize;
    }
}

TEST(CompressStream, IsOneZlibStreamAtLevelSix) {
    const auto image = makeFactoryImage(0x8000, "v24.3.1", 3);
    std::vector<std::uint8_t> out{1, 2, 3};
    CompressStream(image, out);
    ASSERT_GT(out.size(), 6u);
    // zlib header of the default level with a 32 KiB window.
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x9C);
    EXPECT_LT(out.size(), image.size());
    // Adler-32 of the image closes the stream.
    std::uint32_t a = 1, b = 0;
    for (auto byte : image) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const std::uint32_t adler = b << 16 | a;
    const std::size_t n = out.size();
    EXPECT_EQ(std::uint32_t(out[n - 4]) << 24 | out[n - 3] << 16 | out[n - 2] << 8 | out[n - 1],
              adler);
}

} // namespace
