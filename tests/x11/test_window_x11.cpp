// BrivanUploader as a technician uses it, in a real X server: started in a folder of firmware
// files with the simulated board on a network serial port, START clicked with the mouse, error
// boxes answered with the keyboard.

#include "tests/x11/Desk.h"

#include <gtest/gtest.h>

namespace brivan::test {
namespace {

TEST(WindowInX, CtrlClickOnStartErasesAndFlashesTheBoard) {
    Desk desk(true);
    desk.board();
    desk.start();
    ASSERT_FALSE(desk.mainWindow.empty());
    ASSERT_TRUE(desk.discovered()) << "the firmware name never appeared";
    ASSERT_TRUE(desk.startEnabled());
    EXPECT_FALSE(desk.lampLit());

    click(desk.mainWindow, kStart, "ctrl");
    bool sawLampLit = false;
    bool sawStartDisabled = false;
    // The board writes its report at every reset: the final one lists both image transfers.
    ASSERT_TRUE(waitUntil([&] {
        sawLampLit = sawLampLit || desk.lampLit();
        sawStartDisabled = sawStartDisabled || !desk.startEnabled();
        const auto report = readJson(desk.root / "report.json");
        return report.is_object() && report["commands"].value("0x10", 0) == 2 &&
               desk.startEnabled() && !desk.lampLit();
    })) << "the run did not end with the board reset";
    EXPECT_TRUE(sawStartDisabled);
    EXPECT_TRUE(sawLampLit);
    EXPECT_TRUE(visibleWindows("^Error$").empty());

    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_EQ(report["commands"].value("0xD0", 0), 1) << "Ctrl erases the whole flash";
    EXPECT_EQ(report["commands"].value("0x10", 0), 2) << "factory and configuration image";
    EXPECT_EQ(report.value("app_boots", 0), 1);
    EXPECT_EQ(report.value("lost_write_bytes", -1), 0);

    // Region by region: the patched factory image, erased flash, the configuration image at
    // its address, erased flash to the end.
    auto factory = readFile(desk.root / "fw" / "brivan_generic_esp32.factory.bin");
    factory[0x1002] = 0x02;
    factory[0x1003] = 0x20;
    const auto config = readFile(desk.root / "fw" / "Brivan_Default.bin");
    const auto flash = readFile(desk.root / "flash.bin");
    ASSERT_EQ(flash.size(), 4u * 1024 * 1024);
    auto region = [&](std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(flash.begin() + static_cast<std::ptrdiff_t>(from),
                                         flash.begin() + static_cast<std::ptrdiff_t>(to));
    };
    auto erased = [](std::size_t n) { return std::vector<std::uint8_t>(n, 0xFF); };
    EXPECT_EQ(region(0, factory.size()), factory);
    EXPECT_EQ(region(factory.size(), 0x3D0000), erased(0x3D0000 - factory.size()));
    EXPECT_EQ(region(0x3D0000, 0x3D0000 + config.size()), config);
    EXPECT_EQ(region(0x3D0000 + config.size(), flash.size()),
              erased(flash.size() - 0x3D0000 - config.size()));
}

TEST(WindowInX, SilentBoardShowsErrorEnterClosesItStartWorksAgain) {
    Desk desk(true);
    desk.board({"silent"});
    desk.start();
    ASSERT_TRUE(desk.discovered());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        click(desk.mainWindow, kStart);
        const std::string box = waitForWindow("^Error$");
        ASSERT_FALSE(box.empty()) << "no error box";
        EXPECT_FALSE(desk.lampLit()) << "the port is closed before the box shows";
        pressKey(box, "Return");
        ASSERT_TRUE(waitUntil([] { return visibleWindows("^Error$").empty(); }));
        ASSERT_TRUE(waitUntil([&] { return desk.startEnabled(); }));
    }
    desk.sim->stop();
    const auto report = readJson(desk.root / "report.json");
    EXPECT_GE(report.value("loader_entries", 0), 2) << "each run reset the board into its loader";
}

TEST(WindowInX, NoFirmwareEndsTheProgramOnceTheBoxIsClosed) {
    Desk desk(false);
    desk.board();
    desk.start();
    const std::string box = waitForWindow("^Error$");
    ASSERT_FALSE(box.empty());
    EXPECT_FALSE(desk.app->waitExit(1s)) << "the program waits for the box";
    pressKey(box, "Return");
    const auto code = desk.app->waitExit();
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, 1);
}

} // namespace
} // namespace brivan::test
