#include "link/uEsp.h"
#include "tests/support/Bytes.h"
#include "tests/support/FixedPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace brivan;
using brivan::test::hex;

// Counts heap allocations while armed, to show that framing allocates nothing per command.
// This replaces the global operator new, so it lives in a test program of its own.
static std::atomic<bool> g_countAllocations{false};
static std::atomic<int> g_allocations{0};

void* operator new(std::size_t n) {
    if (g_countAllocations) ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// GCC cannot see that the replaced operator new above is what returned these pointers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

TEST(Framing, SendAndReceiveAllocateNothing) {
    VirtualClock clock;
    auto p = std::make_unique<test::FixedPort>();
    test::FixedPort* port = p.get();
    auto comIo = std::make_unique<TComIo>(std::move(p), clock);
    auto slip = std::make_unique<TSlip>(*comIo);
    std::vector<std::uint8_t> block(16400, 0xDB);
    auto answer = hex("C0 01 11 02 00 00 00 00 00 00 00 C0");
    port->feed(answer);
    // The counter must see an allocation, or a zero below would prove nothing.
    g_countAllocations = true;
    auto probe = std::make_unique<int>(1);
    g_countAllocations = false;
    ASSERT_EQ(g_allocations.load(), 1);

    g_allocations = 0;
    g_countAllocations = true;
    const TFields fields{16384, 3, 0, 0};
    slip->sendPacket(0x11, fields.bytes(), std::span(block).first(16384));
    const int result = slip->getPacket(100, true);
    g_countAllocations = false;
    EXPECT_EQ(result, 10);
    EXPECT_EQ(g_allocations.load(), 0);
}

} // namespace
