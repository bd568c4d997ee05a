#pragma once
// The main window: firmware and version found in the current folder, the update list, START,
// and the footer with the port list, the port lamp, the progress bar and the status bar.

#include "app/FirmwareDiscovery.h"
#include "app/Settings.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"

#include <QComboBox>
#include <QList>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace brivan {

class MainRun;
class TDebug;
class TDebugWindow;
class TMsgBox;
class UsbEventSource;

// The port lamp: a round lamp, dark when off, bright green when lit.
class TLed final : public QWidget {
public:
    explicit TLed(QWidget* parent);
    void setLit(bool lit);
    bool isLit() const { return m_lit; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_lit = false;
};

// A drop-down list that tells its owner before it opens, so the owner can refill it.
class TDropDownList final : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> onDropDown;
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Everything the window takes from outside: the command line, where the executable is, the
// program's version, and the sources of ports and time (tests give their own).
struct MainEnvironment {
    std::vector<std::string> arguments; // the command line without the program name
    std::filesystem::path executable;   // full path: settings file, stub folder, debug copy
    std::string fileVersion;            // "major.minor.release.build"
    std::function<std::vector<std::string>()> systemPorts;
    std::function<std::unique_ptr<SerialPort>()> makePort;
    Clock* clock = nullptr;
    // Ends the message loop with an exit code; tests record the call instead.
    std::function<void(int)> endProgram;
    // Where the USB watch's notices come from; without it there is no watch.
    std::function<std::unique_ptr<UsbEventSource>()> makeUsbSource;
};

// Major, minor and release of a version text such as "1.6.3.0"; -1 for a field that is missing
// or not a number.
std::array<int, 3> versionNumbers(std::string_view fileVersion);
// Whether one of the arguments is the debug switch: "-" or "/" followed by "d" or "D".
bool hasDebugSwitch(const std::vector<std::string>& arguments);
// The debug copy's file name: the extension (from the name's last full stop) replaced by
// "major.minor.release" and, on Windows, ".exe" ("BrivanUploader.exe" ->
// "BrivanUploader1.6.3.exe").
std::string versionedCopyName(const std::string& fileName, const std::array<int, 3>& version);
// Stand-ins for the Windows fonts the windows are designed with, where they are missing:
// metric-compatible faces on Linux, Windows' dialog face on a Windows without them (Wine).
void registerFontSubstitutes();

// A window's outer frame as it may stay on a desktop of the given screens (their available
// areas): as it is while its title bar, the top titleHeight pixels, lies wholly on them;
// otherwise moved, whole, onto the screen nearest to it.
QRect keptOnScreen(const QRect& frame, int titleHeight, const QList<QRect>& screens);
// Where a frame of the given size stands beside Main's frame, top to top: to its right, else to
// its left, else over it; always whole on the screen nearest to Main.
QRect besideMain(const QRect& main, const QSize& frame, const QList<QRect>& screens);
// The available areas of the desktop's screens.
QList<QRect> desktopScreens();

class TMain final : public QWidget {
public:
    static constexpr int kClientWidth = 397;
    static constexpr int kClientHeight = 273;
    // What the status line says for a while when a close is refused during a run.
    static constexpr const char* kCloseRefusedText = "Close after the run has ended";
    static constexpr int kCloseRefusedShowTime = 2500; // ms
    // Room beside the text of a port in the open list: margins and a scroll bar.
    static constexpr int kPortListPadding = 32;

    // FormCreate: the title from the version, the settings file loaded.
    TMain(TDebug& log, MainEnvironment environment);
    ~TMain() override;

    // The other two windows of the program, created after this one.
    void setWindows(TDebugWindow* debugWindow, TMsgBox* msgBox);

    // 0 while the program runs normally; 1 once a failed discovery has ended it.
    int exitCode() const { return m_exitCode; }
    bool running() const;
    Settings& settings() { return m_settings; }
    MainRun* link() { return m_run.get(); }

    // The full name of the port chosen in cbPort (what the list shows may be shorter); empty
    // when none is.
    std::string selectedPort() const;

    // The status line, the first panel of the status bar.
    QString statusLine() const;
    void setStatusLine(const QString& text);

    // Set by the firmware discovery, read by the run.
    std::string FirmwareFile;
    std::string ProgTitle;
    std::uint32_t ConfigAddr = kDefaultConfigAddr;
    std::uint32_t FastBaud = kDefaultFastBaud;
    std::int32_t UpdateMode = kDefaultUpdateMode;

    QLabel* Label1 = nullptr;
    QLabel* labFwFile = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* labFileVersion = nullptr;
    QComboBox* cbUpdate = nullptr;
    QPlainTextEdit* memoInfo = nullptr;
    QPushButton* butStart = nullptr;
    QWidget* JvFooter1 = nullptr;
    QLabel* Label2 = nullptr;
    TDropDownList* cbPort = nullptr;
    TLed* LED1 = nullptr;
    QProgressBar* pBar = nullptr;
    QWidget* sBar = nullptr;
    std::array<QLabel*, 3> sBarPanels{};
    QTimer Timer1;

    void Timer1Timer();
    void cbUpdateChange();
    void butStartClick();
    void cbPortDropDown();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    // The parts of buildControls below the START button, and the window's two timers.
    void buildFooter();
    void buildStatusBar();
    void setUpTimers();
    void FormShow();
    void FormClose();
    void fillPortList(const std::string& wanted);
    void restorePlacement();
    void restoreActiveControl();
    void savePlacement();
    void debugMode();
    // Moves the debug window beside Main; where it goes.
    QPoint placeDebugWindow();
    void showError(const std::string& text);
    void refuseCloseVisibly();

    TDebug& m_log;
    MainEnvironment m_env;
    std::array<int, 3> m_version{};
    Settings m_settings;
    TDebugWindow* Debug = nullptr;
    TMsgBox* MsgBox = nullptr;
    std::unique_ptr<MainRun> m_run;
    std::optional<Qt::KeyboardModifiers> m_clickKeys;
    bool m_shown = false;
    // Start-up: the debug window follows Main (see debugMode).
    QTimer m_debugFollow;
    int m_debugFollowTicks = 0;
    static constexpr int kDebugFollowTicks = 60;
    QRect m_debugFollowedFrame;
    int m_debugStillTicks = 0;
    static constexpr int kDebugStillTicks = 8;
    bool m_placementSaved = false;
    std::string m_activeControl; // the focused control as saved, given the focus at the show
    int m_exitCode = 0;
    // What the discovery found and the window shows; the run writes this.
    FirmwareDiscoveryResult m_found;

    friend class MainRun;
};

} // namespace brivan
