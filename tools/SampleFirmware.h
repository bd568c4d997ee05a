#pragma once
// Plausible firmware files for the demo, the benchmarks and the tests: a factory image with the
// boot loader at 0x1000, a partition table at 0x8000 and an application at 0x10000 that carries
// its version in the application description, and a configuration image (a small file system
// image). The program parts compress the way real ESP32 builds do (to roughly 55-70 %), so that
// speed figures and the demo mean something.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brivan::sample {

// Application size of the sample the demo writes: a factory image of about 1 MB.
inline constexpr std::size_t kDemoAppSize = 0xF0000;

// Fills `out` with program-like bytes: functions of Xtensa-like instruction streams with their
// literal pools, string tables of log messages and names, and data tables.
void fillProgramLike(std::span<std::uint8_t> out, std::uint32_t seed);

// A factory image: 0x10000 bytes of boot loader and partition table, then `appSize` bytes of
// application image.
std::vector<std::uint8_t> makeFactoryImage(std::size_t appSize = 0x30000,
                                           const std::string& version = "v24.3.1",
                                           std::uint32_t seed = 1);

// A configuration image: "littlefs" at offset 8, the first half used, the rest erased.
std::vector<std::uint8_t> makeConfigImage(std::size_t size = 0x8000, std::uint32_t seed = 7);

} // namespace brivan::sample
