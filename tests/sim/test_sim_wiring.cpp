// The development board's reset wiring and what the chip prints when it boots.

#include "SimHost.h"

#include <gtest/gtest.h>

using namespace simtest;
using brivan::sim::SimBoard;
using brivan::sim::SimOptions;

namespace {

using simtest::PrintTo;

// An image header at 0x1000 (the second-stage boot loader) with two segments.
Bytes flashWithBootloader(std::uint8_t spiMode, std::uint8_t sizeFreq) {
    // The 0xFF filler puts the header at 0x1000, where the chip looks for the boot loader.
    Bytes flash(0x1000, 0xFF);
    Bytes header{0xE9, 0x02, spiMode, sizeFreq};
    le32(header, 0x40080400); // entry
    // These bytes complete the 24-byte header, 4 + 4 + 16; the first segment has to start right
    // after it.
    header.insert(header.end(), 16, 0x00);
    le32(header, 0x3FFF0030);
    // Each segment is a load address, a length and that many bytes. The length must match the data
    // appended, or the next segment header would be read from the wrong place.
    le32(header, 8);
    header.insert(header.end(), 8, 0xAA);
    le32(header, 0x40078000);
    le32(header, 4);
    header.insert(header.end(), 4, 0xBB);
    flash.insert(flash.end(), header.begin(), header.end());
    return flash;
}

// Tests that expect the application to run need this image, because a blank flash ends in Halted
// instead of App.
SimOptions bootableBoard() {
    SimOptions o;
    o.initialFlash = flashWithBootloader(0x02, 0x20);
    return o;
}

// One setting of the two control lines and how long it is held. DTR alone pulls IO0 low and RTS
// alone pulls EN low.
struct Step {
    bool dtr;
    bool rts;
    std::chrono::milliseconds hold;
};

struct WiringCase {
    const char* name;
    std::vector<Step> steps;
    SimBoard::Mode mode;
    unsigned resets;
    const char* text; // expected in what the chip prints afterwards
};

class ResetWiring : public ::testing::TestWithParam<WiringCase> {};

TEST_P(ResetWiring, LinesDecideBetweenLoaderAndFlashBoot) {
    const WiringCase& c = GetParam();
    Host host(bootableBoard());
    host.wait(50ms);
    // Discards the power-up text, so the search below sees only what the steps caused.
    host.readText(); // the power-up boot
    // A copy, not a reference: the counters go on counting on the board, and the differences below
    // would be zero otherwise.
    const auto before = host.board().report();

    for (const Step& s : c.steps) {
        // DTR changes before RTS, so going from kEnLow to DTR alone passes through both lines
        // asserted, which releases EN just before IO0 goes low. The EN delay has to cover that
        // moment.
        host.port().setDtr(s.dtr);
        host.port().setRts(s.rts);
        host.wait(s.hold);
    }
    const std::string text = host.readText();
    const auto& after = host.board().report();

    EXPECT_EQ(host.board().mode(), c.mode);
    EXPECT_EQ(after.resets - before.resets, c.resets);
    const bool loader = c.mode == SimBoard::Mode::Loader;
    // Without a reset neither counter may move, even though the mode still reads App from the
    // power-up boot.
    EXPECT_EQ(after.loaderEntries - before.loaderEntries, loader && c.resets ? 1u : 0u);
    EXPECT_EQ(after.appBoots - before.appBoots, !loader && c.resets ? 1u : 0u);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
}

const Step kEnLow{false, true, 100ms};
const Step kReleased{false, false, 100ms};

// IO0 counts when the EN delay ends, not when RTS is released: held low for 50 ms it is still low
// then and the loader starts, but after 2 ms it is high again and the flash boots.
INSTANTIATE_TEST_SUITE_P(
    Board, ResetWiring,
    ::testing::Values(
        WiringCase{"IoZeroLowWhenEnRises",
                   {kEnLow, {true, false, 50ms}, kReleased},
                   SimBoard::Mode::Loader,
                   1,
                   "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))"
                   "\r\nwaiting for download\r\n"},
        // EN rises a moment before IO0 goes low; the EN delay still sees IO0 low.
        WiringCase{"RtsReleasedJustBeforeDtrAsserted",
                   {kEnLow, {false, false, 0ms}, {true, false, 50ms}, kReleased},
                   SimBoard::Mode::Loader,
                   1,
                   "waiting for download"},
        WiringCase{"IoZeroLowShorterThanEnDelay",
                   {kEnLow, {true, false, 2ms}, kReleased},
                   SimBoard::Mode::App,
                   1,
                   "boot:0x13 (SPI_FAST_FLASH_BOOT)"},
        WiringCase{"EnPulseWithIoZeroHigh",
                   {kEnLow, kReleased},
                   SimBoard::Mode::App,
                   1,
                   "boot:0x13 (SPI_FAST_FLASH_BOOT)"},
        // Both transistors on: neither EN nor IO0 is pulled low.
        WiringCase{
            "BothAssertedIsNoReset", {{true, true, 100ms}, kReleased}, SimBoard::Mode::App, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResetWiringFault, UnwiredLoaderPinAlwaysBootsFromFlash) {
    SimOptions o = bootableBoard();
    o.faults.push_back(*brivan::sim::parseFault("no-download-mode"));
    Host host(o);
    // The usual reset sequence is driven in full, so only the fault can keep the chip out of its
    // loader.
    host.resetIntoLoader();
    const std::string text = host.readText();

    EXPECT_EQ(host.board().mode(), SimBoard::Mode::App);
    EXPECT_EQ(host.board().report().loaderEntries, 0u);
    EXPECT_EQ(host.board().report().faultsTriggered.at("no-download-mode"), 1u);
    EXPECT_NE(text.find("SPI_FAST_FLASH_BOOT"), std::string::npos);
    // The mode above is the simulator's own view; this checks from the host's side that no loader
    // is listening.
    host.send(kSync, syncPayload());
    EXPECT_FALSE(host.readFrame(100ms)) << "a running application does not answer";
}

struct HeaderCase {
    std::uint8_t spiMode;
    std::uint8_t sizeFreq;
    std::vector<const char*> lines;
};

class FlashBootText : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FlashBootText, ShowsTheHeadersModeSizeAndSegments) {
    const HeaderCase& c = GetParam();
    SimOptions o;
    o.initialFlash = flashWithBootloader(c.spiMode, c.sizeFreq);
    Host host(o);
    // The header is read at boot, so the text comes from the image placed in flash before the
    // board was created.
    host.hardReset();
    const std::string text = host.readText();
    for (const char* line : c.lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The segments and the entry point are the same in every case, so these lines must not depend
    // on the mode or size bytes.
    for (const char* line : {"load:0x3fff0030,len:8\r\n", "load:0x40078000,len:4\r\n",
                             "entry 0x40080400\r\n", "ets Jul 29 2019 12:21:46\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The high four bits of the second byte give the flash size and the low four the speed: 0x20 is
// 4MB at 40MHz, 0x1F is 2MB at 80MHz, and 0x42 is 16MB with a clock divider of 4.
INSTANTIATE_TEST_SUITE_P(
    Board, FlashBootText,
    ::testing::Values(
        HeaderCase{0x02,
                   0x20,
                   {"mode:DIO, clock div:2\r\n", "SPI Flash Size : 4MB", "SPI Speed      : 40MHz"}},
        HeaderCase{0x00,
                   0x1F,
                   {"mode:QIO, clock div:1\r\n", "SPI Flash Size : 2MB", "SPI Speed      : 80MHz"}},
        HeaderCase{0x03, 0x42, {"mode:DOUT, clock div:4\r\n", "SPI Flash Size : 16MB"}}));

TEST(FlashBootText, BlankFlashGivesInvalidHeaderAndStops) {
    Host host;
    host.wait(20ms); // past the power-up boot
    // Drops the text of the first failed boot, so the message found below must come from the
    // reset.
    host.readText();
    host.hardReset();
    const std::string text = host.readText();
    // Erased flash reads as all ones, so the first header word is 0xffffffff and not a valid start
    // of an image.
    EXPECT_NE(text.find("invalid header: 0xffffffff\r\n"), std::string::npos) << text;
    // No entry line may appear, since the boot has to stop before it loads or starts anything.
    EXPECT_EQ(text.find("entry"), std::string::npos);
    EXPECT_EQ(host.board().mode(), SimBoard::Mode::Halted);
    EXPECT_EQ(host.board().report().appBoots, 0u);
    EXPECT_EQ(host.board().report().invalidBoots, 2u); // power-up and the reset
}

} // namespace
