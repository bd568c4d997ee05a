#pragma once
// Ctrl+C and SIGTERM as an object the runs are given and ask, instead of a global they read.

#include <atomic>
#include <memory>

namespace brivan {

class StopSignal {
public:
    enum class Level {
        None,
        AfterBoards, // finish the boards in progress, start no more
        Now,         // end every board at once
    };
    Level level() const { return m_level.load(); }
    bool requested() const { return level() != Level::None; }
    bool now() const { return level() == Level::Now; }
    // Raises the level, never lowers it. signal: the signal that asked, for the exit code.
    void request(Level level, int signal);
    // 128 + the signal that asked last: 130 for Ctrl+C, 143 for SIGTERM; 0 when none asked.
    int exitCode() const;

private:
    std::atomic<Level> m_level{Level::None};
    std::atomic<int> m_signal{0};
};

// From construction to destruction SIGINT and SIGTERM reach stop instead of ending the program:
// the first Ctrl+C asks for AfterBoards, the second and SIGTERM for Now; a third Ctrl+C ends the
// program as the system would have. Build it before any other thread starts: on POSIX the
// signals are blocked in this thread and in every thread started after it, and one thread of
// its own takes them.
class SignalWatch {
public:
    explicit SignalWatch(StopSignal& stop);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace brivan
