// BrivanUploader under a window manager (openbox), as on a technician's desktop: frames, title
// bar buttons, placement and Alt+F4 exist only there.

#include "tests/x11/Desk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace brivan::test {
namespace {

const QRect kPortList(22, 196 + 24, 88, 23);
const QPoint kUpdateList(22 + 347 / 2, 68 + 11);

// Return held down on a window until the guard goes, as a technician leaning on the key: the
// X server repeats it meanwhile.
struct HeldReturn {
    explicit HeldReturn(const std::string& windowId) {
        xdotool({"windowfocus", "--sync", windowId});
        xdotool({"keydown", "Return"});
    }
    ~HeldReturn() { xdotool({"keyup", "Return"}); }
    HeldReturn(const HeldReturn&) = delete;
    HeldReturn& operator=(const HeldReturn&) = delete;
};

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
    const HeldReturn held(first);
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

// The screen of the tests' X server, and the frame openbox draws around the main window.
const QRect kScreen(0, 0, 1280, 1024);
constexpr int kFrameWidth = 399;
constexpr int kFrameHeight = 294;

// A position saved on a larger or a second monitor: the frame comes back whole on the screen,
// at the nearest place, and that is what is saved again.
TEST_F(WindowWithWm, AFrameSavedOffTheScreenComesBackWholeOnIt) {
    struct Case {
        const char* name;
        QPoint saved;
        QPoint expected;
    };
    const Case cases[] = {
        {"beyond the bottom right", {2500, 1400}, {1280 - kFrameWidth, 1024 - kFrameHeight}},
        {"above and left of it", {-600, -400}, {0, 0}},
        {"title bar cut at the right", {1000, 300}, {1280 - kFrameWidth, 300}},
    };
    desk.board();
    const std::string boardSettings = desk.settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(desk.root / "bin" / "BrivanUploader.ini")
            << boardSettings << "[Main]\nNormPos=" << c.saved.x() << "," << c.saved.y() << ","
            << c.saved.x() + kFrameWidth << "," << c.saved.y() + kFrameHeight << "\n";
        desk.start();
        ASSERT_TRUE(desk.discovered());
        const QRect frame = settledFrame(desk.mainWindow);
        EXPECT_EQ(frame, QRect(c.expected, QSize(kFrameWidth, kFrameHeight)));
        closeByWm(desk.mainWindow);
        ASSERT_EQ(desk.app->waitExit(), 0);
        const std::string saved = "NormPos=" + std::to_string(frame.left()) + "," +
                                  std::to_string(frame.top()) + "," +
                                  std::to_string(frame.left() + frame.width()) + "," +
                                  std::to_string(frame.top() + frame.height()) + "\n";
        EXPECT_NE(desk.settings().find(saved), std::string::npos) << desk.settings();
    }
}

// The debug window stands beside Main where there is room, to its right, else to its left, else
// over it, and always whole on the screen; also at a first start, where openbox places Main.
TEST_F(WindowWithWm, TheDebugWindowStandsBesideMainWholeOnTheScreen) {
    enum Side { Right, Left, Over };
    struct Case {
        const char* name;
        std::optional<QPoint> saved;
        std::optional<Side> side;
    };
    const Case cases[] = {
        {"first start", std::nullopt, std::nullopt},
        {"room on the right", QPoint(60, 80), Right},
        {"room on the left only", QPoint(860, 80), Left},
        {"room on neither side", QPoint(500, 80), Over},
        {"near the bottom", QPoint(60, 700), Right},
    };
    desk.board();
    const std::string boardSettings = desk.settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream ini(desk.root / "bin" / "BrivanUploader.ini");
        ini << boardSettings;
        if (c.saved)
            ini << "[Main]\nNormPos=" << c.saved->x() << "," << c.saved->y() << ","
                << c.saved->x() + kFrameWidth << "," << c.saved->y() + kFrameHeight << "\n";
        ini.close();
        desk.start({"-d"});
        const std::string debug = waitForWindow("^Debug$");
        ASSERT_FALSE(debug.empty());
        ASSERT_TRUE(desk.discovered());
        const QRect main = settledFrame(desk.mainWindow);
        const QRect beside = settledFrame(debug);
        EXPECT_TRUE(kScreen.contains(beside)) << "off the screen: " << beside.x() << ","
                                              << beside.y() << " " << beside.width() << "x"
                                              << beside.height();
        // Top to top, unless that would take it below the screen.
        EXPECT_EQ(beside.top(), std::min(main.top(), kScreen.bottom() + 1 - beside.height()));
        if (c.side == Right) {
            EXPECT_EQ(beside.left(), main.left() + main.width());
        } else if (c.side == Left) {
            EXPECT_EQ(beside.left() + beside.width(), main.left());
        } else if (c.side == Over) {
            EXPECT_EQ(beside.left(), main.left());
        }
        desk.app->stop();
    }
}

TEST_F(WindowWithWm, TheErrorBoxHasItsDesignedSizeCentredOnMain) {
    desk.board({"silent"}, "[Main]\nNormPos=300,200,699,494\n");
    desk.start();
    ASSERT_TRUE(desk.discovered());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        click(desk.mainWindow, kStart);
        const std::string box = waitForWindow("^Error$");
        ASSERT_FALSE(box.empty());
        const QRect main = settledFrame(desk.mainWindow);
        QRect outer;
        waitUntil([&] {
            const QRect now = frameRect(box);
            const bool settled = now == outer && now.height() > 100;
            outer = now;
            return settled;
        });
        // "Can't connect to Controller" is shorter than the minimum: the box is that minimum.
        EXPECT_EQ(outer.size(), QSize(280, 120));
        EXPECT_LE(std::abs(outer.center().x() - main.center().x()), 1);
        EXPECT_LE(std::abs(outer.center().y() - main.center().y()), 1);
        pressKey(box, "Return");
        ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }));
        ASSERT_TRUE(waitUntil([&] { return desk.startEnabled(); }));
    }
}

// The technician's keyboard: START has the focus (as saved), Return runs a board, and once the
// run has ended Return runs the next one.
TEST_F(WindowWithWm, ReturnRunsOneBoardAfterTheOther) {
    desk.board({}, "[Main]\nActiveControl=butStart\n");
    desk.start();
    ASSERT_TRUE(desk.discovered());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        pressKey(desk.mainWindow, "Return");
        ASSERT_TRUE(waitUntil([&] {
            const auto report = readJson(desk.root / "report.json");
            // Each run resets the board twice: into its loader, and into the new firmware.
            return report.is_object() && report.value("resets", 0) == 2 * run &&
                   desk.startEnabled() && !desk.lampLit();
        })) << "run " << run << " did not end with the board reset: "
            << readJson(desk.root / "report.json").dump();
        EXPECT_TRUE(visibleWindows("^Error$").empty());
    }
    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_EQ(report.value("loader_entries", 0), 2);
    EXPECT_EQ(report.value("app_boots", 0), 2);
}

// A Return held down that answers the error box must not press START, which has the focus once
// the box has gone: not its X repeats, nor the repeats Qt marks as such. A run started shows as
// START greyed, and as a reset of the board: the report is saved at each reset, so its count of
// resets is current when the box shows.
TEST_F(WindowWithWm, AReturnHeldOverABoxDoesNotPressStartAgain) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        std::string settings;
    };
    const Case cases[] = {
        {"a setting the run refuses", {}, "FastBaud=fast\n"},
        // The box comes from the run; START is given the focus back only as the run ends.
        {"a silent board", {"silent"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desk.board(c.faults, c.settings);
        desk.start();
        ASSERT_TRUE(desk.discovered());
        click(desk.mainWindow, kStart);
        const std::string box = waitForWindow("^Error$");
        ASSERT_FALSE(box.empty());
        // (No report yet when nothing reached the board.)
        const auto before = readJson(desk.root / "report.json");
        const int resets = before.is_object() ? before.value("resets", 0) : 0;
        const HeldReturn held(box);
        ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }))
            << "the press did not answer the box";
        ASSERT_TRUE(waitUntil([&] { return desk.startEnabled(); }));
        // Many repeats of the held key; a run they start holds START at once.
        EXPECT_FALSE(waitUntil([&] { return !desk.startEnabled(); }, 2500ms))
            << "the held key pressed START again";
        EXPECT_TRUE(visibleWindows("^Error$").empty());
        desk.app->stop();
        desk.sim->stop();
        const auto report = readJson(desk.root / "report.json");
        EXPECT_EQ(report.value("resets", 0), resets) << "the held key started another run";
    }
}

// An image changed since the window showed it is refused as START is pressed: the board is
// neither reset nor sent anything, and stays in its firmware.
TEST_F(WindowWithWm, AChangedImageIsRefusedBeforeTheBoardIsTouched) {
    desk.board();
    desk.start();
    ASSERT_TRUE(desk.discovered());
    {
        std::fstream image(desk.root / "fw" / "Brivan_Default.bin",
                           std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(100);
        image.put('\x5A');
    }
    {
        std::fstream image(desk.root / "fw" / "brivan_generic_esp32.factory.bin",
                           std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(0x20000);
        image.put('\x5A');
    }
    click(desk.mainWindow, kStart);
    const std::string box = waitForWindow("^Error$");
    ASSERT_FALSE(box.empty()) << "the changed image was not refused";
    EXPECT_FALSE(desk.lampLit()) << "the port was opened";
    pressKey(box, "Return");
    ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }));
    closeByWm(desk.mainWindow);
    ASSERT_EQ(desk.app->waitExit(), 0);
    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_EQ(report.value("resets", -1), 0) << "the board was reset";
    EXPECT_EQ(report.value("loader_entries", -1), 0);
    EXPECT_TRUE(report["commands"].empty()) << report.dump();
}

} // namespace
} // namespace brivan::test
