// The ESP32 hardware layer (xtensa/esp32_hal.c) built for the host: its register accesses, cycle
// counter and ROM calls go to a model of UART0, SPI1 and the ROM routines that records them. Each
// operation's whole record is checked against the chip notes: received bytes read at 0x3FF40000,
// bytes to send written through 0x60000000, SPI1 command bits WREN 30, RDSR 27, PP 25, SE 24,
// BE 23, CE 22 with the data buffer from W0 at 0x3FF42080, the ROM's read routine given
// word-aligned buffers and lengths.

#include "stub_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

extern "C" const stub_hal* esp32_hal(void);

namespace {

constexpr std::uint32_t kUartFifo = 0x3FF40000, kUartFifoAhb = 0x60000000, kUartClkdiv = 0x3FF40014,
                        kUartStatus = 0x3FF4001C, kSpiCmd = 0x3FF42000, kSpiAddr = 0x3FF42004,
                        kSpiRdStatus = 0x3FF42010, kSpiW0 = 0x3FF42080;
constexpr std::uint32_t kSpiWren = 1u << 30, kSpiPageProgram = 1u << 25;
constexpr std::uint32_t kRomRead = 0x40062ED8;

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The chip as the layer sees it. Addresses it does not model read as 0.
struct Chip {
    std::string log;
    std::deque<std::uint8_t> received;
    std::vector<std::uint8_t> sent;
    std::uint32_t txCount = 0;             // bytes waiting to leave
    std::uint32_t clkdiv = 347 | 3u << 20; // 115,200 baud from 40 MHz
    std::uint32_t spiAddr = 0, rdStatus = 0, flashStatus = 0;
    bool writeEnabled = false;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x20000, 0x5A);
    std::uint32_t ccount = 0;
    const void* buffer = nullptr; // the one buffer the layer has handed to the ROM
    std::map<std::uint32_t, std::uint32_t> other;

    std::uint32_t read(std::uint32_t a) {
        log += "read " + hex(a) + "\n";
        switch (a) {
        case kUartStatus: {
            const std::uint32_t v = static_cast<std::uint32_t>(received.size()) | txCount << 16;
            if (txCount != 0) --txCount;
            return v;
        }
        case kUartFifo: {
            if (received.empty()) return 0;
            const std::uint8_t b = received.front();
            received.pop_front();
            return b;
        }
        case kUartClkdiv:
            return clkdiv;
        case kSpiCmd:
            return 0; // a command is done as soon as it is written
        case kSpiRdStatus:
            return rdStatus;
        default:
            return other[a];
        }
    }

    void write(std::uint32_t a, std::uint32_t v) {
        log += "write " + hex(a) + " " + hex(v) + "\n";
        switch (a) {
        case kUartFifoAhb:
            sent.push_back(static_cast<std::uint8_t>(v));
            break;
        case kUartClkdiv:
            clkdiv = v;
            break;
        case kSpiAddr:
            spiAddr = v;
            break;
        case kSpiRdStatus:
            rdStatus = v;
            break;
        case kSpiCmd:
            if (v == 1u << 27) rdStatus = flashStatus;
            if (v == kSpiWren) writeEnabled = true;
            // A page program sends the address register's top byte of buffer bytes, each word
            // from its low byte on, and only with writing enabled.
            if (v == kSpiPageProgram && writeEnabled) {
                for (std::uint32_t i = 0; i < spiAddr >> 24; ++i)
                    flash.at((spiAddr & 0xFFFFFF) + i) &=
                        static_cast<std::uint8_t>(other[kSpiW0 + (i & ~3u)] >> (8 * (i & 3)));
                writeEnabled = false;
            }
            break;
        default:
            other[a] = v;
        }
    }

    std::uint32_t rom(std::uint32_t fn, const std::uint32_t* args) {
        log += "rom " + hex(fn) + " " + hex(args[0]) + " " + hex(args[1]) + " " + hex(args[2]);
        auto* b = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
        if (fn == kRomRead && args[1] == kBufferAddress) {
            for (std::uint32_t i = 0; i < args[2]; ++i)
                b[i] = flash.at(args[0] + i);
        }
        log += "\n";
        return 0;
    }

    static constexpr std::uint32_t kBufferAddress = 0x3FFC1000;
};

Chip* g_chip = nullptr;

} // namespace

extern "C" {
std::uint32_t esp32_host_read(std::uint32_t addr) {
    return g_chip->read(addr);
}
void esp32_host_write(std::uint32_t addr, std::uint32_t value) {
    g_chip->write(addr, value);
}
std::uint32_t esp32_host_ccount(void) {
    return g_chip->ccount += 400;
}
std::uint32_t esp32_host_address(const void* p) {
    g_chip->buffer = p;
    return Chip::kBufferAddress;
}
std::uint32_t rom_callv(std::uint32_t fn, const std::uint32_t args[6]) {
    return g_chip->rom(fn, args);
}
}

namespace {

class Esp32Hal : public ::testing::Test {
protected:
    void SetUp() override { g_chip = &chip; }
    void TearDown() override { g_chip = nullptr; }
    const stub_hal& hal = *esp32_hal();
    Chip chip;
};

TEST_F(Esp32Hal, ReceivesAtThePeripheralAddressOnlyWhatTheFifoHolds) {
    chip.received = {0xC0, 0x41};
    EXPECT_EQ(hal.rx(hal.ctx), 0xC0);
    EXPECT_EQ(hal.rx(hal.ctx), 0x41);
    EXPECT_EQ(hal.rx(hal.ctx), -1);
    EXPECT_EQ(chip.log, "read 3FF4001C\nread 3FF40000\n"
                        "read 3FF4001C\nread 3FF40000\n"
                        "read 3FF4001C\n");
}

TEST_F(Esp32Hal, SendsThroughTheAhbAliasWhenTheFifoHasRoom) {
    const std::uint8_t bytes[2] = {0xC0, 0xDB};
    hal.tx(hal.ctx, bytes, 2);
    EXPECT_EQ(chip.log, "read 3FF4001C\nwrite 60000000 000000C0\n"
                        "read 3FF4001C\nwrite 60000000 000000DB\n");
    EXPECT_EQ(chip.sent, (std::vector<std::uint8_t>{0xC0, 0xDB}));
}

TEST_F(Esp32Hal, WaitsForRoomInTheTransmitFifo) {
    chip.txCount = 127; // the model's transmitter sends one byte per look at the status
    const std::uint8_t b = 0x55;
    hal.tx(hal.ctx, &b, 1);
    EXPECT_EQ(chip.log, "read 3FF4001C\nread 3FF4001C\nread 3FF4001C\nwrite 60000000 00000055\n");
}

TEST_F(Esp32Hal, ChangesTheBaudRateFromTheDividerItFinds) {
    hal.set_baud(hal.ctx, 921600, 115200);
    // 347 + 3/16 at 115,200 -> 5555 * 115,200 / 921,600 = 694.4 sixteenths: 43 + 6/16.
    EXPECT_EQ(chip.log, "rom 40009258 00000000 00000000 00000000\n"
                        "rom 40008534 000007D0 00000000 00000000\n"
                        "read 3FF40014\n"
                        "write 3FF40014 0060002B\n");
}

struct EraseCase {
    const char* name;
    std::uint32_t address, size;
    std::string log;
    friend void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }
};

class Esp32HalErase : public Esp32Hal, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(Esp32HalErase, EnablesWritingThenStartsTheEraseCommand) {
    EXPECT_EQ(hal.erase(hal.ctx, GetParam().address, GetParam().size), 0);
    EXPECT_EQ(chip.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Esp32HalErase,
                         ::testing::Values(EraseCase{"Sector", 0x3D1000, 0x1000,
                                                     "write 3FF42000 40000000\nread 3FF42000\n"
                                                     "write 3FF42004 003D1000\n"
                                                     "write 3FF42000 01000000\nread 3FF42000\n"},
                                           EraseCase{"Block", 0x10000, 0x10000,
                                                     "write 3FF42000 40000000\nread 3FF42000\n"
                                                     "write 3FF42004 00010000\n"
                                                     "write 3FF42000 00800000\nread 3FF42000\n"},
                                           EraseCase{"Chip", 0, 0,
                                                     "write 3FF42000 40000000\nread 3FF42000\n"
                                                     "write 3FF42000 00400000\nread 3FF42000\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Esp32Hal, ReadsTheStatusRegisterForBusy) {
    chip.flashStatus = 0x03; // WIP and WEL
    EXPECT_EQ(hal.busy(hal.ctx), 1);
    chip.flashStatus = 0x02;
    EXPECT_EQ(hal.busy(hal.ctx), 0);
    const std::string once =
        "write 3FF42010 00000000\nwrite 3FF42000 08000000\nread 3FF42000\nread 3FF42010\n";
    EXPECT_EQ(chip.log, once + once);
}

// A program is started, not waited for: the buffer loaded word by word, writing enabled, the
// address with the length, the command.
TEST_F(Esp32Hal, ProgramsThroughTheControllerAndLeavesTheWaitToBusy) {
    std::fill(chip.flash.begin(), chip.flash.end(), 0xFF);
    const std::uint8_t data[5] = {0x10, 0x11, 0x12, 0x13, 0x14};
    EXPECT_EQ(hal.write(hal.ctx, 0x1003, data, 5), 0);
    EXPECT_EQ(chip.log, "write 3FF42080 13121110\nwrite 3FF42084 FFFFFF14\n"
                        "write 3FF42000 40000000\nread 3FF42000\n"
                        "write 3FF42004 05001003\n"
                        "write 3FF42000 02000000\nread 3FF42000\n");
    const std::vector<std::uint8_t> around(chip.flash.begin() + 0x1000,
                                           chip.flash.begin() + 0x1009);
    EXPECT_EQ(around,
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x10, 0x11, 0x12, 0x13, 0x14, 0xFF}));

    // A whole chunk fills eight words.
    std::vector<std::uint8_t> chunk(STUB_WRITE_CHUNK);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(hal.write(hal.ctx, 0x2020, chunk.data(), STUB_WRITE_CHUNK), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(chip.flash.begin() + 0x2020, chip.flash.begin() + 0x2040),
              chunk);
    EXPECT_EQ(chip.flash[0x2040], 0xFF);
}

TEST_F(Esp32Hal, ReadsThroughTheRomInWholeWordsAndPagesAndKeepsOnlyWhatWasAsked) {
    for (std::size_t i = 0; i < chip.flash.size(); ++i)
        chip.flash[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> got(300);
    EXPECT_EQ(hal.read(hal.ctx, 0x2002, got.data(), 300), 0);
    EXPECT_EQ(chip.log, "rom 40062ED8 00002000 3FFC1000 00000104\n"
                        "rom 40062ED8 00002100 3FFC1000 00000030\n");
    const std::vector<std::uint8_t> want(chip.flash.begin() + 0x2002,
                                         chip.flash.begin() + 0x2002 + 300);
    EXPECT_EQ(got, want);
}

TEST_F(Esp32Hal, CountsMicrosecondsAtFortyCyclesEach) {
    const std::uint32_t t0 = hal.clock_us(hal.ctx);
    const std::uint32_t t1 = hal.clock_us(hal.ctx); // 400 cycles later
    EXPECT_EQ(t1 - t0, 10u);
    chip.ccount = 0xFFFFFE00u;
    const std::uint32_t t2 = hal.clock_us(hal.ctx);
    const std::uint32_t t3 = hal.clock_us(hal.ctx); // across the counter's wrap
    EXPECT_EQ(t3 - t2, 10u);
}

} // namespace
