#include "link/uEsp.h"

#include "diag/uDebug.h"
#include "flash/uStub.h"
#include "link/Error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace brivan {

void TSlip::sendPacket(const std::uint8_t* ptr, std::uint16_t cnt, std::uint8_t com) {
    if (cnt > TComIo::kMaxPayload) throw std::length_error("payload larger than a request");
    std::uint32_t chksum = 0;
    auto& raw = Request.Raw;
    for (std::size_t i = 0; i < cnt; ++i) {
        // The first 16 bytes are the block header of the data commands; only the block counts.
        if (i == 16) chksum = 0xEF;
        if (i >= 16) chksum ^= ptr[i];
    }
    raw[0] = 0x00;
    raw[1] = com;
    raw[2] = static_cast<std::uint8_t>(cnt);
    raw[3] = static_cast<std::uint8_t>(cnt >> 8);
    for (int i = 0; i < 4; ++i)
        raw[4 + i] = static_cast<std::uint8_t>(chksum >> (8 * i));
    if (cnt > 0) std::memmove(raw.data() + 8, ptr, cnt);

    std::size_t n = 0;
    IoBuf[n++] = slip::kEnd;
    n += slip::escape({raw.data(), 8u + cnt}, IoBuf.data() + n);
    IoBuf[n++] = slip::kEnd;

    // Leftovers of earlier answers (the extra SYNC replies) must never pass for this answer.
    m_comIo.cPort().purge();
    m_comIo.cPort().write({IoBuf.data(), n});
}

int TSlip::getPacket(std::int32_t Timeout, bool ChkDir, int command) {
    using std::chrono::milliseconds;
    Clock& clock = m_comIo.clock();
    const milliseconds perByte = milliseconds(std::max(Timeout, 0)) + m_latency;
    const Nanos deadline = clock.now() + perByte + kFrameAllowance;
    // Each byte waits its time-out, but never past the deadline of the whole read.
    const auto next = [&]() -> int {
        const Nanos left = deadline - clock.now();
        if (left <= Nanos{0}) return -1;
        const milliseconds wait = std::min(perByte, std::chrono::ceil<milliseconds>(left));
        return m_comIo.ComGetSer(static_cast<std::int32_t>(wait.count()));
    };

    int c;
    do {
        c = next();
        if (c < 0) return kTimeout;
    } while (c != slip::kEnd);

    for (;;) {
        std::size_t count = 0;
        for (;;) {
            c = next();
            if (c < 0) return kTimeout;
            if (c == slip::kEnd) break;
            if (c == slip::kEsc) {
                c = next();
                if (c < 0) return kTimeout;
                if (c == slip::kEscEnd)
                    c = slip::kEnd;
                else if (c == slip::kEscEsc)
                    c = slip::kEsc;
                else
                    return kBadEscape;
            }
            if (count >= Response.Raw.size()) return kFrameTooLong;
            Response.Raw[count++] = static_cast<std::uint8_t>(c);
        }
        if (command == kAnyCommand) {
            if (ChkDir && Response.Raw[0] != 0x01) return kWrongDirection;
            return static_cast<int>(count);
        }
        // The end of a skipped frame may be the start of the next one, so read on from here;
        // an empty frame between two delimiters is no answer.
        if (count == 0) continue;
        if (ChkDir && Response.Raw[0] != 0x01) return kWrongDirection;
        if (count >= 2 && Response.Raw[1] == command) return static_cast<int>(count);
        if (m_log) {
            char line[64];
            std::snprintf(line, sizeof line, "Skipped an answer to 0x%02X while waiting for 0x%02X",
                          static_cast<unsigned>(count >= 2 ? Response.Raw[1] : 0),
                          static_cast<unsigned>(command));
            m_log->S(line);
        }
    }
}

// ===================================================================================== TeMain

namespace {

// SYNC with its payload 07 07 12 20 and 32 x 0x55. The ROM ignores the checksum field of SYNC;
// these four bytes are what the tool has always sent there, and the frame stays byte for byte.
constexpr std::array<std::uint8_t, 46> kSyncFrame = {
    0xC0, 0x00, 0x08, 0x24, 0x00, 0x78, 0x01, 0x3A, 0x00, 0x07, 0x07, 0x12, 0x20, 0x55, 0x55, 0x55,
    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xC0};

constexpr int kResetCycles = 2;
constexpr int kSyncAttempts = 10;
constexpr std::int32_t kSyncTimeoutMs = 250;
constexpr std::int32_t kRegisterTimeoutMs = 300;
constexpr std::int32_t kChangeBaudTimeoutMs = 200;
constexpr std::chrono::milliseconds kBeforeResetPause{50};
constexpr std::chrono::milliseconds kResetPulse{100};
constexpr std::chrono::milliseconds kBootStrapHold{500};
constexpr std::chrono::milliseconds kHardResetPulse{200};

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

std::string macText(std::uint32_t w2, std::uint32_t w1) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", (w2 >> 8) & 0xFFu, w2 & 0xFFu,
                  (w1 >> 24) & 0xFFu, (w1 >> 16) & 0xFFu, (w1 >> 8) & 0xFFu, w1 & 0xFFu);
    return buf;
}

} // namespace

// Sources: the chip-detect word is what the ESP32 ROM leaves at 0x40001000 and the eFuse read
// registers start at 0x3FF5A000 (ESP32 Technical Reference Manual, eFuse controller); the second
// stage boot loader sits at flash offset 0x1000 (ESP-IDF flash layout); the ROM loader takes RAM
// uploads in blocks of 0x1800 bytes (serial protocol documentation). The ESP32 takes the reset
// sequence with the 500 ms boot-strap hold, and its ROM loader can change the baud rate.
const std::array<ChipDescriptor, 1> kChipDescriptors = {{
    {.CHIP_NAME = "ESP32",
     .CHIP_DETECT_MAGIC_VALUE_1 = 0x00F01D83,
     .CHIP_DETECT_MAGIC_VALUE_2 = 0,
     .BOOTLOADER_FLASH_OFFSET = 0x1000,
     .EFUSE_RD_REG_BASE = 0x3FF5A000,
     .MAC_EFUSE_REG = 0,
     .FPGA_SLOW_BOOT = true,
     .CHANGE_BAUD = true,
     .ESP_RAM_BLOCK = 0x1800,
     .stubChipType = 0},
}};

TeMain::TeMain(const EspLink& link) : m_link(link) {
    m_link.Slip.setLog(&m_link.Debug);
}

TeMain::~TeMain() {
    m_link.Slip.setLog(nullptr);
}

void TeMain::applyDescriptor(const ChipDescriptor& chip) {
    CHIP_NAME = chip.CHIP_NAME;
    CHIP_DETECT_MAGIC_VALUE_1 = chip.CHIP_DETECT_MAGIC_VALUE_1;
    CHIP_DETECT_MAGIC_VALUE_2 = chip.CHIP_DETECT_MAGIC_VALUE_2;
    BOOTLOADER_FLASH_OFFSET = chip.BOOTLOADER_FLASH_OFFSET;
    EFUSE_RD_REG_BASE = chip.EFUSE_RD_REG_BASE;
    MAC_EFUSE_REG = chip.MAC_EFUSE_REG;
    FPGA_SLOW_BOOT = chip.FPGA_SLOW_BOOT;
    CHANGE_BAUD = chip.CHANGE_BAUD;
    ESP_RAM_BLOCK = chip.ESP_RAM_BLOCK;
}

int TeMain::exchange(EspCommand cmd, std::int32_t timeoutMs, bool chkDir) {
    TComIo& io = m_link.ComIo;
    m_link.Slip.sendPacket(io.OutBuf.data(), static_cast<std::uint16_t>(io.OutPos),
                           static_cast<std::uint8_t>(cmd));
    return m_link.Slip.getPacket(timeoutMs, chkDir, static_cast<int>(cmd));
}

bool TeMain::statusOk(int result) const {
    // A frame too short to hold a status byte would leave the previous answer's status in the
    // record and pass for success.
    return hasStatus(result) && m_link.Slip.Response.Data()[0] == 0;
}

void TeMain::logResponse() {
    const TResponse& r = m_link.Slip.Response;
    // A broken frame may announce more data than the record holds.
    const std::size_t n = std::min<std::size_t>(r.Size() + 8u, r.Raw.size());
    m_link.Debug.BUFF(r.Raw.data(), static_cast<std::int32_t>(n));
}

bool TeMain::ConnectESP(std::uint32_t baud, bool mode) {
    TComIo& io = m_link.ComIo;
    SerialPort& port = io.cPort();
    Clock& clock = io.clock();
    EspUi& ui = m_link.Ui;
    const std::string_view syncFrame(reinterpret_cast<const char*>(kSyncFrame.data()),
                                     kSyncFrame.size());

    io.DisConnect();
    port.setName(ui.portName());
    port.setBaudRate(baud);
    m_link.Slip.setLatencyAllowance(std::chrono::milliseconds{0});
    m_noModemLines = false;
    io.Open();

    for (int cycle = 0; cycle < kResetCycles; ++cycle) {
        ui.setStatusText("Verbinde ");
        clock.sleep(kBeforeResetPause);
        port.purge();
        if (!m_noModemLines) {
            try {
                resetIntoLoader(mode);
            } catch (const PortError& e) {
                if (!e.noModemLines()) throw;
                m_noModemLines = true;
                m_link.Debug.S(
                    "Port without modem lines: no reset, the board must be in its loader");
            }
        }

        int result = 0;
        Nanos sentAt{0};
        for (int attempt = 0; attempt < kSyncAttempts && result < 1; ++attempt) {
            ui.setStatusText(ui.statusText() + "#");
            ui.processMessages();
            port.purge();
            io.ComWriteStr(syncFrame);
            sentAt = clock.now();
            result =
                m_link.Slip.getPacket(kSyncTimeoutMs, true, static_cast<int>(EspCommand::SYNC));
        }
        if (result >= 1) {
            m_link.Debug.BUFF(m_link.Slip.Response.Raw.data(), result);
            if (port.isNetwork()) {
                const auto roundTrip =
                    std::chrono::ceil<std::chrono::milliseconds>(clock.now() - sentAt);
                m_link.Slip.setLatencyAllowance(roundTrip);
                m_link.Debug.S("Network round trip " + std::to_string(roundTrip.count()) +
                               " ms: every time-out grows by it");
            }
            return true;
        }
    }
    return false;
}

void TeMain::resetIntoLoader(bool mode) {
    SerialPort& port = m_link.ComIo.cPort();
    Clock& clock = m_link.ComIo.clock();
    // DTR drives IO0 and RTS drives EN, both inverted: EN low holds the chip in reset, and
    // IO0 low while EN rises selects the ROM serial boot loader.
    if (mode) {
        port.setDtr(false);
        port.setRts(true);
        clock.sleep(kResetPulse);
        port.setDtr(true);
        port.setRts(false);
        clock.sleep(kBootStrapHold);
        port.setDtr(false);
    } else {
        port.setDtr(false);
        clock.sleep(kResetPulse);
        port.setDtr(true);
        port.setRts(false);
        clock.sleep(kResetPulse);
        port.setRts(true);
        port.setDtr(false);
        port.setRts(true);
        clock.sleep(kResetPulse);
        port.setDtr(false);
        port.setRts(false);
    }
}

void TeMain::HardReset() {
    if (m_noModemLines) return;
    SerialPort& port = m_link.ComIo.cPort();
    Clock& clock = m_link.ComIo.clock();
    port.setRts(true);
    clock.sleep(kHardResetPulse);
    port.setRts(false);
    clock.sleep(kHardResetPulse);
}

void TeMain::ReadReg(std::uint32_t adr, std::uint32_t& value) {
    TComIo& io = m_link.ComIo;
    StatusErr = m_link.Slip.Response.Data();
    io.Put(TINIT, 0);
    io.Put(TLONG, adr);
    const int result = exchange(EspCommand::READ_REG, kRegisterTimeoutMs);
    if (!statusOk(result))
        throw Error("Read Reg: 0x" + hex8(adr),
                    hasStatus(result) ? ErrorCause::Refused : ErrorCause::NoAnswer);
    value = m_link.Slip.Response.Value();
}

void TeMain::WriteReg(std::uint32_t adr, std::uint32_t value) {
    TComIo& io = m_link.ComIo;
    StatusErr = m_link.Slip.Response.Data();
    io.Put(TINIT, 0);
    io.Put(TLONG, adr);
    io.Put(TLONG, value);
    io.Put(TLONG, 0xFFFFFFFFu); // mask: every bit
    io.Put(TLONG, 0);           // delay after the write, in microseconds
    const int result = exchange(EspCommand::WRITE_REG, kRegisterTimeoutMs);
    if (!statusOk(result))
        throw Error("Write Reg: 0x" + hex8(adr),
                    hasStatus(result) ? ErrorCause::Refused : ErrorCause::NoAnswer);
}

std::string TeMain::ReadMac() {
    std::uint32_t w2 = 0;
    std::uint32_t w1 = 0;
    ReadReg(MAC_EFUSE_REG + 4, w2);
    ReadReg(MAC_EFUSE_REG, w1);
    return macText(w2, w1);
}

void TeMain::ChangeBaud(std::uint32_t newBaud, std::uint32_t oldBaud) {
    TComIo& io = m_link.ComIo;
    StatusErr = m_link.Slip.Response.Data();
    io.Put(TINIT, 0);
    io.Put(TLONG, newBaud);
    io.Put(TLONG, oldBaud); // a running stub needs the current rate to time its switch
    const int result = exchange(EspCommand::CHANGE_BAUDRATE, kChangeBaudTimeoutMs);
    if (statusOk(result)) io.cPort().setBaudRate(newBaud);
}

// ======================================================================================= TEsp

TEsp::TEsp(const EspLink& link, void* /*aOwner*/) : TeMain(link) {
    const ChipDescriptor& chip = kChipDescriptors[static_cast<std::size_t>(Chip::Esp32)];
    applyDescriptor(chip);
    m_link.Stub.InitStub(chip.stubChipType);
}

TEsp::~TEsp() {
    m_link.Debug.S("ESP32 DESTROY");
}

std::string TEsp::ReadMac() {
    std::uint32_t w2 = 0;
    std::uint32_t w1 = 0;
    ReadReg(EFUSE_RD_REG_BASE + 8, w2);
    ReadReg(EFUSE_RD_REG_BASE + 4, w1);
    return macText(w2, w1);
}

} // namespace brivan
