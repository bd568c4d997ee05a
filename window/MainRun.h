#pragma once
// The main window's one contact with the update core: it owns the uploader (the link objects)
// and runs the job behind START on a thread of its own. The window stays a view: it learns the
// run's status, progress, lamp, errors, log lines and end through queued signals, and its own
// state (a run in progress or not) decides START and the close.

#include "app/Uploader.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <memory>

namespace brivan {

class TMain;

// The run's front end. A call on the window's thread (the USB watch, a close of the port) acts
// at once; a call from the run's thread reaches the window as a queued signal. What the run
// reads of the window was taken as START was pressed, except the update list, which decides
// when the run gets to it.
class RunFront final : public QObject, public RunHost, public LogSink {
    Q_OBJECT
public:
    explicit RunFront(TMain& window);

    // Takes what the run reads of the window, as START is pressed.
    void prepare(bool eraseFirst, bool skipFirmware);
    // The update list's choice for the run's thread; at every change of the list.
    void updateListChanged();
    // The window has answered the error box the run is waiting for.
    void answered() { m_answered.release(); }
    // The window is going: a run waiting for its error box goes on.
    void abandon();
    // Ends the run's part: the end signal.
    void finish(bool ok) { Q_EMIT runEnded(ok); }

    std::string portName() const override;
    void setStatusText(const std::string& text) override;
    std::string statusText() const override;
    // Nothing: the run has its own thread, the window's loop runs on.
    void processMessages() override {}
    void setProgressMax(std::uint32_t max) override { Q_EMIT progressMaxChanged(max); }
    void setProgressPosition(std::uint32_t position) override {
        Q_EMIT progressPositionChanged(position);
    }
    void setProgressVisible(bool visible) override { Q_EMIT progressVisibleChanged(visible); }
    void setStartEnabled(bool enabled) override { Q_EMIT startEnabledChanged(enabled); }
    void setPortLamp(bool on) override { Q_EMIT portLampChanged(on); }
    // Shows the box; from the run's thread it returns once the box is answered, so the run ends
    // after it, as it did on the window's thread.
    void showError(const std::string& text) override;
    bool eraseFirst() const override { return m_erase; }
    bool skipFirmware() const override { return m_skipFirmware; }
    int selectedUpdateIndex() const override;
    std::string selectedUpdateText() const override;

    // The uploader's log lines join the program's log, which feeds the debug window.
    void appendLine(std::string_view line) override;
    void clear() override { Q_EMIT logCleared(); }

Q_SIGNALS:
    void statusChanged(const QString& text);
    void progressMaxChanged(quint32 max);
    void progressPositionChanged(quint32 position);
    void progressVisibleChanged(bool visible);
    void startEnabledChanged(bool enabled);
    void portLampChanged(bool on);
    void errorRaised(const QString& text);
    void lineLogged(const QString& line);
    void logCleared();
    void runEnded(bool ok);

private:
    bool onWindowThread() const { return QThread::currentThread() == thread(); }

    TMain& m_window;
    bool m_erase = false;
    bool m_skipFirmware = false;
    std::string m_port;
    mutable QMutex m_mutex; // the three below
    std::string m_status;
    int m_updateIndex = 0;
    std::string m_updateText;
    QSemaphore m_answered;
    std::atomic<bool> m_abandoned{false};
};

class MainRun final : public QObject {
public:
    // Builds the uploader on port (ComIo, then Stub, then Slip; stub images may be replaced from
    // stubDir); its log goes into log. The window's lamp follows the port from now on.
    // usbSource: the USB watch's notices (none: no watch); it is driven by this thread's loop.
    MainRun(TMain& window, TDebug& log, std::unique_ptr<SerialPort> port, Clock& clock,
            const std::filesystem::path& stubDir, std::unique_ptr<UsbEventSource> usbSource = nullptr);
    // Waits for a run in progress to end.
    ~MainRun() override;

    // One press of START with the user's intent. Starts the run on its thread and returns; false
    // when none started (one is in progress, or the settings refuse: the box says why).
    bool start(bool eraseFirst, bool skipFirmware);
    // From the press of START to the run's end signal.
    bool running() const { return m_running; }
    // Whether the window may close now: never while a run is in progress.
    bool canClose() const { return !m_running; }
    // Closes the port when it is open and no run uses it.
    void DisConnect();

    // The run's side, for tests: its signals, and the thread's loop that runs the job.
    RunFront& front() { return m_front; }
    QObject& runContext() { return *m_context; }

private:
    void connectFront();
    void ended();

    TMain& m_window;
    TDebug& m_log;
    RunFront m_front;
    Uploader m_uploader;
    QThread m_thread;
    QObject* m_context; // lives on m_thread, deleted with its end
    bool m_running = false;
};

} // namespace brivan
