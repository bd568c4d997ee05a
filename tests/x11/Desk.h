#pragma once
// The program installed for a real-window test: its folder with the settings file, a folder of
// firmware files to start it in, the simulated board, and what the window shows where.

#include "tests/x11/XSession.h"

#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace brivan::test {

inline const QPoint kStart(94 + 211 / 2, 151 + 25 / 2);
inline const QRect kFirmwareName(130, 16, 259, 20); // labFwFile past the "---" it shows at first
inline const QRect kStartButton(94, 151, 211, 25);
inline const QPoint kLamp(124 + 8, 196 + 27 + 8);

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline nlohmann::json readJson(const std::filesystem::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in, nullptr, false);
}

// The program installed in a folder of its own (its settings file lives beside it), a folder of
// firmware files to start it in, and the simulated board's files.
struct Desk {
    explicit Desk(bool firmware) {
        std::filesystem::create_directories(root / "bin");
        std::filesystem::copy_file(BRIVAN_UPLOADER_EXE, exe());
        if (firmware)
            runProcess({BRIVAN_SAMPLE_FIRMWARE_EXE, (root / "fw").string()});
        else
            std::filesystem::create_directories(root / "fw");
    }
    std::filesystem::path exe() const { return root / "bin" / "BrivanUploader"; }

    // The board on RFC 2217, listed in NetPorts and chosen in ComPort; more settings after it.
    void board(std::vector<std::string> faults = {}, const std::string& moreSettings = {},
               bool realtime = false) {
        std::vector<std::string> argv{BRIVAN_SIM_EXE,
                                      "--rfc2217",
                                      "127.0.0.1:0",
                                      "--flash",
                                      (root / "flash.bin").string(),
                                      "--report",
                                      (root / "report.json").string()};
        for (auto& f : faults) {
            argv.emplace_back("--fault");
            argv.push_back(f);
        }
        if (realtime) argv.emplace_back("--realtime");
        sim = std::make_unique<SimProcess>(argv);
        port = sim->waitReady();
        std::ofstream(root / "bin" / "BrivanUploader.ini")
            << "[CONFIG]\nComPort=" << port << "\nNetPorts=" << port << "\n"
            << moreSettings;
    }

    void start(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv{exe().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        app = std::make_unique<GuiProcess>(argv, (root / "fw").string(),
                                           (root / "app.log").string());
        mainWindow = waitForWindow("^Brivan Uploader v1\\.6\\.3$");
    }
    std::string settings() const {
        std::ifstream in(root / "bin" / "BrivanUploader.ini");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    bool discovered() const {
        return waitUntil([&] {
            return countPixels(grab(mainWindow), kFirmwareName, [](QColor c) {
                       return c.red() > 90 && c.green() < 70 && c.blue() < 70;
                   }) > 30;
        });
    }
    // START's caption is black while it can be pressed and grey while a run holds it.
    bool startEnabled() const {
        return countPixels(grab(mainWindow), kStartButton, [](QColor c) {
                   return c.red() < 40 && c.green() < 40 && c.blue() < 40;
               }) > 40;
    }
    bool lampLit() const { return grab(mainWindow).pixelColor(kLamp).green() > 200; }

    TempDir root;
    std::string port;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<GuiProcess> app;
    std::string mainWindow;
};

} // namespace brivan::test
