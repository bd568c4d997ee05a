// The main window on the offscreen platform: its design, start-up, settings, port list,
// discovery, and START driving the simulated board.

#include "tests/gui/GuiBench.h"

#include "app/Settings.h"
#include "diag/StrNatComp.h"

#include <QAbstractItemView>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QWindow>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brivan::test {
namespace {

// Copies the n bytes from offset at, as a half-open range. Nothing checks the bounds, so at + n
// must not pass the end of v. The casts are there because iterator offsets are signed.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t at, std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(at),
            v.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// The result of parseCommand is dereferenced without a check, so name has to be one the simulator
// knows. A misspelt name is an error in the test, not a count of zero.
std::uint8_t command(const char* name) {
    return static_cast<std::uint8_t>(*sim::parseCommand(name));
}

// Reads how often the simulated board received a command. A command missing from the map counts as
// 0, which lets a test assert that something was never sent.
unsigned commandCount(GuiBench& b, const char* name) {
    const auto& c = b.board->board().report().commands;
    const auto it = c.find(command(name));
    return it == c.end() ? 0 : it->second;
}

// Compares the window with its design before any discovery: discover() is not called here, so the
// file labels still show "---" and the update list holds a single entry. Positions are relative to
// each widget's parent, which is why the parents of the footer's controls are checked too.
TEST(MainWindowDesign, EveryControlAtItsPlaceWithItsLook) {
    GuiBench b;
    b.start(false);
    TMain& m = *b.main;
    EXPECT_EQ(m.size(), QSize(397, 273));
    EXPECT_EQ(m.minimumSize(), m.maximumSize()) << "the window must not be resizable";

    const QColor navy(0, 0, 128), maroon(128, 0, 0);
    // One widget's expected look. An empty colour is an invalid QColor and means that the colour
    // is not checked; the text is compared only for labels and push buttons.
    struct Row {
        QWidget* w;
        QRect geometry;
        QString text;
        QString family; // what the designed font resolves to
        int pixels;
        bool bold;
        QColor colour;
    };
    // Label2 takes its width and height from the widget itself, so only its position is really
    // tested. The status panels stand end to end, 0 + 350 = 350 and 350 + 80 = 430, so the third
    // one starts beyond the 397 pixels of the window.
    const Row rows[] = {
        {m.Label1, {8, 16, 67, 20}, "Firmware:", "DejaVu Sans", 12, false, navy},
        {m.labFwFile, {81, 16, 308, 20}, "---", "DejaVu Sans", 12, false, maroon},
        {m.Label3, {-40, 36, 115, 20}, "Version:", "DejaVu Sans", 12, false, navy},
        {m.labFileVersion, {81, 36, 226, 20}, "---", "DejaVu Sans", 12, false, maroon},
        {m.butStart, {94, 151, 211, 25}, "START", "DejaVu Sans", 13, true, {}},
        {m.Label2,
         {22, 8, m.Label2->width(), m.Label2->height()},
         "Port wählen",
         "DejaVu Sans",
         11,
         false,
         {}},
        {m.sBarPanels[0], {0, 0, 350, 19}, "", "Liberation Sans", 11, true, {}},
        {m.sBarPanels[1], {350, 0, 80, 19}, "", "Liberation Sans", 11, true, {}},
        {m.sBarPanels[2], {430, 0, 50, 19}, "", "Liberation Sans", 11, true, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.w->objectName().toStdString());
        EXPECT_EQ(r.w->geometry(), r.geometry);
        // qobject_cast gives null for a widget of another class, so each row runs just the text
        // check that fits its type.
        if (auto* l = qobject_cast<QLabel*>(r.w)) {
            EXPECT_EQ(l->text(), r.text);
        }
        if (auto* p = qobject_cast<QPushButton*>(r.w)) {
            EXPECT_EQ(p->text(), r.text);
        }
        EXPECT_EQ(QFontInfo(r.w->font()).family(), r.family);
        EXPECT_EQ(r.w->font().pixelSize(), r.pixels);
        EXPECT_EQ(r.w->font().bold(), r.bold);
        if (r.colour.isValid()) {
            EXPECT_EQ(r.w->palette().color(QPalette::WindowText), r.colour);
        }
    }
    EXPECT_TRUE(m.Label1->alignment() & Qt::AlignRight);
    // QRect::right() is x + width - 1, hence the + 1: -40 + 115 = 75, the same edge as 8 + 67 = 75
    // for Label1. The negative x keeps the two right-aligned captions flush although their widths
    // differ.
    EXPECT_EQ(m.Label3->geometry().right() + 1, 75) << "Version: ends where Firmware: ends";

    EXPECT_EQ(m.cbUpdate->pos(), QPoint(22, 68));
    EXPECT_EQ(m.cbUpdate->width(), 347);
    EXPECT_EQ(m.cbUpdate->font().pixelSize(), 13);
    // An ASSERT, because the next check reads entry 0 and has no meaning on an empty list.
    ASSERT_EQ(m.cbUpdate->count(), 1);
    EXPECT_EQ(m.cbUpdate->itemText(0), "Aktualisiere Firmware");
    EXPECT_EQ(m.memoInfo->geometry(), QRect(22, 100, 347, 40));
    EXPECT_TRUE(m.memoInfo->isReadOnly());
    EXPECT_EQ(m.memoInfo->frameShape(), QFrame::NoFrame);
    // With no frame and the window's own background colour, the read-only memo looks like plain
    // text on the form.
    EXPECT_EQ(m.memoInfo->palette().color(QPalette::Base), m.palette().color(QPalette::Window));

    // The footer sits directly on the status bar: 273 - 19 - 58 = 196 is its top, and 196 + 58 =
    // 254 is where the status bar starts.
    EXPECT_EQ(m.JvFooter1->geometry(), QRect(0, 273 - 19 - 58, 397, 58));
    EXPECT_EQ(m.cbPort->parentWidget(), m.JvFooter1);
    EXPECT_EQ(m.cbPort->pos(), QPoint(22, 24));
    EXPECT_EQ(m.cbPort->width(), 88);
    EXPECT_TRUE(m.cbPort->font().bold());
    EXPECT_EQ(m.cbPort->font().pixelSize(), 12);
    EXPECT_EQ(m.LED1->parentWidget(), m.JvFooter1);
    EXPECT_EQ(m.LED1->pos(), QPoint(124, 27));
    EXPECT_FALSE(m.LED1->isLit());
    EXPECT_EQ(m.pBar->geometry(), QRect(219, 27, 150, 17));
    EXPECT_TRUE(m.pBar->isHidden());
    EXPECT_EQ(m.sBar->geometry(), QRect(0, 254, 397, 19));
    EXPECT_TRUE(m.sBarPanels[1]->alignment() & Qt::AlignHCenter);
}

// Judges the lamp by what it paints, not by its flag. The comparison is relative, a green channel
// more than 80 levels brighter than when dark, so small changes of shade do not break it.
TEST(MainWindowDesign, LampDrawsLitAndDark) {
    GuiBench b;
    b.start(false);
    // Every call renders the widget anew, so dark has to be taken before setLit(true) and lit
    // after it.
    auto centre = [&] { return b.main->LED1->grab().toImage().pixelColor(8, 8); };
    const QColor dark = centre();
    b.main->LED1->setLit(true);
    const QColor lit = centre();
    EXPECT_GT(lit.green(), dark.green() + 80);
    EXPECT_GT(lit.green(), lit.red());
}

// The title uses the first three parts of the file version and drops the fourth. A part that is
// missing or is not a number becomes -1: "2.10" gives 2, 10, -1, and an empty or wordy version
// gives -1 three times.
TEST(MainWindowStart, TitleFromTheVersion) {
    struct Case {
        const char* fileVersion;
        const char* title;
    };
    for (const Case& c :
         {Case{"1.6.3.0", "Brivan Uploader v1.6.3"}, Case{"2.10", "Brivan Uploader v2.10.-1"},
          Case{"", "Brivan Uploader v-1.-1.-1"},
          Case{"Updated at run-time", "Brivan Uploader v-1.-1.-1"}}) {
        SCOPED_TRACE(c.fileVersion);
        GuiBench b;
        // Has to be set before start(), because the title is already expected to be in place when
        // start() returns.
        b.env.fileVersion = c.fileVersion;
        b.start(false);
        EXPECT_EQ(b.main->windowTitle().toStdString(), c.title);
        EXPECT_EQ(b.main->ProgTitle, c.title);
    }
}

// The switch is a dash or slash followed by d in either case; it may stand at any position and
// more letters may follow, as "/dx" in second place shows. A bare "d" does not count. The copy
// also needs an existing dist folder, and its absence must not stop the start.
TEST(MainWindowStart, DebugSwitchShowsTheLogBesideMainAndCopiesTheProgram) {
    struct Case {
        std::vector<std::string> args;
        bool distFolder;
        bool debugMode;
    };
    const Case cases[] = {
        {{"-d"}, true, true},     {{"/D"}, true, true},
        {{"-debug"}, true, true}, {{"x", "/dx", "5"}, true, true},
        {{"d"}, true, false},     {{}, true, false},
        {{"-D"}, false, true}, // no dist folder: still starts, nothing copied
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the case without arguments gets a name of
        // its own.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        GuiBench b(c.args);
        // The folder has to exist before start(), since the copy is made during start-up and the
        // folder is not created for it.
        if (c.distFolder) std::filesystem::create_directory(b.work / "dist");
        b.start();
        const auto copy = b.work / "dist" / "BrivanUploader1.6.3";
        EXPECT_EQ(b.debug->isVisible(), c.debugMode);
        EXPECT_EQ(std::filesystem::exists(copy), c.debugMode && c.distFolder);
        if (c.debugMode && c.distFolder) {
            EXPECT_EQ(b.work.read("dist/BrivanUploader1.6.3"), "the program");
        }
        EXPECT_TRUE(b.discover()) << "start-up went on to the discovery";
        if (c.debugMode) {
            // The offscreen screen has no room beside Main: the log stands over it (the sides
            // are the placement table's and the real-window test's).
            ASSERT_EQ(desktopScreens(), QList<QRect>{QRect(0, 0, 800, 800)});
            EXPECT_EQ(b.debug->frameGeometry().topLeft(), b.main->frameGeometry().topLeft());
        }
        EXPECT_EQ(b.main->labFwFile->text(), GuiBench::kFactory);
    }
}

// Only the last extension is taken off before the version is appended, so "a.b.exe" keeps "a.b" as
// its stem. Parts of -1 are written out as they are. On Windows the result ends in .exe even if
// the given name had no extension.
TEST(MainWindowStart, VersionedCopyNames) {
    const std::array<int, 3> v{1, 6, 3};
#ifdef _WIN32
    const std::string exe = ".exe";
#else
    const std::string exe;
#endif
    EXPECT_EQ(versionedCopyName("BrivanUploader.exe", v), "BrivanUploader1.6.3" + exe);
    EXPECT_EQ(versionedCopyName("BrivanUploader", v), "BrivanUploader1.6.3" + exe);
    EXPECT_EQ(versionedCopyName("a.b.exe", v), "a.b1.6.3" + exe);
    EXPECT_EQ(versionedCopyName("BrivanUploader", {-1, -1, -1}), "BrivanUploader-1.-1.-1" + exe);
}

// A full round trip through the settings file: values written by hand are applied at start,
// changed in the window, saved, and read back by a fresh Settings object. The leading comment line
// must survive the rewrite.
TEST(MainWindowSettings, StartAndCloseKeepWhatTheUserChose) {
    GuiBench b;
    b.systemPorts = {"COM7", "COM10", "COM3"};
    // NormPos holds left, top, right and bottom, not a size: 497 - 100 = 397 and 393 - 120 = 273.
    // ComPort is in lower case on purpose, as the match with the listed COM7 must ignore case.
    b.writeSettings("; kept\n[CONFIG]\nComPort=com7\nUpmode=1\nConfigAddr=0x3C0000\n"
                    "NetPorts=rfc2217://127.0.0.1:4000\n[Main]\nNormPos=100,120,497,393\n");
    b.start();
    TMain& m = *b.main;
    EXPECT_EQ(m.pos(), QPoint(100, 120));
    QStringList ports;
    for (int i = 0; i < m.cbPort->count(); ++i)
        ports << m.cbPort->itemText(i);
    // Numbers within names sort by value, so COM10 comes after COM7 and not before COM3. The
    // network port is listed without its scheme.
    EXPECT_EQ(ports, (QStringList{"127.0.0.1:4000", "COM3", "COM7", "COM10"}));
    EXPECT_EQ(m.cbPort->currentText(), "COM7");
    EXPECT_EQ(m.ConfigAddr, 0x3C0000u);
    ASSERT_TRUE(b.discover());
    // The saved mode can only take effect after the discovery, because the second entry of the
    // list does not exist until a configuration image has been found.
    EXPECT_EQ(m.cbUpdate->currentIndex(), 1) << "Upmode=1 with a configuration image";

    // Index 1 is COM3 in the sorted list above, which differs from the saved COM7, so a save that
    // kept the old value would be noticed.
    m.cbPort->setCurrentIndex(1);
    m.cbUpdate->setCurrentIndex(0);
    m.move(140, 160);
    m.butStart->setFocus();
    // Taken while the window still exists; the saved placement is compared with it after the
    // window has gone.
    const QRect outer = m.frameGeometry();
    EXPECT_TRUE(m.close());
    EXPECT_EQ(b.endedWith, std::vector<int>{0});
    // Destroying the window is part of saving, so the file is read only after this.
    b.main.reset();

    const auto file = b.settingsFile();
    EXPECT_NE(file.find("; kept"), std::string::npos);
    TDebug log;
    Settings saved(log);
    ASSERT_TRUE(saved.load(b.bin / "BrivanUploader.ini"));
    EXPECT_EQ(saved.comPort(), "COM3");
    EXPECT_EQ(saved.updateMode(), 0);
    const auto p = saved.placement({}, 1, 1);
    EXPECT_EQ(outer.topLeft(), QPoint(140, 160));
    // The right and bottom edges are saved as left + width and top + height, one more than
    // QRect::right() and bottom() would give.
    EXPECT_EQ(p.normPos, (std::array<int, 4>{140, 160, 140 + outer.width(), 160 + outer.height()}));
    EXPECT_EQ(p.activeControl, "butStart");
}

// Placement on a desktop of one or two screens: a frame stays as saved while its title bar can
// be reached, and otherwise moves whole onto the nearest screen.
TEST(MainWindowPlacement, AFrameIsKeptWhereItsTitleBarCanBeReached) {
    const QRect full(0, 0, 1920, 1080);
    const QRect second(1920, 0, 1280, 1024); // right of the first, shorter
    struct Case {
        const char* name;
        QList<QRect> screens;
        QRect frame;
        QRect expected;
    };
    // A frame that has to move is shifted by the least amount that brings it whole onto a screen
    // 1920 x 1080 in size: x at most 1920 - 399 = 1521, y at most 1080 - 294 = 786. On the shorter
    // screen the limit is 1024 - 294 = 730. A title bar spanning two adjoining screens counts as
    // reachable. A frame larger than the screen keeps its size and is aligned to the top left
    // corner.
    const Case cases[] = {
        {"on the screen", {full}, {100, 120, 399, 294}, {100, 120, 399, 294}},
        {"bottom below the screen, title bar on it", {full}, {100, 900, 399, 294},
         {100, 900, 399, 294}},
        {"beyond the bottom right", {full}, {2500, 1400, 399, 294}, {1521, 786, 399, 294}},
        {"only a corner left", {full}, {1881, 1051, 399, 294}, {1521, 786, 399, 294}},
        {"above and left", {full}, {-600, -400, 399, 294}, {0, 0, 399, 294}},
        {"title bar above the screen", {full}, {500, -10, 399, 294}, {500, 0, 399, 294}},
        {"title bar cut at the right", {full}, {1600, 300, 399, 294}, {1521, 300, 399, 294}},
        {"across two screens", {full, second}, {1800, 300, 399, 294}, {1800, 300, 399, 294}},
        {"on the second screen", {full, second}, {2500, 500, 399, 294}, {2500, 500, 399, 294}},
        {"the second screen gone", {full}, {2500, 500, 399, 294}, {1521, 500, 399, 294}},
        {"title bar below the shorter screen", {full, second}, {2500, 1030, 399, 294},
         {2500, 730, 399, 294}},
        {"larger than the screen", {QRect(0, 0, 300, 200)}, {-50, -50, 399, 294},
         {0, 0, 399, 294}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keptOnScreen(c.frame, 21, c.screens), c.expected);
    }
}

// The log window is tried to the right of Main, then to the left, then over it, and only on the
// screen Main is on. Whichever is chosen, it is shifted as needed to lie whole on that screen.
TEST(MainWindowPlacement, TheDebugWindowStandsBesideMainWholeOnItsScreen) {
    const QRect full(0, 0, 1920, 1080);
    const QRect second(1920, 0, 1280, 1024);
    const QSize debug(705, 553);
    struct Case {
        const char* name;
        QList<QRect> screens;
        QRect main;
        QPoint expected;
    };
    // Right: 100 + 399 = 499. Left: 982 + 399 + 705 = 2086 is past 1920, so 982 - 705 = 277. Over
    // it: neither side has 705 pixels, so x stays 500, or becomes 1000 - 705 = 295 on the narrow
    // screen. Near the bottom, y is 1080 - 553 = 527. In the last case the right side would reach
    // 2504, on the other screen, so the left is taken: 1400 - 705 = 695.
    const Case cases[] = {
        {"right", {full}, {100, 80, 399, 294}, {499, 80}},
        {"left", {full}, {982, 80, 399, 294}, {277, 80}},
        {"over it", {QRect(0, 0, 1280, 1024)}, {500, 80, 399, 294}, {500, 80}},
        {"over it, kept on the screen", {QRect(0, 0, 1000, 1024)}, {500, 80, 399, 294}, {295, 80}},
        {"up from the bottom", {full}, {100, 700, 399, 294}, {499, 527}},
        {"on Main's screen", {full, second}, {2000, 80, 399, 294}, {2399, 80}},
        {"not onto the other screen", {full, second}, {1400, 80, 399, 294}, {695, 80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole rectangle, so a window that was shrunk to fit would fail as well.
        EXPECT_EQ(besideMain(c.main, debug, c.screens), QRect(c.expected, debug));
    }
}

// The saved port is found whatever its case. If it is not present, the first entry after sorting
// is taken: COM3, although the system named COM7 first. With no ports at all the selection is
// empty, not the saved name.
TEST(MainWindowSettings, ComPortSelectionAtStart) {
    struct Case {
        std::vector<std::string> ports;
        const char* saved;
        const char* selected;
    };
    for (const Case& c :
         {Case{{"COM3", "COM7"}, "COM7", "COM7"}, Case{{"COM7", "COM3"}, "com7", "COM7"},
          Case{{"COM7", "COM3"}, "COM9", "COM3"}, Case{{}, "COM9", ""}}) {
        SCOPED_TRACE(c.saved);
        GuiBench b;
        b.systemPorts = c.ports;
        b.writeSettings(std::string("[CONFIG]\nComPort=") + c.saved + "\n");
        b.start();
        EXPECT_EQ(b.main->cbPort->currentText().toStdString(), c.selected);
    }
}

// The file problem must neither stop the start, the discovery nor the closing. The folder also has
// to be left in place, as it may hold something of the user's.
TEST(MainWindowSettings, UnwritableSettingsFileIsLoggedNotFatal) {
    GuiBench b;
    // A folder where the file should be: it can be neither read as a file nor replaced.
    std::filesystem::create_directory(b.bin / "BrivanUploader.ini");
    b.start();
    ASSERT_TRUE(b.discover());
    EXPECT_TRUE(b.main->close());
    // Counted after close() and before the window is destroyed, so any further line comes from the
    // save made during destruction.
    const auto before = b.lines.lines().size();
    b.main.reset();
    EXPECT_GT(b.lines.lines().size(), before) << "the failed save is logged";
    EXPECT_TRUE(std::filesystem::is_directory(b.bin / "BrivanUploader.ini"));
}

// Opening the list reads the ports again and selects the chosen port by name. In the "unplugged"
// case the sorted list is COM2, COM12: keeping the old index 1 would select COM12, whereas the
// expected fallback is the first entry, COM2.
TEST(MainWindowPorts, DropDownRefillsAndKeepsTheChosenPort) {
    struct Case {
        const char* name;
        std::vector<std::string> after;
        const char* selected;
    };
    for (const Case& c :
         {Case{"still there", {"COM12", "COM2", "COM10"}, "COM10"},
          Case{"unplugged", {"COM12", "COM2"}, "COM2"}, Case{"none left", {}, ""}}) {
        SCOPED_TRACE(c.name);
        GuiBench b;
        b.systemPorts = {"COM1", "COM10"};
        b.start();
        b.main->cbPort->setCurrentIndex(1);
        ASSERT_EQ(b.main->cbPort->currentText(), "COM10");
        // Changed only after start-up, so the new ports can reach the list through nothing but
        // showPopup().
        b.systemPorts = c.after;
        b.main->cbPort->showPopup();
        QStringList listed;
        for (int i = 0; i < b.main->cbPort->count(); ++i)
            listed << b.main->cbPort->itemText(i);
        b.main->cbPort->hidePopup();
        std::vector<std::string> expected = c.after;
        // Sorted by the program's own routine, so the comparison is about content and about the
        // list using that order, not about the order itself.
        SortPortList(expected);
        QStringList expectedList;
        for (const auto& e : expected)
            expectedList << QString::fromStdString(e);
        EXPECT_EQ(listed, expectedList);
        EXPECT_EQ(b.main->cbPort->currentText().toStdString(), c.selected);
    }
}

// Two adapters, or two network ports, must not look alike in the 88-pixel list: it shows the
// names without their fixed prefix (or the NetPorts label), opens as wide as its longest entry,
// and keeps the full name for the run, the tooltip and the settings.
TEST(MainWindowPorts, PortsOfOneKindReadDifferently) {
    GuiBench b;
    b.systemPorts = {"/dev/ttyUSB1", "/dev/ttyUSB0"};
    // Entries of NetPorts are separated by commas, and text before an equals sign is the label.
    // The first entry is therefore shown as "Bench 3", while the second has no label and is shown
    // as host and port.
    b.writeSettings("[CONFIG]\nComPort=/dev/ttyUSB1\n"
                    "NetPorts=Bench 3=rfc2217://10.0.0.3:4000,rfc2217://10.0.0.4:4000\n");
    b.start();
    TDropDownList& list = *b.main->cbPort;
    EXPECT_EQ(list.width(), 88);
    QStringList shown;
    QStringList names;
    for (int i = 0; i < list.count(); ++i) {
        shown << list.itemText(i);
        names << list.itemData(i).toString();
        // itemData() without a role holds the full port name, and the tooltip has to repeat it,
        // because the short text alone no longer tells which device is meant.
        EXPECT_EQ(list.itemData(i, Qt::ToolTipRole).toString(), names.back());
    }
    EXPECT_EQ(shown, (QStringList{"10.0.0.4:4000", "Bench 3", "ttyUSB0", "ttyUSB1"}));
    EXPECT_EQ(names, (QStringList{"rfc2217://10.0.0.4:4000", "rfc2217://10.0.0.3:4000",
                                  "/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(list.currentText(), "ttyUSB1");
    EXPECT_EQ(b.main->selectedPort(), "/dev/ttyUSB1");
    EXPECT_EQ(list.toolTip(), "/dev/ttyUSB1");
    // The opened list needs more than the bare width of the text, hence greater than and not
    // equal, while the closed control stays at 88 pixels.
    const int longest = list.fontMetrics().horizontalAdvance("10.0.0.4:4000");
    EXPECT_GT(list.view()->minimumWidth(), longest);

    // What the closed list draws differs for every entry.
    std::vector<QImage> drawn;
    // Each new picture is compared with all earlier ones, and j + 1 < size leaves out the
    // comparison with itself. Four entries make 0 + 1 + 2 + 3 = 6 pairs.
    for (int i = 0; i < list.count(); ++i) {
        list.setCurrentIndex(i);
        drawn.push_back(list.grab().toImage());
        for (std::size_t j = 0; j + 1 < drawn.size(); ++j)
            EXPECT_NE(drawn[j], drawn.back()) << shown[int(j)].toStdString() << " and "
                                              << shown[i].toStdString() << " look the same";
    }

    // Entry 1 is the labelled port. The settings must receive its full address and not "Bench 3",
    // or the next start could not match it to a port.
    list.setCurrentIndex(1);
    ASSERT_TRUE(b.main->close());
    b.main.reset();
    EXPECT_NE(b.settingsFile().find("ComPort=rfc2217://10.0.0.3:4000\n"), std::string::npos)
        << b.settingsFile();
}

// A found configuration image becomes the second entry of the update list, named after its file.
// The explanation below follows the selection at once, without START being pressed.
TEST(MainWindowDiscovery, ShowsTheFirmwareAndExplainsTheChoice) {
    GuiBench b;
    b.writeSettings("[CONFIG]\nUpmode=0\n");
    b.start();
    ASSERT_TRUE(b.discover());
    TMain& m = *b.main;
    EXPECT_EQ(m.labFwFile->text(), GuiBench::kFactory);
    EXPECT_EQ(m.labFileVersion->text(), "v24.3.1");
    EXPECT_EQ(m.FirmwareFile, GuiBench::kFactory);
    ASSERT_EQ(m.cbUpdate->count(), 2);
    EXPECT_EQ(m.cbUpdate->itemText(1), GuiBench::kConfig);
    EXPECT_EQ(m.cbUpdate->currentIndex(), 0);
    EXPECT_EQ(m.memoInfo->toPlainText(),
              "Nur die Firmware wird aktualisiert.\nAlle Einstellungen bleiben erhalten.");
    m.cbUpdate->setCurrentIndex(1);
    EXPECT_TRUE(m.memoInfo->toPlainText().startsWith("Die Firmware wird installiert"));
    EXPECT_TRUE(b.endedWith.empty());
}

// A configuration image alone is not enough: without firmware the discovery shows one box and ends
// the program with exit code 1. The labels keep their placeholders.
TEST(MainWindowDiscovery, NoFirmwareShowsTheErrorAndEndsTheProgram) {
    GuiBench b({}, BenchFiles{.factory = false, .config = true});
    b.writeSettings("[CONFIG]\nComPort=COM9\nUpmode=1\n[Main]\nNormPos=10,20,407,293\n");
    b.start();
    ASSERT_TRUE(b.discover());
    ASSERT_EQ(b.boxTexts.size(), 1u);
    // The folder is compared in normalised form, because the bench's path may be spelt differently
    // from the one the program shows.
    EXPECT_EQ(b.boxTexts[0], "Keine gültige Firmware-Datei gefunden\nFolder: " +
                                 b.work.path().lexically_normal().string());
    EXPECT_EQ(b.boxCaptions[0], "Error");
    EXPECT_EQ(b.main->statusLine(), "ERROR");
    EXPECT_EQ(b.endedWith, std::vector<int>{1});
    EXPECT_EQ(b.main->labFwFile->text(), "---");

    // The end skips the close handler: the CONFIG values stay, the placement is saved.
    b.main->move(30, 40);
    b.main.reset();
    TDebug log;
    // A new object reads the file from disk, so the checks see what was really saved. A left edge
    // of 30 instead of the 10 written above shows that the placement was updated although close()
    // was never called.
    Settings saved(log);
    ASSERT_TRUE(saved.load(b.bin / "BrivanUploader.ini"));
    EXPECT_EQ(saved.comPort(), "COM9");
    EXPECT_EQ(saved.updateMode(), 1);
    EXPECT_EQ(saved.placement({}, 1, 1).normPos[0], 30);
}

// START as the user presses it: mouse or space bar, with the modifier keys at that moment.
TEST(MainWindowRun, KeysAtTheClickDecideEraseAndFirmware) {
    struct Case {
        const char* name;
        Qt::Key key; // Qt::Key_unknown: the mouse
        Qt::KeyboardModifiers keys;
        int updateIndex;
        unsigned erases;
        unsigned writes; // FLASH_DEFL_BEGIN requests
    };
    // Ctrl adds one erase of the whole flash, and Shift leaves the firmware out. The writes are
    // therefore one for the firmware unless Shift is held, plus one if entry 1 is chosen: Ctrl and
    // Shift with entry 1 give 1 erase and 0 + 1 = 1 write. Shift with entry 0 writes nothing and
    // still ends with OK.
    const Case cases[] = {
        {"mouse, no keys, firmware only", Qt::Key_unknown, Qt::NoModifier, 0, 0, 1},
        {"mouse, no keys, with configuration", Qt::Key_unknown, Qt::NoModifier, 1, 0, 2},
        {"mouse with Ctrl", Qt::Key_unknown, Qt::ControlModifier, 0, 1, 1},
        {"mouse with Shift", Qt::Key_unknown, Qt::ShiftModifier, 0, 0, 0},
        {"space with Ctrl and Shift, configuration", Qt::Key_Space,
         Qt::ControlModifier | Qt::ShiftModifier, 1, 1, 1},
        {"space with Shift", Qt::Key_Space, Qt::ShiftModifier, 1, 0, 1},
        {"Enter with Ctrl", Qt::Key_Return, Qt::ControlModifier, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuiBench b;
        b.start();
        ASSERT_TRUE(b.discover());
        TMain& m = *b.main;
        m.cbUpdate->setCurrentIndex(c.updateIndex);
        std::vector<bool> enabledDuringRun;
        // Samples the button at each movement of the progress bar, that is, in the middle of the
        // run. Checking only after the end could not show that START was disabled meanwhile.
        QObject::connect(m.pBar, &QProgressBar::valueChanged,
                         [&] { enabledDuringRun.push_back(m.butStart->isEnabled()); });
        if (c.key != Qt::Key_unknown) {
            m.butStart->setFocus();
            QTest::keyClick(m.butStart, c.key, c.keys);
        } else {
            QTest::mouseClick(m.butStart, Qt::LeftButton, c.keys);
        }
        // The click returns before the run is over, so the board's report is read only after this
        // wait.
        ASSERT_TRUE(b.runEnds());
        // The streamed message is evaluated only when the check fails, which means the vector is
        // not empty and front() is valid.
        EXPECT_TRUE(b.boxTexts.empty()) << b.boxTexts.front();
        EXPECT_EQ(m.statusLine(), "OK");
        EXPECT_EQ(commandCount(b, "ERASE_FLASH"), c.erases);
        EXPECT_EQ(commandCount(b, "FLASH_DEFL_BEGIN"), c.writes);
        // Boots from flash: at power-up (blank) and after the final reset, into the new firmware
        // unless none was written.
        const auto& report = b.board->board().report();
        EXPECT_EQ(report.appBoots + report.invalidBoots, 2u);
        // With Shift no firmware is written, so both boots find nothing to run. Otherwise only the
        // boot at power-up does, and the one after the final reset succeeds.
        EXPECT_EQ(report.appBoots, c.keys.testFlag(Qt::ShiftModifier) ? 0u : 1u);
        EXPECT_EQ(std::count(enabledDuringRun.begin(), enabledDuringRun.end(), true), 0);
        EXPECT_TRUE(m.butStart->isEnabled());
        EXPECT_TRUE(m.pBar->isHidden());
        EXPECT_FALSE(m.LED1->isLit());
        EXPECT_FALSE(b.pair.host().isOpen());
    }
}

// Looks at the simulated flash itself, not at the commands sent, so a write to the wrong address
// would be caught even if the run reported OK.
TEST(MainWindowRun, WritesTheImagesWhereTheyBelong) {
    GuiBench b;
    b.start();
    ASSERT_TRUE(b.discover());
    b.main->cbUpdate->setCurrentIndex(1);
    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(b.runEnds());
    ASSERT_EQ(b.main->statusLine(), "OK");
    auto factory = makeFactoryImage();
    // After the run the flash must hold 0x02 and 0x20 at these two offsets, so the expected copy
    // gets them too; every other byte has to match the image as made.
    factory[0x1002] = 0x02;
    factory[0x1003] = 0x20;
    const auto config = makeConfigImage();
    const auto& flash = b.board->board().flash();
    EXPECT_EQ(slice(flash, 0, factory.size()), factory);
    EXPECT_EQ(slice(flash, 0x3D0000, config.size()), config);
}

// A failed run has to undo all that it changed: the port is closed, the lamp is dark and START is
// enabled. The second click proves it, since a port left open or a run still counted as active
// would not lead to the same error again.
TEST(MainWindowRun, SilentBoardShowsTheErrorAndStartWorksAgain) {
    GuiBench b({}, {}, {sim::Fault{sim::FaultKind::Silent}});
    b.start();
    ASSERT_TRUE(b.discover());
    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(b.runEnds());
    ASSERT_EQ(b.boxTexts.size(), 1u);
    EXPECT_EQ(b.boxTexts[0], "Can't connect to Controller");
    EXPECT_EQ(b.boxCaptions[0], "Error");
    EXPECT_EQ(b.main->statusLine(), "ERROR");
    EXPECT_TRUE(b.main->butStart->isEnabled());
    EXPECT_FALSE(b.main->LED1->isLit());
    EXPECT_FALSE(b.pair.host().isOpen());

    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(b.runEnds());
    EXPECT_EQ(b.boxTexts.size(), 2u) << "a second run starts and fails the same way";
}

// The window takes its run settings the way brivan-flash does: what it would refuse stops START
// with the box naming the key or the file, before the port is opened.
TEST(MainWindowRun, ASettingBrivanFlashRefusesStopsStartBeforeAnythingIsSent) {
    // Each case prepares the bench before start(). An empty pair of quotes in the error stands for
    // the path of the settings file, which is not known until the bench exists.
    const struct {
        const char* name;
        std::function<void(GuiBench&)> settings;
        std::string error;
    } cases[] = {
        {"address", [](GuiBench& b) { b.writeSettings("[CONFIG]\nConfigAddr=0x3D00zz\n"); },
         "ConfigAddr: '0x3D00zz' ist kein gültiger Integerwert"},
        {"rate", [](GuiBench& b) { b.writeSettings("[CONFIG]\nFastBaud=fast\n"); },
         "FastBaud: 'fast' ist kein gültiger Integerwert"},
        {"rate out of range", [](GuiBench& b) { b.writeSettings("[CONFIG]\nFastBaud=1\n"); },
         "FastBaud: '1' is not from 300 to 5000000"},
        {"write path", [](GuiBench& b) { b.writeSettings("[CONFIG]\nNoStub=yes\n"); },
         "NoStub: 'yes' ist kein gültiger Integerwert"},
        {"unreadable file",
         [](GuiBench& b) { std::filesystem::create_directory(b.bin / "BrivanUploader.ini"); },
         "Cannot read file \"\". Not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuiBench b;
        c.settings(b);
        b.start();
        ASSERT_TRUE(b.discover());
        // A refused setting does not disturb start-up or discovery; it is reported only when START
        // is pressed.
        ASSERT_TRUE(b.boxTexts.empty()) << b.boxTexts.front();
        QTest::mouseClick(b.main->butStart, Qt::LeftButton);
        // There is no wait for a run here: the settings are checked within the click itself, so
        // the box has already been shown when the click returns.
        ASSERT_EQ(b.boxTexts.size(), 1u);
        std::string expected = c.error;
        // at + 1 lies between the two quotes, so the path is inserted inside them. Errors without
        // such a pair are left as they are.
        if (const auto at = expected.find("\"\""); at != std::string::npos)
            expected.insert(at + 1, (b.bin / "BrivanUploader.ini").string());
        EXPECT_EQ(b.boxTexts[0], expected);
        EXPECT_EQ(b.main->statusLine(), "ERROR");
        EXPECT_TRUE(b.main->butStart->isEnabled());
        EXPECT_TRUE(b.board->board().report().commands.empty()) << "something was sent";
        // Zero resets is the stronger check: a run that had only opened the port and reset the
        // board, without sending a command, would show up here.
        EXPECT_EQ(b.board->board().report().resets, 0u);
    }
}

// Without the stub nothing may be loaded into RAM or started there, yet the data still has to
// arrive compressed, as the FLASH_DEFL_DATA count shows.
TEST(MainWindowRun, NoStubInTheSettingsWritesThroughTheRomLoader) {
    GuiBench b;
    b.writeSettings("[CONFIG]\nNoStub=1\n");
    b.start();
    ASSERT_TRUE(b.discover());
    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(b.runEnds());
    ASSERT_TRUE(b.boxTexts.empty()) << b.boxTexts.front();
    EXPECT_EQ(b.main->statusLine(), "OK");
    EXPECT_EQ(b.board->board().report().stubStarts, 0u);
    EXPECT_EQ(commandCount(b, "MEM_BEGIN"), 0u) << "nothing is uploaded into RAM";
    EXPECT_GT(commandCount(b, "FLASH_DEFL_DATA"), 0u);
}

// A key held down repeats. Its first press went elsewhere (it answered an error box, gone since)
// and START has the focus now: no repeat may press START, whichever widget its events reached
// meanwhile; only a fresh press does. Each press of START shows a box (a refused setting).
TEST(MainWindowKeys, OnlyAFreshPressOfReturnPressesStart) {
    enum Where { Elsewhere, Start, PortList };
    // One key event, sent to one place. Times are relative to the start of the case, because the
    // decision between a repeat and a fresh press depends on the timestamps.
    struct Key {
        QEvent::Type type;
        quint64 at; // ms
        Where where;
        bool marked = false; // as a repeat
    };
    constexpr auto P = QEvent::KeyPress;
    constexpr auto R = QEvent::KeyRelease;
    // A repeat pair has its release and press at the same moment, 660 and 660, while a real second
    // press comes clearly after its release, 150 and then 400. A press with no release seen before
    // it is a repeat after 660 ms but counts as fresh after 5000 ms, as the release may have gone
    // to another program.
    const struct {
        const char* name;
        std::vector<Key> keys;
        std::size_t presses;
    } cases[] = {
        {"a fresh press", {{P, 0, Start}}, 1},
        {"pressed, released and pressed again",
         {{P, 0, Start}, {R, 150, Start}, {P, 400, Start}},
         2},
        {"a repeat marked as one", {{P, 0, Elsewhere}, {P, 660, Start, true}}, 0},
        {"the X server's repeat pair", {{P, 0, Elsewhere}, {R, 660, Start}, {P, 660, Start}}, 0},
        {"the pair's release at another widget",
         {{P, 0, Elsewhere}, {R, 660, PortList}, {P, 660, Start}},
         0},
        {"the pair's release at another window",
         {{P, 0, Elsewhere}, {R, 660, Elsewhere}, {P, 660, Start}},
         0},
        {"a second press with no release between", {{P, 0, Elsewhere}, {P, 660, Start}}, 0},
        {"a press long after a release that went to another program",
         {{P, 0, Elsewhere}, {P, 5000, Start}},
         1},
    };
    // Stands for any window other than Main. It need not be shown, as the events are sent to it
    // directly.
    QWindow elsewhere;
    quint64 base = 0; // the record of keys lives as long as the application
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the cases apart. The latest event in a case is at 5000 ms, so the next case begins
        // at least 95000 ms later, and a key left pressed by one cannot turn the first press of
        // the next into a repeat.
        base += 100000;
        GuiBench b;
        // The refused rate makes each press of START show exactly one box and start no run, so the
        // number of boxes is the number of presses.
        b.writeSettings("[CONFIG]\nFastBaud=fast\n");
        b.start();
        ASSERT_TRUE(b.discover());
        for (const Key& k : c.keys) {
            if (k.where == Start) b.main->butStart->setFocus();
            if (k.where == PortList) b.main->cbPort->setFocus();
            QKeyEvent event(k.type, Qt::Key_Return, Qt::NoModifier, "\r", k.marked);
            event.setTimestamp(base + k.at);
            // Sent to the window and not to the button, so that the event takes the route of a
            // real key: Qt passes it on to the widget that has the focus, which was set just
            // before.
            QApplication::sendEvent(k.where == Elsewhere ? &elsewhere : b.main->windowHandle(),
                                    &event);
        }
        EXPECT_EQ(b.boxTexts.size(), c.presses);
    }
}

// The run on its own thread, held at its first write at the fast rate: the window answers,
// shows the lamp lit, takes no key to a control, refuses a close visibly and a second START, and
// once the run ends it closes; START has the focus back wherever it was meanwhile.
TEST(MainWindowRunThread, AHeldRunKeepsTheWindowAnsweringAndRefusesCloseAndASecondStart) {
    GuiBench b;
    // Has to be arranged before start(). The run then stops at the port until letGo is released,
    // which gives the checks below a run that is in progress for as long as they need.
    HoldingPort& held = b.holdRuns();
    b.start();
    ASSERT_TRUE(b.discover());
    b.main->cbUpdate->setCurrentIndex(0);
    b.main->butStart->setFocus();
    QTest::keyClick(b.main->windowHandle(), Qt::Key_Return);
    // Waiting this way keeps the window's event loop turning, so the signals of the run are
    // delivered meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.held.load(); }, 10000));
    EXPECT_NE(held.writer, std::this_thread::get_id()) << "the run uses the window's thread";
    // The keys of a hand that goes on pressing open and change nothing.
    const int portChoice = b.main->cbPort->currentIndex();
    for (const auto key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Down}) {
        QTest::keyClick(b.main->windowHandle(), key);
        EXPECT_FALSE(b.main->cbPort->view()->isVisible()) << "the port list opened";
    }
    EXPECT_EQ(b.main->cbPort->currentIndex(), portChoice);
    EXPECT_EQ(b.main->cbUpdate->currentIndex(), 0);
    EXPECT_TRUE(b.main->running());
    EXPECT_FALSE(b.main->butStart->isEnabled());
    // The lamp is switched by a signal from the run's thread, so it may light a little later than
    // the moment the run is held.
    EXPECT_TRUE(QTest::qWaitFor([&] { return b.main->LED1->isLit(); }, 2000));

    EXPECT_FALSE(b.main->close());
    EXPECT_TRUE(b.main->isVisible());
    EXPECT_EQ(b.main->statusLine(), TMain::kCloseRefusedText);
    // The second start is tried in two ways: at the link, and through the click handler, called
    // directly because the disabled button would swallow a real click.
    EXPECT_FALSE(b.main->link()->start(false, false)) << "a second run started";
    b.main->butStartClick();
    // Moves the focus away on purpose; otherwise the later check that START has it back would
    // prove nothing.
    b.main->cbPort->setFocus();

    held.letGo.release();
    ASSERT_TRUE(b.runEnds());
    EXPECT_TRUE(b.boxTexts.empty()) << b.boxTexts.front();
    EXPECT_EQ(b.main->statusLine(), "OK");
    // Read after the run has ended, so it also shows that the refused starts were not merely
    // queued for later.
    EXPECT_EQ(b.board->board().report().loaderEntries, 1u) << "the board saw a second run";
    EXPECT_EQ(commandCount(b, "FLASH_DEFL_BEGIN"), 1u);
    EXPECT_FALSE(b.main->LED1->isLit());
    EXPECT_TRUE(b.main->butStart->isEnabled());
    EXPECT_EQ(b.main->focusWidget(), b.main->butStart);
    EXPECT_TRUE(b.main->close()) << "once the run has ended the window closes";
}

// What the run tells its front end, as the window receives it: every signal emitted on the run's
// thread, each arriving on the window's thread, in the order the run sent it.
TEST(MainWindowRunThread, TheRunsSignalsArriveInOrderOnTheWindowsThread) {
    GuiBench b;
    b.start();
    ASSERT_TRUE(b.discover());
    RunFront& front = b.main->link()->front();
    std::vector<std::string> arrived;
    std::vector<std::string> logged;
    std::vector<std::string> sent;
    bool allOnWindowThread = true;
    bool allSentElsewhere = true;
    // The context object for the connections. It belongs to this thread, so signals from the run's
    // thread are queued to it. Being declared after the lists, it is destroyed before them, which
    // cuts the connections while the lists still exist.
    QObject window;
    // Connects a signal twice: once by default, which notes what arrives here, and once directly,
    // which notes what is sent. text is captured by value because the function passed in is gone
    // when the signal comes.
    const auto record = [&](auto signal, auto text) {
        QObject::connect(&front, signal, &window, [&, text](auto value) {
            allOnWindowThread = allOnWindowThread && QThread::currentThread() == qApp->thread();
            arrived.push_back(text(value));
        });
        // A direct connection runs in the thread that emits, so this lambda sees the sender's
        // thread and the original order. It fills sent from there, and this thread reads it only
        // after the run has ended.
        QObject::connect(
            &front, signal, &window,
            [&, text](auto value) {
                allSentElsewhere = allSentElsewhere && QThread::currentThread() != qApp->thread();
                sent.push_back(text(value));
            },
            Qt::DirectConnection);
    };
    const auto flag = [](const char* name) {
        return [name](bool on) { return std::string(name) + (on ? " on" : " off"); };
    };
    const auto number = [](const char* name) {
        return [name](quint32 n) { return std::string(name) + " " + std::to_string(n); };
    };
    record(&RunFront::statusChanged, [](const QString& t) { return "status " + t.toStdString(); });
    record(&RunFront::progressMaxChanged, number("max"));
    record(&RunFront::progressPositionChanged, number("position"));
    record(&RunFront::progressVisibleChanged, flag("bar"));
    record(&RunFront::startEnabledChanged, flag("start"));
    record(&RunFront::portLampChanged, flag("lamp"));
    record(&RunFront::errorRaised, [](const QString& t) { return "error " + t.toStdString(); });
    record(&RunFront::runEnded, [](bool ok) { return std::string(ok ? "end OK" : "end failed"); });
    QObject::connect(&front, &RunFront::lineLogged, &window,
                     [&](const QString& line) { logged.push_back(line.toStdString()); });
    // The log already holds lines from start-up and discovery; only those after this point belong
    // to the run.
    const std::size_t linesBefore = b.lines.lines().size();

    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(b.runEnds());
    EXPECT_TRUE(allOnWindowThread);
    EXPECT_TRUE(allSentElsewhere) << "a signal was sent from the window's thread";
    EXPECT_EQ(arrived, sent);
    // The factory image in 16 KiB blocks of its compressed form, then the configuration image.
    const std::vector<std::string> expected = {
        "start off", "lamp on", "status Verbinde ", "status Verbinde #", "status OK",
        "status Upload firmware...", "max 138169", "bar on", "position 16384", "position 32768",
        "position 49152", "position 65536", "position 81920", "position 98304",
        "position 114688", "position 131072", "position 138169", "status OK", "position 0",
        "bar off", "status Upload config...", "max 12084", "bar on", "position 12084",
        "status OK", "position 0", "bar off", "status OK", "lamp off", "bar off", "start on",
        "end OK"};
    // The firmware takes 8 full blocks, 8 * 16384 = 131072, and a last one of 7097 bytes, which
    // makes 138169. The 12084 bytes of the configuration fit into one block. These numbers depend
    // on the made images and on how they compress, so a change to either changes the list.
    EXPECT_EQ(arrived, expected);
    // The program's log got the run's lines, in order, and nothing else meanwhile.
    const auto& lines = b.lines.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                       lines.end()),
              logged);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "ESP32 DESTROY");
}

// The job runs through without taking anything else from its thread's queue: a call posted to
// the run's thread while the run is in progress runs after the run has ended.
TEST(MainWindowRunThread, NothingElseRunsOnTheRunsThreadUntilTheRunEnds) {
    GuiBench b;
    // Holding the run makes the order certain: the call below is posted while the job is surely
    // still in progress.
    HoldingPort& port = b.holdRuns();
    b.start();
    ASSERT_TRUE(b.discover());
    std::vector<std::string> order; // written on the run's thread only
    // Connected directly, so the entry is made at the moment the run's end is signalled, before
    // the thread can return to its queue.
    QObject::connect(&b.main->link()->front(), &RunFront::runEnded, &b.main->link()->runContext(),
                     [&] { order.push_back("run ended"); }, Qt::DirectConnection);
    QTest::mouseClick(b.main->butStart, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return port.held.load(); }, 10000));
    // Set on the run's thread after the entry has been added and read on this one, so once it is
    // seen as true, order can be read here.
    std::atomic<bool> posted{false};
    // If the job processed its thread's events while working, this call would run in the middle of
    // it and "posted call" would come first.
    QMetaObject::invokeMethod(&b.main->link()->runContext(), [&] {
        order.push_back("posted call");
        posted = true;
    }, Qt::QueuedConnection);
    port.letGo.release();
    ASSERT_TRUE(b.runEnds());
    // The end of the run may be seen here before the posted call has run. The wait is also needed
    // because that call uses local variables of this function, which have to outlive it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return posted.load(); }, 5000));
    EXPECT_EQ(order, (std::vector<std::string>{"run ended", "posted call"}));
    EXPECT_EQ(b.main->statusLine(), "OK");
}

} // namespace
} // namespace brivan::test
