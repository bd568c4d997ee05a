/*
 * Turns Ctrl+C, SIGTERM and console events into a level that running work polls, plus the signal
 * number behind the exit code. On Windows a console handler finds the StopSignal through a static
 * pointer; elsewhere a thread owned by the watch collects the blocked signals. Both paths count
 * Ctrl+C presses through onInterrupt.
 */
#include "cli/StopSignal.h"

#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <thread>
#include <time.h>
#endif

namespace brivan {

void StopSignal::request(Level level, int signal) {
    // A failed exchange reloads before, so the loop retries against the current level and ends
    // once that is at least as high as the one asked for.
    Level before = m_level.load();
    while (before < level && !m_level.compare_exchange_weak(before, level)) {
    }
    m_signal = signal;
}

int StopSignal::exitCode() const {
    const int signal = m_signal.load();
    return signal == 0 ? 0 : 128 + signal;
}

namespace {

// Ctrl+C number count of this program; the third ends it.
void onInterrupt(StopSignal& stop, int count) {
    // _Exit runs no destructors or exit handlers, so the third press works even when the run no
    // longer responds.
    if (count >= 3) std::_Exit(128 + SIGINT);
    stop.request(count == 1 ? StopSignal::Level::AfterBoards : StopSignal::Level::Now, SIGINT);
}

} // namespace

#ifdef _WIN32

namespace {
// The console's handler gets no context: the one watch of the program is found here.
std::atomic<StopSignal*> s_stop{nullptr};
std::atomic<int> s_interrupts{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    StopSignal* stop = s_stop.load();
    if (stop == nullptr) return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        onInterrupt(*stop, ++s_interrupts);
        return TRUE;
    }
    // Closing the console or ending the session: as SIGTERM.
    stop->request(StopSignal::Level::Now, SIGTERM);
    return TRUE;
}
} // namespace

struct SignalWatch::Impl {};

SignalWatch::SignalWatch(StopSignal& stop) {
    s_stop = &stop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatch::~SignalWatch() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    s_stop = nullptr;
}

#else

struct SignalWatch::Impl {
    sigset_t signals{};
    std::atomic<bool> done{false};
    std::thread thread;
};

SignalWatch::SignalWatch(StopSignal& stop) : m_impl(std::make_unique<Impl>()) {
    sigemptyset(&m_impl->signals);
    sigaddset(&m_impl->signals, SIGINT);
    sigaddset(&m_impl->signals, SIGTERM);
    // Must precede the thread's start: the new thread inherits this mask, and sigtimedwait needs
    // the signals blocked to collect them.
    pthread_sigmask(SIG_BLOCK, &m_impl->signals, nullptr);
    m_impl->thread = std::thread([&stop, impl = m_impl.get()] {
        int interrupts = 0;
        // The 100 ms timeout lets the loop notice done without a signal, so the destructor's join
        // waits about that long at most.
        const timespec slice{0, 100'000'000};
        while (!impl->done) {
            const int signal = sigtimedwait(&impl->signals, nullptr, &slice);
            if (signal == SIGINT)
                onInterrupt(stop, ++interrupts);
            else if (signal == SIGTERM)
                stop.request(StopSignal::Level::Now, SIGTERM);
        }
    });
}

SignalWatch::~SignalWatch() {
    m_impl->done = true;
    m_impl->thread.join();
}

#endif

} // namespace brivan
