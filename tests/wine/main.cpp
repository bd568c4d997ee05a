// The Windows programs under Wine, driven from Linux: an Xvfb of their own with openbox, the
// simulated board on a pseudo-terminal mapped as COM5 or on RFC 2217. scripts/windows prepares
// the Wine prefix and names the folder of the Windows programs.

#include "tests/wine/WineDesk.h"

#include <gtest/gtest.h>

#include <iostream>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    using namespace brivan::test;
    for (const char* need : {"BRIVAN_WINDOWS_BIN", "BRIVAN_WINDOWS_ZIP", "BRIVAN_WINE_PROBE", "WINEPREFIX"}) {
        if (!std::getenv(need) || !*std::getenv(need)) {
            std::cerr << need << " is not set: run these tests through scripts/windows\n";
            return 1;
        }
    }
    for (const char* program : {"Xvfb", "xdotool", "openbox", "wine", "cmake"}) {
        if (findProgram(program).empty()) {
            std::cerr << program << " is needed (scripts/setup installs it)\n";
            return 1;
        }
    }
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t server = detail::spawn({findProgram("Xvfb"), "-displayfd", "1", "-screen", "0",
                                        "1280x1024x24", "-nolisten", "tcp"},
                                       fds[1], -1);
    ::close(fds[1]);
    std::string display;
    for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';)
        display += c;
    ::close(fds[0]);
    if (display.empty()) {
        std::cerr << "Xvfb did not start\n";
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        return 1;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Frames, placement and focus as on a desktop.
    const int devNull = ::open("/dev/null", O_WRONLY);
    const pid_t wm = detail::spawn({findProgram("openbox"), "--sm-disable"}, devNull, devNull);
    int rc = 1;
    {
        QGuiApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    // Wine's server and its helpers outlive the programs for a while: end them with the display.
    runProcess({findProgram("wineserver"), "-k"});
    for (pid_t pid : {wm, server}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return rc;
}
