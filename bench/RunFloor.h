#pragma once
// The least time an update run can take: the wire time of its compressed bytes, the pauses the
// run prescribes, and the device time it must wait for (the MD5 of each image it verifies). A
// real-time run that beats it is not real; the benchmarks judge our own overhead by it.

#include "app/UpdateRun.h"
#include "platform/Clock.h"
#include "platform/MemoryPort.h"
#include "sim/SimBoard.h"

#include <chrono>
#include <cstdint>
#include <istream>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace brivan::bench {

using namespace std::chrono_literals;

// The run's own pauses: the reset cycle into the loader (50 ms before, 100 ms EN pulse, 500 ms
// holding IO0), the settle after connecting, one after each block and each image, and the two
// halves of the final hard reset.
inline constexpr Nanos kResetCycleWait = 50ms + 100ms + 500ms;
inline constexpr Nanos kAfterConnectWait = kAfterConnectPause;
inline constexpr Nanos kPerBlockWait = kAfterBlockPause;
inline constexpr Nanos kPerImageWait = kAfterImagePause;
inline constexpr Nanos kHardResetWait = 2 * 200ms;

struct WrittenImage {
    std::uint64_t bytes = 0;      // as the flash holds it
    std::uint64_t compressed = 0; // as it went over the wire
};

struct RunFloor {
    Nanos wire{0};   // the compressed bytes at 10 bits each
    Nanos waits{0};  // the run's pauses
    Nanos device{0}; // the verify's MD5
    // Not part of the floor: the device's erase, inflate and programming of the images, which
    // overlaps with the wire one block deep and binds instead of it at high rates.
    Nanos flashWork{0};
    Nanos design() const { return wire + waits + device; }
};

inline Nanos perUnit(Nanos time, std::uint64_t amount, std::uint64_t unit) {
    return Nanos{
        static_cast<std::int64_t>(static_cast<double>(time.count()) * static_cast<double>(amount) /
                                  static_cast<double>(unit))};
}

// pauses: whether the run keeps its pauses after each block and image (--no-pause leaves them
// out; the reset cycle, the settle after connecting and the final reset stay).
inline RunFloor runFloor(std::span<const WrittenImage> images, std::uint32_t baud,
                         const sim::DeviceTimes& device, bool pauses = true) {
    RunFloor f;
    f.waits = kResetCycleWait + kAfterConnectWait + kHardResetWait;
    for (const WrittenImage& i : images) {
        f.wire += MemoryPort::byteTime(baud) * static_cast<std::int64_t>(i.compressed);
        const std::uint64_t blocks =
            (i.compressed + UpdateRun::kBlockSize - 1) / UpdateRun::kBlockSize;
        if (pauses) f.waits += kPerBlockWait * static_cast<std::int64_t>(blocks) + kPerImageWait;
        f.device += perUnit(device.stubMd5PerMiB, i.bytes, 1 << 20);
        const std::uint64_t blocks64k = i.bytes / 0x10000;
        const std::uint64_t sectors = (i.bytes % 0x10000 + 0xFFF) / 0x1000;
        f.flashWork += device.blockErase * static_cast<std::int64_t>(blocks64k) +
                       device.sectorErase * static_cast<std::int64_t>(sectors) +
                       perUnit(device.programPerKiB + device.inflatePerKiB, i.bytes, 1024);
    }
    return f;
}

// The images a run wrote, from its debug log (the run logs each image's size before and after
// compression).
inline std::vector<WrittenImage> writtenImages(std::istream& debugLog) {
    static const std::regex sizes(R"(ORG: (\d+) -> ZIP: (\d+))");
    std::vector<WrittenImage> images;
    for (std::string line; std::getline(debugLog, line);) {
        std::smatch m;
        if (std::regex_search(line, m, sizes))
            images.push_back({std::stoull(m[1]), std::stoull(m[2])});
    }
    return images;
}

inline double seconds(Nanos d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace brivan::bench
