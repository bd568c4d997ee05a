#pragma once
// The uploader's side of one scenario run: the firmware files in a temporary folder, the
// uploader on a given port, a recording front end, and the run itself.

#include "app/FirmwareDiscovery.h"
#include "app/RunConfig.h"
#include "app/Uploader.h"
#include "flash/StubImages.h"
#include "tests/support/RunRecorder.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateScenarios.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>

namespace brivan::test {

struct UploaderBench {
    // The bench keeps a reference to its scenario: a temporary one would be gone by the run.
    UploaderBench(UpdateScenario&&, Clock&) = delete;
    UploaderBench(const UpdateScenario& s, Clock& clock) : scenario(s), clock(clock) {
        if (s.configAddr) files.configAddr = *s.configAddr;
        auto image = files.factory;
        switch (s.factory) {
        case FactoryFile::Good:
            break;
        case FactoryFile::Missing:
            image.clear();
            break;
        case FactoryFile::NoMagic:
            image[kBootloaderOffset] = 0x00;
            break;
        case FactoryFile::TooLarge:
            image.resize(kFlashSize + 1, 0xFF);
            break;
        case FactoryFile::Truncated:
            image.resize(kApplicationOffset);
            break;
        case FactoryFile::OtherVersion:
            image = makeFactoryImage(0x30000, "v24.9.9", 11);
            break;
        case FactoryFile::CutShort:
            image.resize(image.size() / 2);
            break;
        case FactoryFile::SameVersionOtherContent:
            image = makeFactoryImage(0x30000, "v24.3.1", 12);
            break;
        }
        if (!image.empty()) dir.write(kFactoryName, image);
        auto config = files.config;
        switch (s.configFile) {
        case ConfigFile::Good:
            break;
        case ConfigFile::Emptied:
            config.clear();
            break;
        case ConfigFile::RandomBytes:
            for (std::size_t i = 0; i < config.size(); ++i)
                config[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
            break;
        }
        dir.write(kConfigName, config);
        host.eraseRequested = s.eraseFirst;
        host.skipFirmwareRequested = s.skipFirmware;
        host.updateIndex = s.config ? 1 : 0;
        host.updateText = (dir / kConfigName).string();
        // The carried ESP32 image is our own stub; the ROM path is the NoStub setting's.
        if (s.via == Via::Rom) noStub = true;
    }

    // A stub image the run uploads, where the uploader looks for a replacement: the carried
    // ESP32 image, without a stand-in mark should it have one.
    static void writeRealStubImage(const std::filesystem::path& folder) {
        const auto carried = carriedStubImage("STUB_ESP32");
        if (!carried) throw std::runtime_error("no carried STUB_ESP32");
        std::string text(carried->begin(), carried->end());
        const std::string mark = ",\n    \"stand_in\": true";
        const auto at = text.find(mark);
        if (at != std::string::npos) text.erase(at, mark.size());
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "STUB_ESP32.json", std::ios::binary) << text;
    }

    // The port the uploader opens as portName; wrapped when the scenario tampers with the link
    // or puts a network in between.
    void attach(std::unique_ptr<SerialPort> port, const std::string& portName) {
        if (scenario.tamperMd5) {
            innerPort = std::move(port);
            port = std::make_unique<Md5TamperPort>(*innerPort, scenario.tamperFirstMd5Only);
        } else if (scenario.roundTripMs > 0) {
            innerPort = std::move(port);
            port = std::make_unique<SlowNetworkPort>(
                *innerPort, clock, std::chrono::milliseconds(scenario.roundTripMs));
        } else if (scenario.oneWayMs > 0) {
            innerPort = std::move(port);
            port = std::make_unique<LatencyPort>(*innerPort, clock,
                                                 std::chrono::milliseconds(scenario.oneWayMs));
        } else if (!scenario.duplicated.empty()) {
            innerPort = std::move(port);
            port = std::make_unique<DuplicatingPort>(
                *innerPort, clock, scenario.duplicated,
                std::chrono::milliseconds(scenario.duplicateAfterMs));
        }
        uploader = std::make_unique<Uploader>(std::move(port), clock, &log, host, dir / "stubs");
        host.port = portName;
    }

    // The run's settings as the front ends take them: from a settings file and what the
    // discovery showed the user.
    bool run() {
        dir.write("BrivanUploader.ini", "[CONFIG]\nConfigAddr=" + std::to_string(files.configAddr) +
                                            "\nFastBaud=" + std::to_string(fastBaud) +
                                            "\nNoStub=" + (noStub ? "1" : "0") + "\n");
        Settings settings(uploader->debug());
        settings.load(dir / "BrivanUploader.ini");
        FirmwareDiscoveryResult shown;
        shown.directory = dir.path();
        shown.firmwareFile = kFactoryName;
        shown.versionText = examineFactoryImage(files.factory).versionText;
        shown.firmware = fingerprintOf(dir / kFactoryName, files.factory);
        shown.configs = {fingerprintOf(dir / kConfigName, files.config)};
        RunSettings run = makeRunSettings(settings, {}, shown);
        run.pauses = pauses;
        return uploader->run(run);
    }

    // How the run ended as the front end saw it: the scenario's outcome and message box text,
    // and, whatever happened, START enabled again, the bar hidden and the port closed.
    void expectEnding(bool ok) const {
        if (scenario.error.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(host.errors.empty()) << host.errors.front();
            EXPECT_EQ(host.statuses.back(), "OK");
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(host.errors.size(), 1u);
            EXPECT_EQ(comparable(host.errors[0]), expectedError()) << host.errors[0];
            EXPECT_EQ(host.statuses.back(), "ERROR");
        }
        EXPECT_EQ(host.startHistory, (std::vector<bool>{false, true}));
        // A fallback reopens the port for its fresh reset; a refused run never opens it.
        const std::vector<bool> lamp =
            scenario.refused ? std::vector<bool>{}
            : scenario.loaderEntries > 1
                ? std::vector<bool>{true, false, true, false}
                : std::vector<bool>{true, false};
        EXPECT_EQ(host.lampHistory, lamp);
        EXPECT_EQ(uploader->lastRecord().refused, scenario.refused);
        if (scenario.refused) {
            EXPECT_FALSE(uploader->lastRecord().answered);
        }
        EXPECT_FALSE(host.progressVisible);
        EXPECT_FALSE(uploader->comIo().cPort().isOpen());
        EXPECT_TRUE(uploader->canClose());
    }

    // The row's whole text, with {factory} and {config} standing for the files' paths.
    std::string expectedError() const {
        std::string text = scenario.error;
        const std::pair<std::string, std::string> marks[] = {
            {"{factory}", (dir / kFactoryName).string()}, {"{config}", (dir / kConfigName).string()}};
        for (const auto& [mark, path] : marks)
            if (const auto at = text.find(mark); at != std::string::npos)
                text.replace(at, mark.size(), path);
        return text;
    }
    // A port failure ends in the system's error number and its description, which differ from
    // one transport to the next (none in memory, ECONNRESET over the network, EIO on a pty); the
    // rest is whole.
    std::string comparable(const std::string& text) const {
        if (scenario.error.find("(Error: ") != std::string::npos) return text;
        static const std::regex systemError(R"( \(Error: [0-9]+\)[^\n]*$)");
        return std::regex_replace(text, systemError, "");
    }

    static constexpr const char* kFactoryName = "app_generic_esp32.factory.bin";
    static constexpr const char* kConfigName = "Brivan_Default.bin";

    const UpdateScenario& scenario;
    Clock& clock;
    ScenarioFiles files;
    TempDir dir;
    // The port under a tampering wrapper; it must outlive the uploader, which closes the port.
    std::unique_ptr<SerialPort> innerPort;
    MemoryLogSink log;
    RunRecorder host;
    std::unique_ptr<Uploader> uploader;
    bool noStub = false; // the NoStub setting
    std::uint32_t fastBaud = 921600;
    bool pauses = true;  // false: --no-pause
};

} // namespace brivan::test
