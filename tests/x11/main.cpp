// The X server tests bring their own Xvfb: it picks a free display and says which when ready.

#include "tests/x11/XSession.h"

#include <gtest/gtest.h>

#include <iostream>

// Runs the tests against a private X server: the display number comes back over a pipe, goes into
// DISPLAY, and the server is killed and reaped once the tests are done.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string xvfb = brivan::test::findProgram("Xvfb");
    if (xvfb.empty() || brivan::test::findProgram("xdotool").empty()) {
        std::cerr << "Xvfb and xdotool are needed (scripts/setup installs them)\n";
        return 1;
    }
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t server = brivan::test::detail::spawn(
        {xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, fds[1],
        -1);
    ::close(fds[1]);
    // Our write end is already closed, so a server that dies early ends the loop with an empty
    // name instead of blocking it.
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
    int rc = 1;
    {
        // The inner block destroys the application while its X server is still running.
        QGuiApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return rc;
}
