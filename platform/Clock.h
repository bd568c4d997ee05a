#pragma once
// The one source of time for every protocol wait, so that tests run in virtual time.

#include <chrono>

namespace brivan {

using Nanos = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin.
    virtual Nanos now() const = 0;
    // Blocks for d (steady clock) or advances the time by d (virtual clock). d <= 0 returns at
    // once.
    virtual void sleep(Nanos d) = 0;
};

class SteadyClock final : public Clock {
public:
    Nanos now() const override;
    void sleep(Nanos d) override;
};

// Time moves only when someone waits: a sleep or a read that times out advances it.
class VirtualClock final : public Clock {
public:
    Nanos now() const override { return m_now; }
    void sleep(Nanos d) override;
    // Moves the time forward to t; never backwards.
    void advanceTo(Nanos t);

private:
    Nanos m_now{0};
};

} // namespace brivan
