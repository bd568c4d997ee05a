#pragma once
// A desk for the Windows programs under Wine: the two programs alone in an empty folder, as a
// technician copies them (their settings file lives beside them), a folder of firmware files, and the simulated board behind COM5 (a
// pseudo-terminal that the Wine prefix maps as that port) or behind RFC 2217.

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/x11/XSession.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace brivan::test {

// The folder of the programs as the zip holds them.
inline std::filesystem::path windowsBin() {
    return std::getenv("BRIVAN_WINDOWS_BIN");
}

inline const std::vector<std::string>& programNames() {
    static const std::vector<std::string> names{"BrivanUploader.exe", "brivan-flash.exe"};
    return names;
}

// Where the prefix's COM5 points: the board's pseudo-terminal is linked there.
inline std::filesystem::path com5Link() {
    const auto device = std::filesystem::path(std::getenv("WINEPREFIX")) / "dosdevices" / "com5";
    std::error_code ec;
    return std::filesystem::read_symlink(device, ec);
}

// A Linux path as Wine's programs see it (drive Z: is the root).
inline std::string windowsPath(const std::filesystem::path& p) {
    std::string s = "Z:" + std::filesystem::absolute(p).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline nlohmann::json jsonFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in, nullptr, false);
}

struct WineDesk {
    WineDesk() {
        std::filesystem::create_directories(root / "bin");
        for (const auto& name : programNames())
            std::filesystem::copy_file(windowsBin() / name, root / "bin" / name);
        runProcess({BRIVAN_SAMPLE_FIRMWARE_EXE, (root / "fw").string()});
    }

    // The board behind COM5; returns the port name to open.
    std::string boardOnCom5(const std::vector<std::string>& faults = {}) {
        const auto link = com5Link();
        if (link.empty()) throw std::runtime_error("the Wine prefix has no dosdevices/com5 link");
        start({"--pty", link.string()}, faults);
        return "COM5";
    }
    // The board on RFC 2217; returns the port name to open (rfc2217://127.0.0.1:N).
    std::string boardOnNetwork(const std::vector<std::string>& faults = {}) {
        return start({"--rfc2217", "127.0.0.1:0"}, faults);
    }

    void writeSettings(const std::string& text) const {
        std::ofstream(root / "bin" / "BrivanUploader.ini") << text;
    }
    std::string settings() const { return root.read("bin/BrivanUploader.ini"); }

    ProcessResult flash(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{findProgram("wine"), windowsPath(root / "bin" / "brivan-flash.exe")};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, (root / "fw").string());
    }

    // The factory image as written (its header carries the flash mode and size), erased flash,
    // the configuration image at 0x3D0000, erased flash to the end of the 4 MiB.
    void expectFlashWritten() const {
        auto factory = fileBytes(root / "fw" / "brivan_generic_esp32.factory.bin");
        ASSERT_GT(factory.size(), 0x1004u);
        factory[0x1002] = 0x02;
        factory[0x1003] = 0x20;
        const auto config = fileBytes(root / "fw" / "Brivan_Default.bin");
        const auto flash = fileBytes(root / "flash.bin");
        ASSERT_EQ(flash.size(), 4u * 1024 * 1024);
        struct Region {
            std::size_t from;
            std::vector<std::uint8_t> bytes;
        };
        const std::size_t kConfigAddr = 0x3D0000;
        const std::vector<Region> regions = {
            {0, factory},
            {factory.size(), std::vector<std::uint8_t>(kConfigAddr - factory.size(), 0xFF)},
            {kConfigAddr, config},
            {kConfigAddr + config.size(),
             std::vector<std::uint8_t>(flash.size() - kConfigAddr - config.size(), 0xFF)},
        };
        for (const auto& r : regions) {
            const auto begin = flash.begin() + static_cast<std::ptrdiff_t>(r.from);
            EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), begin))
                << "flash differs in the region at 0x" << std::hex << r.from << ", 0x"
                << r.bytes.size() << " bytes";
        }
    }

    TempDir root;
    std::unique_ptr<SimProcess> sim;

private:
    std::string start(std::vector<std::string> argv, const std::vector<std::string>& faults) {
        argv.insert(argv.begin(), BRIVAN_SIM_EXE);
        argv.insert(argv.end(), {"--flash", (root / "flash.bin").string(), "--report",
                                 (root / "report.json").string()});
        for (const auto& f : faults) {
            argv.emplace_back("--fault");
            argv.push_back(f);
        }
        sim = std::make_unique<SimProcess>(argv);
        return sim->waitReady();
    }
};

} // namespace brivan::test
