// brivan-sample-firmware: writes a sample factory image and a configuration image into a folder,
// for the demo and the benchmarks.

#include "tools/SampleFirmware.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// A stream that failed to open stays failed through the write, so the one test at the end covers
// opening too.
bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a sample factory image (brivan_generic_esp32.factory.bin) and a "
                 "configuration image (Brivan_Default.bin) into DIR.",
                 "brivan-sample-firmware"};
    std::string dir;
    std::size_t appSize = brivan::sample::kDemoAppSize;
    std::string version = "v24.3.1";
    std::uint32_t seed = 1;
    app.add_option("DIR", dir, "folder to write into (created when missing)")->required();
    // The default 0xF0000 plus the 0x10000 bytes before the application makes 0x100000, exactly 1
    // MiB; the upper limit 0xFF0000 makes 0x1000000, 16 MiB. A value outside the range fails in
    // parse and ends with code 2.
    app.add_option("--app-size", appSize,
                   "bytes of application image after 0x10000 (default: a 1 MB factory image)")
        ->check(CLI::Range(std::size_t{0x100}, std::size_t{0x1000000 - 0x10000}));
    app.add_option("--version", version, "version text in the application description");
    app.add_option("--seed", seed, "seed of the generated content");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
        // would print to the error stream and return 2.
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "brivan-sample-firmware: " << e.what() << "\n\n" << app.help();
        return 2;
    }

    const std::filesystem::path folder = dir;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder that already exists leaves ec clear, while the call returns false, so ec is what
    // decides.
    if (ec) {
        std::cerr << "brivan-sample-firmware: cannot create " << folder << ": " << ec.message()
                  << "\n";
        return 1;
    }
    // The configuration image takes its defaults, so the options change only the factory image; it
    // is not built when the first write fails.
    if (!writeFile(folder / "brivan_generic_esp32.factory.bin",
                   brivan::sample::makeFactoryImage(appSize, version, seed)) ||
        !writeFile(folder / "Brivan_Default.bin", brivan::sample::makeConfigImage())) {
        std::cerr << "brivan-sample-firmware: cannot write into " << folder << "\n";
        return 1;
    }
    std::cout << folder.string() << "\n";
    return 0;
}
