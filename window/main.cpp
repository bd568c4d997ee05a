// BrivanUploader: the desktop program. Creates the main window, the debug window (hidden) and
// the message box (hidden), in this order, and runs the window system's message loop.

#include "app/ExeInfo.h"
#include "app/FileIo.h"
#include "diag/uDebug.h"
#include "platform/Clock.h"
#include "ports/PortFactory.h"
#include "window/UsbWatchQt.h"
#include "window/uDebugWindow.h"
#include "window/uMain.h"
#include "window/uMessageBox.h"

#include <QApplication>

#include <filesystem>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The main window ends the program, even while the debug window is still open.
    QApplication::setQuitOnLastWindowClosed(false);
    brivan::registerFontSubstitutes();

    brivan::SteadyClock clock;
    brivan::MainEnvironment env;
    for (int i = 1; i < argc; ++i)
        env.arguments.emplace_back(argv[i]);
    env.executable = brivan::executablePath(argv[0]);
#ifdef _WIN32
    // The title and the debug copy's name follow the version resource of this very file.
    env.fileVersion = brivan::fileVersionText(env.executable);
#else
    env.fileVersion = BRIVAN_FILE_VERSION;
#endif
    env.systemPorts = brivan::systemPortNames;
    env.makePort = brivan::makePort;
    env.makeUsbSource = brivan::makeUsbEventSource;
    env.clock = &clock;
    env.endProgram = [](int code) { QCoreApplication::exit(code); };

    // What the log says before the debug window exists is kept for it.
    brivan::TDebug log;
    brivan::MemoryLogSink early;
    log.addSink(&early);
    brivan::TMain Main(log, std::move(env));
    brivan::TDebugWindow Debug(log, early.lines());
    log.removeSink(&early);
    brivan::TMsgBox MsgBox(&Main);
    Main.setWindows(&Debug, &MsgBox);

    Main.show();
    const int rc = app.exec();
    return rc != 0 ? rc : Main.exitCode();
}
