#pragma once
// The main window's one contact with the update core: it owns the link objects, runs the job
// behind START on the user-interface thread and is the job's front end (status line, progress
// bar, START button, message box, lamp).

#include "app/UpdateRun.h"
#include "flash/uStub.h"
#include "link/Clock.h"
#include "link/SerialPort.h"
#include "link/uComIo.h"
#include "link/uEsp.h"

#include <filesystem>
#include <memory>

namespace brivan {

class TMain;

class MainRun final : private RunHost {
public:
    // Creates ComIo on port, then Stub (stub images may be replaced from stubDir), then Slip;
    // the window's lamp follows the port from now on.
    MainRun(TMain& window, TDebug& log, std::unique_ptr<SerialPort> port, Clock& clock,
            const std::filesystem::path& stubDir);
    ~MainRun() override;

    // One press of START with the user's intent. Returns when the run has ended; true when it
    // ended with "OK". Errors are shown in the message box and consumed, also the one of loading
    // the stub image, which the job leaves to its caller.
    bool start(bool eraseFirst, bool skipFirmware);
    bool running() const { return m_running; }
    // Closes the port when it is open.
    void DisConnect();
    bool portOpen();

private:
    std::string portName() const override;
    void setStatusText(const std::string& text) override;
    std::string statusText() const override;
    void processMessages() override;
    void setProgressMax(std::uint32_t max) override;
    void setProgressPosition(std::uint32_t position) override;
    void setProgressVisible(bool visible) override;
    void setStartEnabled(bool enabled) override;
    void showError(const std::string& text) override;
    bool ctrlHeld() const override { return m_erase; }
    bool shiftHeld() const override { return m_skipFirmware; }
    int selectedUpdateIndex() const override;
    std::string selectedUpdateText() const override;

    TMain& m_window;
    TDebug& m_log;
    TComIo ComIo;
    TStub Stub;
    TSlip Slip;
    bool m_running = false;
    bool m_erase = false;
    bool m_skipFirmware = false;
};

} // namespace brivan
