// The update run against the brivan-sim process: over RFC 2217 (with the reset wiring) and over
// a pseudo-terminal (data only), in real time; and brivan-flash as a production line runs it.

#include "link/PortFactory.h"
#include "tests/support/Process.h"
#include "tests/support/UploaderBench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace brivan;
using namespace brivan::test;

namespace {

constexpr std::size_t kFlashSize = 4 * 1024 * 1024;

std::vector<std::uint8_t> readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A pseudo-terminal has no modem lines: the reset wiring is simply not there.
class NoModemLines final : public BorrowedPort {
public:
    explicit NoModemLines(std::unique_ptr<SerialPort> port)
        : BorrowedPort(*port), m_owned(std::move(port)) {}
    void setDtr(bool) override {}
    void setRts(bool) override {}

private:
    std::unique_ptr<SerialPort> m_owned;
};

enum class Transport { Rfc2217, Pty };

// The board in its own process, the uploader here, in real time.
struct ProcessRun : UploaderBench {
    ProcessRun(const UpdateScenario& s, Transport transport) : UploaderBench(s, steadyClock) {
        dir.write("flash.bin", oldFlash(kFlashSize));
        before = readBytes(dir / "flash.bin");
        std::vector<std::string> argv{BRIVAN_SIM_EXE};
        if (transport == Transport::Rfc2217)
            argv.insert(argv.end(), {"--rfc2217", "127.0.0.1:0"});
        else
            argv.push_back("--pty");
        argv.insert(argv.end(), {"--flash", (dir / "flash.bin").string(), "--report",
                                 (dir / "report.json").string()});
        for (const auto& f : s.faults)
            argv.insert(argv.end(), {"--fault", f});
        if (s.chipDetect) argv.insert(argv.end(), {"--chip-detect", std::to_string(*s.chipDetect)});
        sim = std::make_unique<SimProcess>(argv);

        std::unique_ptr<SerialPort> port = makePort();
        if (transport == Transport::Pty) port = std::make_unique<NoModemLines>(std::move(port));
        attach(std::move(port), sim->waitReady());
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
        EXPECT_EQ(report.at("loader_entries").get<int>(), 1) << report.dump();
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
        for (const auto& s : scenariosVia(via))
            if (!s.virtualOnly && (needModemLines || !s.needsModemLines)) out.push_back(s);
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
                                     n == "BadBlock" || n == "NoGreeting" || n == "Md5Refused")
                                     some.push_back(s);
                             }
                             return some;
                         }()),
                         scenarioName);

// brivan-flash against brivan-sim, two real processes.
class BrivanFlash : public ::testing::Test {
protected:
    void startSim(std::vector<std::string> faults = {}) {
        dir.write("flash.bin", oldFlash(kFlashSize));
        std::vector<std::string> argv{BRIVAN_SIM_EXE,
                                      "--rfc2217",
                                      "127.0.0.1:0",
                                      "--flash",
                                      (dir / "flash.bin").string(),
                                      "--report",
                                      (dir / "report.json").string()};
        for (const auto& f : faults)
            argv.insert(argv.end(), {"--fault", f});
        sim = std::make_unique<SimProcess>(argv);
        port = sim->waitReady();
        std::filesystem::create_directory(dir / "fw");
        dir.write("fw/brivan_generic_esp32.factory.bin", files.factory);
        dir.write("fw/Brivan_Default.bin", files.config);
    }
    ProcessResult flash(std::vector<std::string> args) {
        args.insert(args.begin(), BRIVAN_FLASH_EXE);
        return runProcess(args, dir.path().string());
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
    std::unique_ptr<SimProcess> sim;
    std::string port;
};

// Out of the box the program carries stand-in stub images only: it writes through the ROM
// loader, and the board's report shows that no stub ever ran.
class BrivanFlashCarried : public BrivanFlash, public ::testing::WithParamInterface<bool> {};

TEST_P(BrivanFlashCarried, WritesThroughTheRomLoader) {
    const bool erase = GetParam();
    startSim();
    std::vector<std::string> args{
        "--port", port, "--dir", "fw", "--config", "Brivan_Default.bin", "--log", "debug.log"};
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
    EXPECT_NE(log.find("Flash path: ROM loader, STUB_ESP32 is a development stand-in"),
              std::string::npos);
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
    ASSERT_EQ(sim->stop(), 0);
    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in);
    EXPECT_EQ(report.at("resets").get<int>(), 0) << report.dump();
}

TEST_F(BrivanFlash, BadArgumentsGiveUsage) {
    struct Case {
        std::vector<std::string> args;
    };
    for (const auto& c : {Case{{}}, Case{{"--port"}}, Case{{"--port", "x", "--baud", "fast"}},
                          Case{{"--port", "x", "--bogus"}}}) {
        const auto r = flash(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    }
}

} // namespace
