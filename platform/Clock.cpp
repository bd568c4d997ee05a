#include "platform/Clock.h"

#include <thread>

namespace brivan {

Nanos SteadyClock::now() const {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyClock::sleep(Nanos d) {
    if (d > Nanos::zero()) std::this_thread::sleep_for(d);
}

void VirtualClock::sleep(Nanos d) {
    if (d > Nanos::zero()) m_now += d;
}

void VirtualClock::advanceTo(Nanos t) {
    if (t > m_now) m_now = t;
}

void BreathingClock::sleep(Nanos d) {
    // A pause is one sleep (its length is what the protocol prescribes); only a long one is
    // followed by a breath. The long waits for the device are reads, cut into slices instead.
    m_inner.sleep(d);
    if (d >= kSlice) breathe();
}

} // namespace brivan
