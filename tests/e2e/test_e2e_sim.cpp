// The update run against the brivan-sim process: over RFC 2217 (with the reset wiring) and over
// a pseudo-terminal (data only), in real time; and brivan-flash as a production line runs it.

#include "bench/RunFloor.h"
#include "ports/PortFactory.h"
#include "sim/SimBoard.h"
#include "tests/support/Process.h"
#include "tests/support/UploaderBench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace brivan;
using namespace brivan::test;

namespace {

constexpr std::size_t kFlashSize = 4 * 1024 * 1024;


enum class Transport { Rfc2217, Pty };

// brivan-sim on the transport, its flash and report in dir, with old content in the flash.
std::vector<std::string> simArgv(Transport transport, const TempDir& dir,
                                 const std::vector<std::string>& faults,
                                 std::uint32_t flashSize = kFlashSize) {
    dir.write("flash.bin", oldFlash(flashSize));
    std::vector<std::string> argv{BRIVAN_SIM_EXE};
    if (transport == Transport::Rfc2217)
        argv.insert(argv.end(), {"--rfc2217", "127.0.0.1:0"});
    else
        argv.push_back("--pty");
    argv.insert(argv.end(), {"--flash", (dir / "flash.bin").string(), "--report",
                             (dir / "report.json").string()});
    for (const auto& f : faults)
        argv.insert(argv.end(), {"--fault", f});
    if (flashSize != kFlashSize) argv.insert(argv.end(), {"--flash-size", std::to_string(flashSize)});
    return argv;
}

// The board in its own process, the uploader here, in real time.
struct ProcessRun : UploaderBench {
    ProcessRun(const UpdateScenario& s, Transport transport) : UploaderBench(s, steadyClock) {
        std::vector<std::string> argv = simArgv(transport, dir, s.faults, s.flashSize);
        before = readBytes(dir / "flash.bin");
        if (s.chipDetect) argv.insert(argv.end(), {"--chip-detect", std::to_string(*s.chipDetect)});
        sim = std::make_unique<SimProcess>(argv);

        // A pseudo-terminal has no modem lines: the uploader finds that out itself.
        attach(makePort(), sim->waitReady());
    }

    bool run() {
        const bool ok = UploaderBench::run();
        simExit = sim->stop();
        return ok;
    }

    nlohmann::json report() const {
        std::ifstream in(dir / "report.json");
        return nlohmann::json::parse(in);
    }

    SteadyClock steadyClock;
    std::vector<std::uint8_t> before;
    std::unique_ptr<SimProcess> sim;
    int simExit = -1;
};

void checkRun(ProcessRun& r, bool ok, bool expectAppBoot) {
    const auto& s = r.scenario;
    r.expectEnding(ok);
    EXPECT_EQ(r.simExit, 0);
    EXPECT_EQ(flashMismatch(s, r.files, r.before, readBytes(r.dir / "flash.bin")), "");
    if (s.error.empty() && expectAppBoot) {
        const auto report = r.report();
        EXPECT_EQ(report.at("loader_entries").get<unsigned>(), s.loaderEntries) << report.dump();
        // Power-up boots from flash too; the hard reset boots the new firmware.
        if (!s.skipFirmware) {
            EXPECT_GE(report.at("app_boots").get<int>(), 1) << report.dump();
        }
        EXPECT_EQ(report.at("lost_write_bytes").get<int>(), 0) << report.dump();
    }
}

std::vector<UpdateScenario> realTimeScenarios(bool needModemLines) {
    std::vector<UpdateScenario> out;
    for (const Via via : {Via::Stub, Via::Rom})
        for (const auto& s : scenariosVia(via)) {
            // Over the network port the round trip is measured by three register reads first,
            // which moves the index of the READ_REG answer a fault names; those rows run in
            // virtual time and over the pseudo-terminal.
            const bool namesARegisterRead =
                std::any_of(s.faults.begin(), s.faults.end(), [](const std::string& f) {
                    return f.find("READ_REG") != std::string::npos;
                });
            if (needModemLines && namesARegisterRead) continue;
            if (!s.virtualOnly && (needModemLines || !s.needsModemLines)) out.push_back(s);
        }
    return out;
}

auto scenarioName = [](const auto& info) {
    return std::string(info.param.via == Via::Stub ? "ViaStub_" : "ViaRom_") + info.param.name;
};

class UpdateOverRfc2217 : public ::testing::TestWithParam<UpdateScenario> {};

TEST_P(UpdateOverRfc2217, EndsAsTheBoardDictates) {
    ProcessRun r(GetParam(), Transport::Rfc2217);
    const bool ok = r.run();
    checkRun(r, ok, true);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UpdateOverRfc2217, ::testing::ValuesIn(realTimeScenarios(true)),
                         scenarioName);

class UpdateOverPty : public ::testing::TestWithParam<UpdateScenario> {};

TEST_P(UpdateOverPty, EndsAsTheBoardDictates) {
    ProcessRun r(GetParam(), Transport::Pty);
    const bool ok = r.run();
    checkRun(r, ok, false);
}

// The data path is the same for every scenario; a few show it on the native port.
INSTANTIATE_TEST_SUITE_P(Scenarios, UpdateOverPty, ::testing::ValuesIn([] {
                             std::vector<UpdateScenario> some;
                             for (const auto& s : realTimeScenarios(false)) {
                                 const std::string n = s.name;
                                 if (n == "EraseFirmwareConfig" || n == "ConfigOnly" ||
                                     n == "BadBlock" || n == "RomOfAnotherRevision" || n == "Md5Refused")
                                     some.push_back(s);
                             }
                             return some;
                         }()),
                         scenarioName);

// brivan-flash against brivan-sim, two real processes.
class BrivanFlash : public ::testing::Test {
protected:
    BrivanFlash() {
        std::filesystem::create_directory(dir / "fw");
        dir.write("fw/brivan_generic_esp32.factory.bin", files.factory);
        dir.write("fw/Brivan_Default.bin", files.config);
    }
    void startSim(std::vector<std::string> faults = {}, Transport transport = Transport::Rfc2217,
                  std::vector<std::string> extra = {}) {
        auto argv = simArgv(transport, dir, faults);
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimProcess>(argv);
        port = sim->waitReady();
    }
    ProcessResult flash(std::vector<std::string> args, const std::string& program = {}) {
        args.insert(args.begin(), program.empty() ? exe : program);
        return runProcess(args, dir.path().string());
    }
    // A copy of brivan-flash in a folder of its own, so that what lies beside it is the test's.
    std::filesystem::path install() {
        const auto folder = dir / "bin";
        std::filesystem::create_directory(folder);
        exe = (folder / "brivan-flash").string();
        std::filesystem::copy_file(BRIVAN_FLASH_EXE, exe);
        return folder;
    }
    nlohmann::json simReport() {
        EXPECT_EQ(sim->stop(), 0);
        std::ifstream in(dir / "report.json");
        return nlohmann::json::parse(in);
    }
    // The flash after the simulator ended holds what the run of s wrote, and nothing else.
    std::string flashMismatchAfter(const UpdateScenario& s, const ScenarioFiles& written) {
        EXPECT_EQ(sim->stop(), 0);
        return flashMismatch(s, written, oldFlash(kFlashSize), readBytes(dir / "flash.bin"));
    }
    // A copy of brivan-flash in a folder of its own, with this settings file beside it.
    std::string flashWithSettings(const std::string& ini) {
        std::filesystem::create_directory(dir / "bin");
        const auto exe = dir / "bin" / "brivan-flash";
        std::filesystem::copy_file(BRIVAN_FLASH_EXE, exe);
        dir.write("bin/BrivanUploader.ini", ini);
        return exe.string();
    }
    static std::string lastLine(const std::string& text) {
        auto end = text.find_last_not_of('\n');
        if (end == std::string::npos) return {};
        auto start = text.rfind('\n', end);
        return text.substr(start == std::string::npos ? 0 : start + 1,
                           end - (start == std::string::npos ? 0 : start + 1) + 1);
    }

    TempDir dir;
    ScenarioFiles files;
    std::string exe = BRIVAN_FLASH_EXE;
    std::unique_ptr<SimProcess> sim;
    std::string port;
};

// Out of the box the carried ESP32 image is our own stub, and the run uploads it.
TEST_F(BrivanFlash, WritesFirmwareAndConfiguration) {
    startSim();
    const auto r = flash(
        {"--port", port, "--dir", "fw", "--config", "Brivan_Default.bin", "--log", "debug.log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastLine(r.out), "OK") << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Upload config..."), std::string::npos) << r.out;
    EXPECT_EQ(flashMismatchAfter({.name = "FirmwareAndConfig", .config = true}, files), "");
    const std::string log = dir.read("debug.log");
    EXPECT_NE(log.find("Flash path: stub STUB_ESP32"), std::string::npos);
    EXPECT_NE(log.find("ESP32 DESTROY"), std::string::npos);
    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in);
    EXPECT_EQ(report.at("stub_starts").get<int>(), 1) << report.dump();
    EXPECT_EQ(report.at("rom_programmed_bytes").get<int>(), 0) << report.dump();
}

// With --no-stub the carried images write through the ROM loader alone, and the board's report
// shows that no stub ever ran.
class BrivanFlashCarried : public BrivanFlash, public ::testing::WithParamInterface<bool> {};

TEST_P(BrivanFlashCarried, NoStubWritesThroughTheRomLoader) {
    const bool erase = GetParam();
    startSim();
    std::vector<std::string> args{"--port", port, "--dir", "fw", "--config",
                                  "Brivan_Default.bin", "--log", "debug.log", "--no-stub"};
    if (erase) args.push_back("--erase");
    const auto r = flash(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastLine(r.out), "OK") << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Upload config..."), std::string::npos) << r.out;
    ASSERT_EQ(sim->stop(), 0);
    UpdateScenario s{.name = "FirmwareAndConfig", .eraseFirst = erase, .config = true};
    s.via = Via::Rom;
    EXPECT_EQ(flashMismatch(s, files, oldFlash(kFlashSize), readBytes(dir / "flash.bin")), "");
    const std::string log = dir.read("debug.log");
    EXPECT_NE(log.find("--- STUB_ESP32 ---"), std::string::npos);
    EXPECT_NE(log.find("Flash path: ROM loader, NoStub set"), std::string::npos);
    EXPECT_NE(log.find("ESP32 DESTROY"), std::string::npos);

    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in);
    EXPECT_EQ(report.at("stub_starts").get<int>(), 0) << report.dump();
    for (const char* memCommand : {"0x05", "0x06", "0x07"})
        EXPECT_FALSE(report.at("commands").contains(memCommand)) << report.dump();
    EXPECT_GT(report.at("rom_programmed_bytes").get<int>(), 0) << report.dump();
    EXPECT_EQ(report.at("rom_programmed_bytes"), report.at("programmed_bytes"));
    EXPECT_GE(report.at("app_boots").get<int>(), 1) << report.dump();
}

// In real time a run cannot beat the wire and the device: its wall time over its design floor
// is printed, and is at least 1. A check of the simulator's pacing, not a speed goal.
TEST_F(BrivanFlash, RealTimeRunTakesAtLeastItsDesignFloor) {
    startSim({}, Transport::Rfc2217, {"--realtime"});
    const auto start = std::chrono::steady_clock::now();
    const auto r = flash(
        {"--port", port, "--dir", "fw", "--config", "Brivan_Default.bin", "--log", "debug.log"});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream log(dir / "debug.log");
    const auto images = bench::writtenImages(log);
    ASSERT_EQ(images.size(), 2u);
    const auto floor = bench::runFloor(images, 921600, sim::DeviceTimes{});
    const double ratio = wall / bench::seconds(floor.design());
    std::cout << "[ figures  ] wall " << wall << " s, design floor "
              << bench::seconds(floor.design()) << " s (wire " << bench::seconds(floor.wire)
              << " s), wall/design floor " << ratio << "\n";
    RecordProperty("wall_over_design_floor", std::to_string(ratio));
    EXPECT_GE(ratio, 1.0);
}

INSTANTIATE_TEST_SUITE_P(BrivanFlash, BrivanFlashCarried, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "EraseFirst" : "Keep");
});

// With a real stub image beside the program, the run uploads it unless --no-stub or NoStub in
// the settings file say otherwise. The program runs from a copy beside that folder.
struct NoStubCase {
    const char* name;
    std::vector<std::string> args;
    const char* ini; // BrivanUploader.ini beside the program, or nullptr
    bool viaStub;
    friend void PrintTo(const NoStubCase& c, std::ostream* os) { *os << c.name; }
};

class BrivanFlashRealStub : public BrivanFlash, public ::testing::WithParamInterface<NoStubCase> {};

TEST_P(BrivanFlashRealStub, UploadsItUnlessTold) {
    const auto& c = GetParam();
    const auto bin = dir / "bin";
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(BRIVAN_FLASH_EXE, bin / "brivan-flash");
    UploaderBench::writeRealStubImage(bin / "stubs");
    if (c.ini) dir.write("bin/BrivanUploader.ini", c.ini);
    startSim();
    std::vector<std::string> args{(bin / "brivan-flash").string(), "--port", port, "--dir", "fw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = runProcess(args, dir.path().string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(sim->stop(), 0);
    UpdateScenario s{.name = "FirmwareOnly"};
    s.via = c.viaStub ? Via::Stub : Via::Rom;
    EXPECT_EQ(flashMismatch(s, files, oldFlash(kFlashSize), readBytes(dir / "flash.bin")), "");
    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in);
    EXPECT_EQ(report.at("stub_starts").get<int>(), c.viaStub ? 1 : 0) << report.dump();
    EXPECT_EQ(report.at("rom_programmed_bytes").get<int>() > 0, !c.viaStub) << report.dump();
}

INSTANTIATE_TEST_SUITE_P(
    BrivanFlash, BrivanFlashRealStub,
    ::testing::Values(NoStubCase{"Uploaded", {}, nullptr, true},
                      NoStubCase{"NoStubOption", {"--no-stub"}, nullptr, false},
                      NoStubCase{"NoStubSetting", {}, "[CONFIG]\nNoStub=1\n", false},
                      NoStubCase{"NoStubSettingOff", {}, "[CONFIG]\nNoStub=0\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrivanFlash, SilentDeviceFails) {
    startSim({"silent"});
    const auto r = flash({"--port", port, "--dir", "fw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Can't connect to Controller\n");
    EXPECT_NE(lastLine(r.out), "OK");
}

TEST_F(BrivanFlash, UnlistedConfigurationFailsBeforeThePortOpens) {
    startSim();
    const auto r = flash({"--port", port, "--dir", "fw", "--config", "Brivan_Other.bin"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    const auto report = simReport();
    EXPECT_EQ(report.at("resets").get<int>(), 0) << report.dump();
}

TEST_F(BrivanFlash, SettingsBesideTheProgramAndOptionsOverThem) {
    struct Case {
        const char* name;
        const char* settings; // BrivanUploader.ini beside the program; none when null
        std::vector<std::string> options;
        std::uint32_t baud;
        std::uint32_t configAddr;
    };
    const char* ini = "[CONFIG]\nFastBaud=460800\nConfigAddr=$3C0000\n";
    const Case cases[] = {
        {"no settings file", nullptr, {}, 921600, 0x3D0000},
        {"settings file", ini, {}, 460800, 0x3C0000},
        {"options over the file", ini, {"--baud", "230400", "--config-addr", "0x3E0000"}, 230400,
         0x3E0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "bin");
        const auto folder = install();
        if (c.settings) dir.write("bin/BrivanUploader.ini", c.settings);
        startSim();
        auto args = c.options;
        args.insert(args.end(), {"--port", port, "--dir", "fw", "--config", "Brivan_Default.bin"});
        const auto r = flash(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The simulator's end of the link ran at the rate the run switched to.
        EXPECT_EQ(simReport().at("link_baud").get<std::uint32_t>(), c.baud);
        auto written = files;
        written.configAddr = c.configAddr;
        EXPECT_EQ(flashMismatchAfter({.name = c.name, .config = true}, written), "");
    }
}

TEST_F(BrivanFlash, StubImageFromTheStubsFolderBesideTheProgram) {
    const auto folder = install();
    std::filesystem::create_directory(folder / "stubs");
    const auto stub = folder / "stubs" / "STUB_ESP32.json";

    // The carried image, as a file: the run uses it and names it.
    std::filesystem::copy_file(BRIVAN_STUB_SOURCE_DIR "/STUB_ESP32.json", stub);
    startSim();
    auto r = flash({"--port", port, "--dir", "fw", "--log", "debug.log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(dir.read("debug.log").find("File: " + stub.string()), std::string::npos)
        << dir.read("debug.log");
    EXPECT_EQ(simReport().at("stub_starts").get<int>(), 1);

    // A broken file in its place stops the run before the device is touched.
    dir.write("bin/stubs/STUB_ESP32.json", std::string("{\"entry\": 1}"));
    startSim();
    r = flash({"--port", port, "--dir", "fw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("ERROR: Stub " + stub.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(simReport().at("resets").get<int>(), 0);
}

TEST_F(BrivanFlash, ConfigurationImageByPath) {
    // Another file of the name the listing has: the path decides, not the name.
    std::filesystem::create_directory(dir / "other");
    ScenarioFiles other;
    other.config[20] ^= 0xFF;
    dir.write("other/Brivan_Default.bin", other.config);
    startSim();
    const auto r = flash({"--port", port, "--dir", "fw", "--config",
                          (dir / "other" / "Brivan_Default.bin").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(flashMismatchAfter({.name = "FirmwareAndConfig", .config = true}, other), "");
}

TEST_F(BrivanFlash, UnusableConfigurationPathFailsBeforeThePortOpens) {
    dir.write("readme.txt", std::string("not an image"));
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"other/Brivan_Gone.bin",
         "ERROR: Cannot open file \"other/Brivan_Gone.bin\". No such file or directory\n"},
        {"./readme.txt", "ERROR: \"./readme.txt\" is not a configuration image\n"},
    };
    for (const auto& c : cases) {
        startSim();
        const auto r = flash({"--port", port, "--dir", "fw", "--config", c.path});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(simReport().at("resets").get<int>(), 0);
    }
}

TEST_F(BrivanFlash, PortErrorNamesTheSystemsReason) {
    const auto r = flash({"--port", (dir / "no-such-device").string(), "--dir", "fw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ERROR: Unable to open com port (Error: 2) No such file or directory\n");
}

TEST_F(BrivanFlash, BadArgumentsGiveUsage) {
    struct Case {
        std::vector<std::string> args;
    };
    for (const auto& c : {Case{{}}, Case{{"--port"}}, Case{{"--port", ""}},
                          Case{{"--port", "x", "--baud", "fast"}},
                          Case{{"--port", "x", "--baud", "0"}}, Case{{"--port", "x", "--baud", "1"}},
                          Case{{"--port", "x", "--baud", "4294967295"}},
                          Case{{"--port", "x", "--bogus"}}}) {
        const auto r = flash(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
}

// The simulator's pty mode, as the README offers it: the port has no modem lines, so the board
// is strapped into its loader and the uploader must go on without the reset pulses.
TEST_F(BrivanFlash, WritesTheBoardOverAPseudoTerminal) {
    startSim({}, Transport::Pty);
    const auto r = flash(
        {"--port", port, "--dir", "fw", "--config", "Brivan_Default.bin", "--log", "debug.log"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lastLine(r.out), "OK") << r.out;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(sim->stop(), 0);
    UpdateScenario s{.name = "FirmwareAndConfig", .config = true};
    EXPECT_EQ(flashMismatch(s, files, oldFlash(kFlashSize), readBytes(dir / "flash.bin")), "");
    const std::string log = dir.read("debug.log");
    EXPECT_NE(log.find("Port without modem lines: no reset, the board must be in its loader"),
              std::string::npos)
        << log;
}

// Without reset wiring, a run that found our stub still running from the run before, and a
// check after it, report through that stub and say so; a stub failure there stands with its
// reason, since no reset brings the ROM loader back.
TEST_F(BrivanFlash, OverAPseudoTerminalReportsWhatReallyRuns) {
    startSim({}, Transport::Pty);
    const auto first = flash({"--port", port, "--dir", "fw", "--config", "Brivan_Default.bin"});
    ASSERT_EQ(first.exitCode, 0) << first.err;

    const auto check =
        flash({"--check", "--port", port, "--dir", "fw", "--config", "Brivan_Default.bin"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(lastLine(check.out), "CHECK OK") << check.out;
    EXPECT_NE(check.out.find("\nBoard: our stub still runs from an earlier run (no reset wiring "
                             "to reset it); the checks go through it\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("\nFlash: ID EF4016, 4 MB\n"), std::string::npos) << check.out;
    // The earlier run's write is still open in the stub: the frame is refused as out of
    // sequence, which it can only be when it arrived whole.
    EXPECT_NE(check.out.find("\nReceiving at 921600 baud: a 16 KiB data frame arrived whole (the "
                             "stub answered 0xC2, out of sequence)\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find(": ROM "), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("UART clock 5.0 MHz"), std::string::npos) << check.out;

    const auto again = flash({"--port", port, "--dir", "fw", "--log", "debug.log"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const std::string log = dir.read("debug.log");
    EXPECT_NE(log.find("Flash path: stub STUB_ESP32, still running\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Flash path: ROM loader"), std::string::npos) << log;
    ASSERT_EQ(sim->stop(), 0);
}

TEST_F(BrivanFlash, OverAPseudoTerminalAStubFailureStandsAndSaysWhy) {
    startSim({"bad-status=FLASH_DEFL_DATA:1"}, Transport::Pty);
    const auto r = flash({"--port", port, "--dir", "fw"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find("Error Flash\nThe device refused block 1 (status 1, error 0xC4): check "
                         "that the image fits the board's flash.\nThe port has no reset wiring, "
                         "so the board cannot be brought back into its ROM loader to write "
                         "through it."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(simReport().at("rom_programmed_bytes").get<int>(), 0);
}

// Each refusal before the port opens says what is wrong, naming the folder, key or file.
TEST_F(BrivanFlash, RefusesWithAClearMessage) {
    startSim();
    std::filesystem::create_directory(dir / "big");
    std::filesystem::resize_file(dir.write("big/big_generic_esp32.factory.bin", ""), 5 << 20);
    const struct {
        const char* name;
        std::string ini; // settings beside the executable
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"missing folder", "", {"--dir", "nowhere"}, "ERROR: Folder \"nowhere\" does not exist\n"},
        {"image too large",
         "",
         {"--dir", "big"},
         "ERROR: Cannot read file \"big/big_generic_esp32.factory.bin\". 5242880 bytes, more "
         "than 4194304\n"},
        {"unreadable address",
         "[CONFIG]\nConfigAddr=0x3D00OO\n",
         {"--dir", "fw"},
         "ERROR: ConfigAddr: '0x3D00OO' ist kein gültiger Integerwert\n"},
        {"unreadable rate",
         "[CONFIG]\nFastBaud=fast\n",
         {"--dir", "fw"},
         "ERROR: FastBaud: 'fast' ist kein gültiger Integerwert\n"},
        {"rate out of range",
         "[CONFIG]\nFastBaud=4294967295\n",
         {"--dir", "fw"},
         "ERROR: FastBaud: '4294967295' is not from 300 to 5000000\n"},
        {"write path not a number",
         "[CONFIG]\nNoStub=yes\n",
         {"--dir", "fw"},
         "ERROR: NoStub: 'yes' ist kein gültiger Integerwert\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "bin");
        auto args = c.args;
        args.insert(args.begin(), {"--port", port});
        const auto r = flash(args, flashWithSettings(c.ini));
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err, c.error);
    }
    // A settings file that is there but cannot be read: with ConfigAddr=0x300000 in it, the
    // defaults would send the configuration image to 0x3D0000.
    std::filesystem::remove_all(dir / "bin");
    const std::string exe = flashWithSettings("[CONFIG]\nConfigAddr=0x300000\n" +
                                              std::string(kMaxSettingsFileSize, ';'));
    const auto tooLarge = flash({"--port", port, "--dir", "fw"}, exe);
    EXPECT_EQ(tooLarge.exitCode, 1);
    EXPECT_EQ(tooLarge.err, "ERROR: Cannot read file \"" + (dir / "bin" / kSettingsFileName).string() +
                                "\". " + std::to_string(29 + kMaxSettingsFileSize) +
                                " bytes, more than " + std::to_string(kMaxSettingsFileSize) + "\n");
    std::filesystem::remove(dir / "bin" / kSettingsFileName);
    std::filesystem::create_directory(dir / "bin" / kSettingsFileName);
    const auto folder = flash({"--port", port, "--dir", "fw", "--baud", "460800"}, exe);
    EXPECT_EQ(folder.exitCode, 1);
    EXPECT_EQ(folder.err, "ERROR: Cannot read file \"" + (dir / "bin" / kSettingsFileName).string() +
                              "\". Not a regular file\n");

    // The settings overridden on the command line are not used, so they do not stop the run.
    std::filesystem::remove_all(dir / "bin");
    const auto r = flash({"--port", port, "--dir", "fw", "--baud", "460800"},
                         flashWithSettings("[CONFIG]\nFastBaud=fast\n"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(sim->stop(), 0);
}

// --check on a first board: it reports the chip, the MAC and each check, and whatever it finds,
// it sends no command that writes or erases flash.
struct BoardCheckCase {
    const char* name;
    std::vector<std::string> faults;
    int exitCode;
    std::string failedLine; // the start of the line that ends in FAILED; empty when none
    bool stubStarts;
};

class BrivanFlashCheck : public BrivanFlash, public ::testing::WithParamInterface<BoardCheckCase> {};

TEST_P(BrivanFlashCheck, ReportsTheBoardAndWritesNothing) {
    const BoardCheckCase& c = GetParam();
    startSim(c.faults, Transport::Rfc2217, {"--mac", "30:AE:A4:53:DC:B1"});
    const auto r = flash({"--check", "--port", port, "--dir", "fw", "--config", "Brivan_Default.bin"});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find("\nChip: ESP32 (chip-detect word 0x00F01D83)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nMAC: 30:AE:A4:53:DC:B1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nUART clock divider: 347 + 3/16 at 115200 baud (UART clock 40.0 MHz)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nFast rate: 921600 baud needs divider 43 + 6/16, which gives 922098 "
                         "baud (+0.05 %)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nFlash: ID EF4016, 4 MB\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nWatchdogs: RTC off, TIMG0 off, TIMG1 off\n"), std::string::npos)
        << r.out;
    if (c.failedLine.empty()) {
        EXPECT_NE(r.out.find("\nReceiving at 921600 baud: a 16 KiB data frame arrived whole (the "
                             "stub answered 0xC3, not writing)\n"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_NE(r.out.find("\nNothing was written to the flash.\n"), std::string::npos) << r.out;
    EXPECT_EQ(lastLine(r.out), c.exitCode == 0 ? "CHECK OK" : "CHECK FAILED");
    std::vector<std::string> failed;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
        if (l.ends_with("  FAILED")) failed.push_back(l);
    if (c.failedLine.empty()) {
        EXPECT_TRUE(failed.empty()) << r.out;
        // Both digests of both regions, and they agree.
        std::size_t agreeing = 0;
        for (std::size_t at = 0; (at = r.out.find(", stub the same\n", at)) != std::string::npos; ++at)
            ++agreeing;
        EXPECT_EQ(agreeing, 2u) << r.out;
    } else {
        ASSERT_EQ(failed.size(), 1u) << r.out;
        EXPECT_EQ(failed[0].rfind(c.failedLine, 0), 0u) << failed[0];
    }
    const auto report = simReport();
    EXPECT_EQ(report.at("stub_starts").get<int>(), c.stubStarts ? 1 : 0) << report.dump();
    EXPECT_EQ(report.at("programmed_bytes").get<int>(), 0) << report.dump();
    for (const char* code : {"0x02", "0x03", "0x04", "0x10", "0x12", "0xD0", "0xD1"})
        EXPECT_FALSE(report.at("commands").contains(code)) << code << " " << report.dump();
    // One data frame with no write announced, to a stub that greeted: it writes nothing.
    EXPECT_EQ(report.at("commands").value("0x11", 0), c.failedLine.empty() ? 1 : 0)
        << report.dump();
    EXPECT_TRUE(report.at("commands").contains("0x13")) << report.dump();
    EXPECT_EQ(readBytes(dir / "flash.bin"), oldFlash(kFlashSize));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BrivanFlashCheck,
    ::testing::Values(
        BoardCheckCase{"Healthy", {}, 0, "", true},
        BoardCheckCase{"OtherRom", {"rom-mismatch"}, 1, "ROM routines: no ROM routine entry at 0x", false},
        BoardCheckCase{"StubSilent", {"no-greeting"}, 1, "Stub: STUB_ESP32 did not start (", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
