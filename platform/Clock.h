#pragma once
// The one source of time for every protocol wait, so that tests run in virtual time.

#include <chrono>
#include <functional>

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

// Another clock's time, with a call after each longer sleep, and a call a reader of the port
// makes between the slices of a long wait (TComIo): a front end that runs the protocol on its
// own thread (the window) stays alive through a wait.
class BreathingClock final : public Clock {
public:
    // The longest stretch of a wait without a call.
    static constexpr std::chrono::milliseconds kSlice{50};

    explicit BreathingClock(Clock& inner) : m_inner(inner) {}
    Nanos now() const override { return m_inner.now(); }
    // Sleeps d, then calls whileWaiting when d was kSlice or longer.
    void sleep(Nanos d) override;
    // Nothing by default. May run anything of the front end's, but must not use the port.
    void setWhileWaiting(std::function<void()> whileWaiting) {
        m_whileWaiting = std::move(whileWaiting);
    }
    void breathe() {
        if (m_whileWaiting) m_whileWaiting();
    }
    bool breathes() const { return static_cast<bool>(m_whileWaiting); }

private:
    Clock& m_inner;
    std::function<void()> m_whileWaiting;
};

} // namespace brivan
