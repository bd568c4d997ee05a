#pragma once
// Plausible firmware files for tests and the demo: a factory image with the boot loader at
// 0x1000, a partition table at 0x8000 and an application at 0x10000 that carries its version in
// the application description, and a configuration image (a small file system image).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brivan::test {

inline void putLe32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Text-like filler that compresses the way program images do (roughly 2:1).
inline void fillProgramLike(std::vector<std::uint8_t>& v, std::size_t from, std::size_t to,
                            std::uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"brivan", "sensor", "task", "queue", "wifi",     "flash",
                                  "config", "error",  "ok",   "init",  "\x12\x34", "\x00\x00\x00"};
    std::size_t i = from;
    while (i < to) {
        if (rng() % 3 == 0) {
            v[i++] = static_cast<std::uint8_t>(rng());
            continue;
        }
        const std::string w = words[rng() % 12];
        for (char c : w) {
            if (i >= to) break;
            v[i++] = static_cast<std::uint8_t>(c);
        }
    }
}

inline void writeImageHeader(std::vector<std::uint8_t>& v, std::size_t at, std::uint8_t mode,
                             std::uint8_t sizeFreq, std::uint32_t entry) {
    v[at] = 0xE9;
    v[at + 1] = 1;
    v[at + 2] = mode;
    v[at + 3] = sizeFreq;
    putLe32(v, at + 4, entry);
    // Extended header (16 bytes): chip id 0 (ESP32), rest zero.
    for (std::size_t k = 8; k < 24; ++k)
        v[at + k] = 0;
}

// appSize: bytes of application image after 0x10000.
inline std::vector<std::uint8_t> makeFactoryImage(std::size_t appSize = 0x30000,
                                                  const std::string& version = "v24.3.1",
                                                  std::uint32_t seed = 1) {
    std::vector<std::uint8_t> v(0x10000 + appSize, 0xFF);
    // Second-stage boot loader, flash mode QIO and 8 MB as a build might leave them; the uploader
    // patches bytes 2 and 3 to DIO and 4 MB before writing.
    writeImageHeader(v, 0x1000, 0, 0x3F, 0x40080400);
    fillProgramLike(v, 0x1018, 0x6000, seed);
    // Partition table: entries start with AA 50.
    const char* names[] = {"nvs", "otadata", "app0", "spiffs"};
    for (int e = 0; e < 4; ++e) {
        const std::size_t at = 0x8000 + 32 * e;
        v[at] = 0xAA;
        v[at + 1] = 0x50;
        v[at + 2] = e == 2 ? 0 : 1;
        v[at + 3] = static_cast<std::uint8_t>(e == 2 ? 0x10 : 0x02);
        putLe32(v, at + 4, 0x9000 + 0x1000 * e);
        putLe32(v, at + 8, 0x1000);
        for (std::size_t k = 0; names[e][k]; ++k)
            v[at + 12 + k] = static_cast<std::uint8_t>(names[e][k]);
    }
    // Application image with its description at image offset 0x20.
    writeImageHeader(v, 0x10000, 2, 0x20, 0x400D1234);
    putLe32(v, 0x10018, 0x3F400020);
    putLe32(v, 0x1001C, static_cast<std::uint32_t>(appSize - 0x20));
    for (std::size_t k = 0x10020; k < 0x10100; ++k)
        v[k] = 0;
    putLe32(v, 0x10020, 0xABCD5432);
    for (std::size_t k = 0; k < version.size() && k < 31; ++k)
        v[0x10030 + k] = static_cast<std::uint8_t>(version[k]);
    const std::string project = "brivan";
    for (std::size_t k = 0; k < project.size(); ++k)
        v[0x10050 + k] = static_cast<std::uint8_t>(project[k]);
    fillProgramLike(v, 0x10100, v.size(), seed + 1);
    return v;
}

inline std::vector<std::uint8_t> makeConfigImage(std::size_t size = 0x8000,
                                                 std::uint32_t seed = 7) {
    std::vector<std::uint8_t> v(size, 0xFF);
    fillProgramLike(v, 0, size / 2, seed);
    const std::string magic = "littlefs";
    for (std::size_t k = 0; k < magic.size(); ++k)
        v[8 + k] = static_cast<std::uint8_t>(magic[k]);
    return v;
}

} // namespace brivan::test
