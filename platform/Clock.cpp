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
    const Nanos end = m_inner.now() + d;
    for (;;) {
        const Nanos left = end - m_inner.now();
        if (left <= Nanos::zero()) return;
        if (!m_whileWaiting || left <= kSlice) return m_inner.sleep(left);
        m_inner.sleep(kSlice);
        breathe();
    }
}

} // namespace brivan
