// Any byte stream into the receiver: no crash, no write past the response record.

#include "link/uEsp.h"
#include "tests/support/FixedPort.h"

#include <cstdlib>
#include <memory>

using namespace brivan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static VirtualClock clock;
    auto port = std::make_unique<test::FixedPort>(size + 1);
    test::FixedPort* p = port.get();
    TComIo comIo(std::move(port), clock);
    // On the heap, with the response record last, so that an overrun leaves the allocation.
    auto slip = std::make_unique<TSlip>(comIo);
    if (size == 0) return 0;
    const bool chkDir = data[0] & 1;
    p->feed({data + 1, size - 1});
    while (p->inputLeft()) {
        const int r = slip->getPacket(10, chkDir);
        if (r > static_cast<int>(slip->Response.raw.size())) std::abort();
        if (r < 0 && r != TSlip::kTimeout && r != TSlip::kWrongDirection &&
            r != TSlip::kFrameTooLong && r != TSlip::kBadEscape)
            std::abort();
    }
    return 0;
}
