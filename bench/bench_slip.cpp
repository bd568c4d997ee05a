// Framing and unframing of one full compressed data block (16 KiB), reported per byte.

#include "link/uEsp.h"
#include "tests/support/FixedPort.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace brivan;

namespace {

// The fixed seed yields the same bytes in every run, so the number of bytes that need escaping,
// and with it the work measured, stays the same between runs.
std::vector<std::uint8_t> randomBlock(std::size_t n) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// The raw pointer keeps the port reachable for feed, rewind and written after comIo has taken
// ownership. clock is declared before comIo, and comIo before slip, so that each outlives its
// user.
struct Fixture {
    Fixture() {
        auto p = std::make_unique<test::FixedPort>(70000);
        port = p.get();
        comIo = std::make_unique<TComIo>(std::move(p), clock);
        slip = std::make_unique<TSlip>(*comIo);
    }
    VirtualClock clock;
    test::FixedPort* port;
    std::unique_ptr<TComIo> comIo;
    std::unique_ptr<TSlip> slip;
};

void BM_FrameDataBlock(benchmark::State& state) {
    Fixture f;
    const auto block = randomBlock(16384);
    for (auto _ : state) {
        const TFields fields{16384, 3, 0, 0};
        f.slip->sendPacket(0x11, fields.bytes(), block);
        benchmark::DoNotOptimize(f.port->written().data());
    }
    // 16,384 bytes of block plus 16 for the fields; bytes added by escaping are not counted.
    state.SetBytesProcessed(state.iterations() * 16400);
    // kIsRate divides the byte count by the elapsed time and kInvert turns that into time per
    // byte.
    state.counters["ns/byte"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 16400,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameDataBlock);

void BM_UnframeDataBlock(benchmark::State& state) {
    Fixture f;
    // A response-sized frame is tiny; unframe a whole escaped 16 KiB frame to measure the loop.
    auto block = randomBlock(16384 - 8);
    // The delimiter and an 8-byte header. With the 16,376 payload bytes the unescaped content is
    // 16,384 bytes, the number reported below.
    std::vector<std::uint8_t> frame{0xC0, 0x01, 0x11, 0x00, 0x00, 0, 0, 0, 0};
    for (auto b : block) {
        if (b == 0xC0) {
            frame.push_back(0xDB);
            frame.push_back(0xDC);
        } else if (b == 0xDB) {
            frame.push_back(0xDB);
            frame.push_back(0xDD);
        } else {
            frame.push_back(b);
        }
    }
    frame.push_back(0xC0);
    f.port->feed(frame);
    for (auto _ : state) {
        // Without the rewind the second iteration would find the fed frame already consumed.
        f.port->rewind();
        benchmark::DoNotOptimize(f.slip->getPacket(100, true));
    }
    state.SetBytesProcessed(state.iterations() * 16384);
    state.counters["ns/byte"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 16384,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnframeDataBlock);

} // namespace

BENCHMARK_MAIN();
