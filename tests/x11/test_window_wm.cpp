// BrivanUploader under a window manager (openbox), as on a technician's desktop: frames, title
// bar buttons, placement and Alt+F4 exist only there.

#include "tests/x11/Desk.h"

#include <gtest/gtest.h>


namespace brivan::test {
namespace {

const QRect kPortList(22, 196 + 24, 88, 23);
const QPoint kUpdateList(22 + 347 / 2, 68 + 11);

class WindowWithWm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(wm.ready()) << "openbox did not start"; }

    // The window manager's close (Alt+F4) on a window.
    static void closeByWm(const std::string& windowId) {
        xdotool({"windowactivate", "--sync", windowId});
        xdotool({"key", "alt+F4"});
    }
    // The program's frame once the window manager has framed it and it no longer moves.
    static QRect settledFrame(const std::string& windowId) {
        QRect last;
        waitUntil([&] {
            const QRect now = frameRect(windowId);
            const bool settled = now == last && now.height() > kClientHeight;
            last = now;
            return settled;
        });
        return last;
    }
    static constexpr int kClientHeight = 273;

    Desk desk{true};
    WindowManager wm{desk.root.path()};
};

TEST_F(WindowWithWm, StartCloseStartLeavesTheFrameWhereItWas) {
    desk.board({}, "[Main]\nNormPos=200,150,601,447\n");
    QRect first;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        desk.start();
        ASSERT_TRUE(desk.discovered());
        const QRect frame = settledFrame(desk.mainWindow);
        EXPECT_EQ(frame.topLeft(), QPoint(200, 150)) << "the saved frame position is the frame's";
        if (round == 0) first = frame;
        EXPECT_EQ(frame, first);
        closeByWm(desk.mainWindow);
        ASSERT_EQ(desk.app->waitExit(), 0);
        // The outer frame, title bar included: left, top, right, bottom.
        const std::string saved = "NormPos=200,150," + std::to_string(frame.left() + frame.width()) +
                                  "," + std::to_string(frame.top() + frame.height()) + "\n";
        EXPECT_NE(desk.settings().find(saved), std::string::npos) << desk.settings();
    }
}

TEST_F(WindowWithWm, DebugWindowStandsBesideTheMainWindowTopToTop) {
    desk.board({}, "[Main]\nNormPos=60,80,461,377\n");
    desk.start({"-d"});
    const std::string debug = waitForWindow("^Debug$");
    ASSERT_FALSE(debug.empty());
    const QRect main = settledFrame(desk.mainWindow);
    const QRect beside = settledFrame(debug);
    EXPECT_EQ(beside.top(), main.top());
    EXPECT_EQ(beside.left(), main.left() + main.width());
}

TEST_F(WindowWithWm, TheErrorBoxCannotBeHiddenAndTheWmCloseIsItsCloseButton) {
    desk.board({"silent"});
    desk.start();
    ASSERT_TRUE(desk.discovered());
    click(desk.mainWindow, kStart);
    std::string box = waitForWindow("^Error$");
    ASSERT_FALSE(box.empty());

    // openbox offers minimize for every window whatever the window asks; the box comes back.
    const std::string allowed = windowProperty(box, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(allowed.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << allowed;
    EXPECT_EQ(allowed.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << allowed;
    xdotool({"windowminimize", box});
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(visibleWindows("^Error$").empty()) << "the box was minimized away";

    closeByWm(box);
    ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }))
        << "Alt+F4 did not answer the box";
    ASSERT_TRUE(waitUntil([&] { return desk.startEnabled(); }));

}

// A Return whose release never comes (a synthetic key down, a key stuck in a KVM switch) answers
// its box and then repeats; the X server sends each repeat as a release and a press, which Qt
// does not always mark as a repeat, so each later box was answered the moment it showed.
TEST_F(WindowWithWm, AReturnHeldDownAnswersNoBoxThatShowsAfterIt) {
    desk.board({"silent"});
    desk.start();
    ASSERT_TRUE(desk.discovered());
    click(desk.mainWindow, kStart);
    const std::string first = waitForWindow("^Error$");
    ASSERT_FALSE(first.empty());
    xdotool({"windowfocus", "--sync", first});
    xdotool({"keydown", "Return"});
    struct Release {
        ~Release() { xdotool({"keyup", "Return"}); }
    } release;
    ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }))
        << "the press did not answer the box";
    ASSERT_TRUE(waitUntil([&] { return desk.startEnabled(); }));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        click(desk.mainWindow, kStart);
        const std::string box = waitForWindow("^Error$");
        ASSERT_FALSE(box.empty()) << "the failed run showed no box";
        std::this_thread::sleep_for(1500ms); // many repeats of the held key
        EXPECT_FALSE(visibleWindows("^Error$").empty()) << "the held key answered the new box";
        closeByWm(box);
        ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }));
        ASSERT_TRUE(waitUntil([&] { return desk.startEnabled(); }));
    }
}

TEST_F(WindowWithWm, TwoNetworkPortsOnOneHostLookDifferentInTheClosedList) {
    desk.board();
    // Beside the board, a second port on the same host: both showed "rfc2217:/" once.
    std::ofstream(desk.root / "bin" / "BrivanUploader.ini")
        << "[CONFIG]\nComPort=" << desk.port << "\nNetPorts=" << desk.port
        << ",rfc2217://127.0.0.1:1\n";
    desk.start();
    ASSERT_TRUE(desk.discovered());
    const auto choose = [&](const char* key) {
        click(desk.mainWindow, kPortList.center());
        std::this_thread::sleep_for(500ms);
        std::vector<std::string> keys{"key"};
        std::stringstream names(key);
        for (std::string k; names >> k;)
            keys.push_back(k);
        keys.emplace_back("Return");
        xdotool(keys);
        std::this_thread::sleep_for(500ms);
        return grab(desk.mainWindow).copy(kPortList.adjusted(2, 2, -20, -2));
    };
    // In natural order "127.0.0.1:1" comes first, the board's port second.
    const QImage first = choose("Home");
    const QImage second = choose("Home Down");
    EXPECT_NE(first, second);
    // The choice is remembered by its full name.
    closeByWm(desk.mainWindow);
    ASSERT_EQ(desk.app->waitExit(), 0);
    const std::string settings = desk.settings();
    EXPECT_NE(settings.find("ComPort=" + desk.port + "\n"), std::string::npos) << settings;
}

TEST_F(WindowWithWm, ASettingTheCommandLineWouldRefuseStopsStartBeforeAnythingIsSent) {
    desk.board({}, "FastBaud=fast\n");
    desk.start();
    ASSERT_TRUE(desk.discovered());
    click(desk.mainWindow, kStart);
    const std::string box = waitForWindow("^Error$");
    ASSERT_FALSE(box.empty()) << "the run started on the default rate";
    pressKey(box, "Return");
    ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }));
    closeByWm(desk.mainWindow);
    ASSERT_EQ(desk.app->waitExit(), 0);
    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_EQ(report.value("resets", -1), 0) << "the board was reset";
    EXPECT_TRUE(report["commands"].empty()) << report.dump();
}

TEST_F(WindowWithWm, NoStubInTheSettingsWritesThroughTheRomLoader) {
    desk.board({}, "NoStub=1\n");
    desk.start();
    ASSERT_TRUE(desk.discovered());
    click(desk.mainWindow, kStart);
    ASSERT_TRUE(waitUntil([&] {
        const auto report = readJson(desk.root / "report.json");
        // The final reset writes the report; the run is over once START is back.
        return report.is_object() && report.value("resets", 0) >= 2 && desk.startEnabled() &&
               !desk.lampLit();
    })) << "the run did not end with the board reset: "
         << readJson(desk.root / "report.json").dump() << " error box: "
         << !visibleWindows("^Error$").empty();
    EXPECT_TRUE(visibleWindows("^Error$").empty());
    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_EQ(report.value("stub_starts", -1), 0) << "the stub was started";
    EXPECT_GT(report.value("rom_programmed_bytes", 0), 0);
}

// The window on the user-interface thread keeps answering while the device erases: a click
// opens the update list at once, and a close is refused with a sign, not silence.
TEST_F(WindowWithWm, TheWindowAnswersDuringALongErase) {
    desk.board({"slow-erase=30000"}, {}, true);
    desk.start();
    ASSERT_TRUE(desk.discovered());
    const QRect status(2, 273 - 19 + 2, 346, 15);
    const QImage idleStatus = grab(desk.mainWindow).copy(status);
    click(desk.mainWindow, kStart, "ctrl");
    // Connected, the stub running, the erase under way: the lamp is lit and stays lit.
    ASSERT_TRUE(waitUntil([&] { return desk.lampLit(); }));
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(desk.lampLit());
    ASSERT_FALSE(desk.startEnabled());

    const auto popups = [] { return visibleWindows(".*").size(); };
    const auto before = popups();
    const QImage erasing = grab(desk.mainWindow).copy(status);
    EXPECT_NE(erasing, idleStatus);
    const auto clicked = std::chrono::steady_clock::now();
    click(desk.mainWindow, kUpdateList);
    ASSERT_TRUE(waitUntil([&] { return popups() > before; }, 5s)) << "no list opened";
    const auto answered = std::chrono::steady_clock::now() - clicked;
    EXPECT_LT(answered, 500ms);
    xdotool({"key", "Escape"});

    // A close during the run is refused, visibly.
    closeByWm(desk.mainWindow);
    EXPECT_TRUE(waitUntil([&] { return grab(desk.mainWindow).copy(status) != erasing; }, 2s))
        << "the refused close left no sign";
    EXPECT_FALSE(desk.app->waitExit(1s)) << "the window closed during the run";
    EXPECT_TRUE(desk.lampLit()) << "the erase ended before the probes: they proved nothing";

    ASSERT_TRUE(waitUntil([&] { return desk.startEnabled() && !desk.lampLit(); }));
    EXPECT_TRUE(visibleWindows("^Error$").empty());
    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_EQ(report["commands"].value("0xD0", 0), 1);
    EXPECT_EQ(report.value("app_boots", 0), 1);
}

} // namespace
} // namespace brivan::test
