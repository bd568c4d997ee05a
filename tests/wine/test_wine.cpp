// brivan-flash.exe and BrivanUploader.exe under Wine, against the simulated board behind a COM
// port and behind RFC 2217.

#include "tests/wine/WineDesk.h"

#include <QImage>
#include <QScreen>

#include <regex>

namespace brivan::test {
namespace {

// The whole update from the command line, through the Win32 port (COM5) and through the
// network port; the flash is then checked region by region.
class WineFlash : public testing::TestWithParam<bool> {};

TEST_P(WineFlash, FullUpdateWritesTheFlashRegionByRegion) {
    WineDesk desk;
    const std::string port = GetParam() ? desk.boardOnNetwork() : desk.boardOnCom5();
    const auto run = desk.flash({"--port", port, "--config", "Brivan_Default.bin"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(desk.sim->stop(), 0);
    const auto report = jsonFile(desk.root / "report.json");
    EXPECT_EQ(report["commands"].value("0x10", 0), 2) << "factory and configuration image";
    // A pseudo-terminal has no modem lines, so only the network port can reset the board.
    if (GetParam()) {
        EXPECT_EQ(report.value("app_boots", 0), 1) << "the board was reset into the new firmware";
    }
    EXPECT_EQ(report.value("lost_write_bytes", -1), 0);
    desk.expectFlashWritten();
}

INSTANTIATE_TEST_SUITE_P(Transports, WineFlash, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rfc2217" : "Com5"; });

// The Windows texts of a port that does not exist: the system's number and its own words.
TEST(WineFlashErrors, AMissingComPortReportsTheSystemsErrorAndText) {
    WineDesk desk;
    const auto run = desk.flash({"--port", "COM8"});
    EXPECT_EQ(run.exitCode, 1);
    // The number, then the system's own words for it (Wine's differ from Windows').
    EXPECT_TRUE(std::regex_search(run.err, std::regex("ERROR: Unable to open com port \\(Error: 2\\) [A-Z]")))
        << run.err;
}

TEST(WineFlashErrors, ASilentBoardOnCom5FailsAndWritesNothing) {
    WineDesk desk;
    desk.boardOnCom5({"silent"});
    const auto run = desk.flash({"--port", "COM5"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
    desk.sim->stop();
    const auto flash = fileBytes(desk.root / "flash.bin");
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// Layout of the main window, in client pixels.
const QPoint kStart(94 + 211 / 2, 151 + 25 / 2);
const QPoint kPortList(22 + 44, 196 + 24 + 10);
const QRect kFirmwareName(130, 16, 259, 20);
const QRect kStartButton(94, 151, 211, 25);
// The description under the update list: three lines in the designed faces. A wider face, as
// Wine's serif stand-in for a face it lacks, pushes the third out of the field.
const QRect kDescription(22, 100, 347, 40);

// The lines of dark text in an area: runs of rows with a dark pixel.
int textLines(const QImage& image, const QRect& area) {
    int lines = 0;
    bool inLine = false;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        bool dark = false;
        for (int x = area.left(); x <= area.right() && !dark; ++x)
            dark = image.pixelColor(x, y).lightness() < 100;
        if (dark && !inLine) ++lines;
        inLine = dark;
    }
    return lines;
}

struct WineWindow {
    explicit WineWindow(WineDesk& desk) : desk(desk) {
        app = std::make_unique<GuiProcess>(
            std::vector<std::string>{findProgram("wine"), windowsPath(desk.root / "bin" / "BrivanUploader.exe")},
            (desk.root / "fw").string(), (desk.root / "app.log").string());
        id = waitForWindow("^Brivan Uploader v1\\.6\\.3$");
    }
    bool discovered() const {
        return waitUntil([&] {
            return countPixels(grab(id), kFirmwareName, [](QColor c) {
                       return c.red() > 90 && c.green() < 70 && c.blue() < 70;
                   }) > 30;
        });
    }
    bool startEnabled() const {
        return countPixels(grab(id), kStartButton, [](QColor c) {
                   return c.red() < 40 && c.green() < 40 && c.blue() < 40;
               }) > 40;
    }
    QSize size() const {
        const std::string out = xdotool({"getwindowgeometry", id});
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Geometry: (\\d+)x(\\d+)"))) return {};
        return {std::stoi(m[1]), std::stoi(m[2])};
    }
    QPoint position() const {
        const std::string out = xdotool({"getwindowgeometry", id});
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Position: (-?\\d+),(-?\\d+)"))) return {};
        return {std::stoi(m[1]), std::stoi(m[2])};
    }
    // The screen around the window (frame and an open drop-down list included), saved as NAME in
    // BRIVAN_SCREENSHOT_DIR when that is set.
    void screenshot(const std::string& name) const {
        const char* dir = std::getenv("BRIVAN_SCREENSHOT_DIR");
        if (!dir || !*dir) return;
        const QPoint at = position();
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        screen.copy(QRect(at.x() - 40, at.y() - 60, 397 + 80, 273 + 140))
            .save(QString::fromStdString((std::filesystem::path(dir) / name).string()));
    }
    void close() const {
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "alt+F4"});
    }

    WineDesk& desk;
    std::unique_ptr<GuiProcess> app;
    std::string id;
};

TEST(WineWindowTest, ListsCom5AndTheNetPortsAndStartWritesTheBoard) {
    WineDesk desk;
    desk.boardOnCom5();
    desk.writeSettings("[CONFIG]\nComPort=COM5\nNetPorts=rfc2217://127.0.0.1:4000\n");
    WineWindow window(desk);
    ASSERT_FALSE(window.id.empty()) << "no window titled Brivan Uploader v1.6.3";
    EXPECT_EQ(window.size(), QSize(397, 273));
    ASSERT_TRUE(window.discovered()) << "the firmware name never appeared";
    ASSERT_TRUE(window.startEnabled());

    click(window.id, kPortList);
    std::this_thread::sleep_for(1s);
    window.screenshot("windows-ports.png");
    xdotool({"key", "Escape"});

    // The board behind a pseudo-terminal cannot be reset (no modem lines), so the end of the run
    // shows only in the window: START is disabled while it runs.
    click(window.id, kStart);
    ASSERT_TRUE(waitUntil([&] { return !window.startEnabled(); }, 10s)) << "START began no run";
    ASSERT_TRUE(waitUntil([&] { return window.startEnabled(); })) << "the run did not end";
    EXPECT_TRUE(visibleWindows("^Error$").empty());
    window.screenshot("windows-main.png");

    // COM5 stays chosen as the program ends: it was in the list (otherwise the first entry is).
    window.close();
    ASSERT_TRUE(window.app->waitExit().has_value()) << "the program did not end";
    EXPECT_NE(desk.settings().find("ComPort=COM5"), std::string::npos) << desk.settings();
    desk.sim->stop();
    desk.expectFlashWritten();
}

TEST(WineWindowTest, ASilentBoardOnANetPortShowsTheErrorBox) {
    WineDesk desk;
    const std::string port = desk.boardOnNetwork({"silent"});
    desk.writeSettings("[CONFIG]\nComPort=" + port + "\nNetPorts=" + port + "\n");
    WineWindow window(desk);
    ASSERT_FALSE(window.id.empty());
    ASSERT_TRUE(window.discovered());
    click(window.id, kStart);
    const std::string box = waitForWindow("^Error$");
    ASSERT_FALSE(box.empty()) << "no error box";
    std::this_thread::sleep_for(500ms);
    window.screenshot("windows-error.png");
    pressKey(box, "Return");
    EXPECT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }));
    EXPECT_TRUE(waitUntil([&] { return window.startEnabled(); }));
    desk.sim->stop();
    // The run went to the board on the network port, so that port was listed and chosen.
    EXPECT_GE(jsonFile(desk.root / "report.json").value("loader_entries", 0), 1);
}

// Wine's display scaling (the prefix's LogPixels) for one test; back to 100 % after it.
class DisplayScaling {
public:
    explicit DisplayScaling(int percent) { set(96 * percent / 100); }
    ~DisplayScaling() { set(96); }
    DisplayScaling(const DisplayScaling&) = delete;
    DisplayScaling& operator=(const DisplayScaling&) = delete;

private:
    static void set(int dpi) {
        runProcess({findProgram("wine"), "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                    "/t", "REG_DWORD", "/d", std::to_string(dpi), "/f"});
    }
};

// A length of the window at 100 %, at percent, rounded as the window system does.
int scaled(int length, int percent) {
    return (length * percent + 50) / 100;
}
QRect scaled(QRect r, int percent) {
    return {scaled(r.x(), percent), scaled(r.y(), percent), scaled(r.width(), percent),
            scaled(r.height(), percent)};
}

// At the scalings a Windows PC offers, the window grows by the factor and the texts still fit.
// BRIVAN_SCREENSHOT_DIR keeps a picture of each, windows-main-PERCENT.png.
class WineScaling : public testing::TestWithParam<int> {};

TEST_P(WineScaling, TheWindowGrowsByTheFactor) {
    const int percent = GetParam();
    DisplayScaling scaling(percent);
    WineDesk desk;
    desk.boardOnCom5();
    desk.writeSettings("[CONFIG]\nComPort=COM5\n");
    GuiProcess app({findProgram("wine"), windowsPath(desk.root / "bin" / "BrivanUploader.exe")},
                   (desk.root / "fw").string(), (desk.root / "app.log").string());
    const std::string id = waitForWindow("^Brivan Uploader v1\\.6\\.3$");
    ASSERT_FALSE(id.empty()) << "no window";
    ASSERT_TRUE(waitUntil([&] {
        return countPixels(grab(id), scaled(kFirmwareName, percent), [](QColor c) {
                   return c.red() > 90 && c.green() < 70 && c.blue() < 70;
               }) > 30;
    })) << "the firmware name never appeared";
    const std::string geometry = xdotool({"getwindowgeometry", id});
    EXPECT_NE(geometry.find("Geometry: " + std::to_string(scaled(397, percent)) + "x" +
                            std::to_string(scaled(273, percent))),
              std::string::npos)
        << geometry;
    EXPECT_EQ(textLines(grab(id), scaled(kDescription, percent)), 3) << "the description's lines";
    if (const char* dir = std::getenv("BRIVAN_SCREENSHOT_DIR"); dir && *dir) {
        grab(id).save(QString::fromStdString(
            (std::filesystem::path(dir) / ("windows-main-" + std::to_string(percent) + ".png")).string()));
    }
    xdotool({"windowfocus", "--sync", id});
    xdotool({"key", "alt+F4"});
    EXPECT_TRUE(app.waitExit().has_value()) << "the program did not end";
}

INSTANTIATE_TEST_SUITE_P(Percent, WineScaling, testing::Values(100, 125, 150));

} // namespace
} // namespace brivan::test
