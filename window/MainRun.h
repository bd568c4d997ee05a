#pragma once
// The main window's one contact with the update core: it owns the uploader (the link objects),
// runs the job behind START on the user-interface thread and is the job's front end (status
// line, progress bar, START button, message box, lamp).

#include "app/Uploader.h"

#include <filesystem>
#include <memory>

namespace brivan {

class TMain;

class MainRun final : private RunHost, private LogSink {
public:
    // Builds the uploader on port (ComIo, then Stub, then Slip; stub images may be replaced from
    // stubDir); its log goes into log. The window's lamp follows the port from now on.
    // usbSource: the USB watch's notices (none: no watch).
    MainRun(TMain& window, TDebug& log, std::unique_ptr<SerialPort> port, Clock& clock,
            const std::filesystem::path& stubDir, std::unique_ptr<UsbEventSource> usbSource = nullptr);

    // One press of START with the user's intent. Returns when the run has ended; true when it
    // ended with "OK". Errors are shown in the message box and consumed, also the one of loading
    // the stub image, which the uploader leaves to its caller.
    bool start(bool eraseFirst, bool skipFirmware);
    bool running() const { return m_uploader.running(); }
    // Whether the window may close now: never while a run is in progress.
    bool canClose() const { return m_uploader.canClose(); }
    // Closes the port when it is open.
    void DisConnect();

private:
    std::string portName() const override;
    void setStatusText(const std::string& text) override;
    std::string statusText() const override;
    void processMessages() override;
    void whileWaiting() override;
    void setProgressMax(std::uint32_t max) override;
    void setProgressPosition(std::uint32_t position) override;
    void setProgressVisible(bool visible) override;
    void setStartEnabled(bool enabled) override;
    void setPortLamp(bool on) override;
    void showError(const std::string& text) override;
    bool eraseFirst() const override { return m_erase; }
    bool skipFirmware() const override { return m_skipFirmware; }
    int selectedUpdateIndex() const override;
    std::string selectedUpdateText() const override;

    // The uploader's log lines join the program's log, which feeds the debug window.
    void appendLine(std::string_view line) override;
    void clear() override;

    TMain& m_window;
    TDebug& m_log;
    bool m_erase = false;
    bool m_skipFirmware = false;
    Uploader m_uploader;
};

} // namespace brivan
