#pragma once
// The uploader assembled: the objects an update run works with, owned in one place, and the run
// as one call. Every front end (the window, brivan-flash, the tests) builds one of these from a
// port, a clock, a log sink and its RunHost, and only adapts it.

#include "app/UpdateRun.h"
#include "diag/uDebug.h"
#include "flash/uStub.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "link/U_Usb.h"
#include "link/uComIo.h"
#include "link/uEsp.h"

#include <filesystem>
#include <memory>

namespace brivan {

class Uploader {
public:
    // port: the one serial port; ConnectESP names and opens it, the run closes it, and the
    // host's lamp follows it. clock: every wait of the protocol. logSink: receives the debug
    // log (may be null; more sinks through debug()). host: the front end; it must outlive the
    // Uploader. stubOverrideDir: the "stubs" folder beside the executable, or empty (see TStub).
    // usbSource: where the USB watch's notices come from (none: no watch); the watch compares
    // with the host's portName and shows what its handlers throw with the host's showError.
    Uploader(std::unique_ptr<SerialPort> port, Clock& clock, LogSink* logSink, RunHost& host,
             std::filesystem::path stubOverrideDir = {},
             std::unique_ptr<UsbEventSource> usbSource = nullptr);
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // One update run, the press of START. Returns true when it ended with "OK". Errors inside
    // the run reach the host's showError and are consumed; an error while loading the stub image
    // propagates (nothing has been touched then). The host's processMessages may re-enter the
    // front end; a second run started from there throws std::logic_error.
    bool run(const RunSettings& settings);

    // What the last run found and did (its board, images and error).
    const RunRecord& lastRecord() const { return m_record; }

    // A run is in progress (the call of run() has not returned).
    bool running() const { return m_running; }
    // Whether the front end may close now. Never during a run: the run still uses the port, the
    // host and the log, and would return into a window that is gone. A window asks this in its
    // close handler and ignores the close while it is false.
    bool canClose() const { return !m_running; }

    // The owned objects, for front ends (closing the port at shutdown, log sinks of debug) and
    // for tests of single commands. comIo's lamp callbacks are taken: they drive the host's
    // setPortLamp.
    TComIo& comIo() { return m_comIo; }
    TSlip& slip() { return m_slip; }
    TStub& stub() { return m_stub; }
    TDebug& debug() { return m_debug; }
    // What a connection (TeMain, TEsp) is built from.
    EspLink link() { return EspLink{m_comIo, m_slip, m_debug, m_host}; }

private:
    RunHost& m_host;
    TDebug m_debug;
    TComIo m_comIo;
    TSlip m_slip{m_comIo};
    TStub m_stub;
    bool m_running = false;
    RunRecord m_record;
};

} // namespace brivan
