// Writes a sample factory image and a configuration image into a folder, for the demo.
// Usage: brivan-sample-firmware DIR

#include "tests/support/SampleFirmware.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace {
// A failed open leaves the stream in a failed state, so the write does nothing and the single
// check at the end covers both steps.
bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: brivan-sample-firmware DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    // With ec this reports failure without throwing, and an existing folder counts as success. A
    // folder that could not be made shows up as a failed write below.
    std::filesystem::create_directories(dir, ec);
    if (!writeFile(dir / "brivan_generic_esp32.factory.bin", brivan::test::makeFactoryImage()) ||
        !writeFile(dir / "Brivan_Default.bin", brivan::test::makeConfigImage())) {
        std::cerr << "cannot write into " << dir << "\n";
        return 1;
    }
    std::cout << dir.string() << "\n";
    return 0;
}
