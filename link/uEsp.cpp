#include "link/uEsp.h"

#include "diag/uDebug.h"
#include "platform/Error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace brivan {

namespace {

// The XOR checksum of a data block starts from this value.
constexpr std::uint32_t kChecksumSeed = 0xEF;
// The direction byte of every answer (requests carry 0x00).
constexpr std::uint8_t kAnswerDirection = 0x01;

} // namespace

void TSlip::sendPacket(const std::uint8_t* ptr, std::uint16_t cnt, std::uint8_t com) {
    if (cnt > TComIo::kMaxPayload) throw std::length_error("payload larger than a request");
    std::uint32_t chksum = 0;
    auto& raw = Request.raw;
    for (std::size_t i = 0; i < cnt; ++i) {
        // The data commands' checksum covers their block only, not the block header.
        if (i == kBlockHeaderSize) chksum = kChecksumSeed;
        if (i >= kBlockHeaderSize) chksum ^= ptr[i];
    }
    raw[0] = 0x00;
    raw[1] = com;
    raw[2] = static_cast<std::uint8_t>(cnt);
    raw[3] = static_cast<std::uint8_t>(cnt >> 8);
    for (int i = 0; i < 4; ++i)
        raw[4 + i] = static_cast<std::uint8_t>(chksum >> (8 * i));
    if (cnt > 0) std::memmove(raw.data() + kPacketHeaderSize, ptr, cnt);

    std::size_t n = 0;
    IoBuf[n++] = slip::kEnd;
    n += slip::escape({raw.data(), kPacketHeaderSize + cnt}, IoBuf.data() + n);
    IoBuf[n++] = slip::kEnd;

    // Leftovers of earlier answers (the extra SYNC replies) must never pass for this answer.
    m_comIo.cPort().purge();
    m_comIo.cPort().write({IoBuf.data(), n});
}

int TSlip::getPacket(std::int32_t timeoutMs, bool chkDir, int command) {
    using std::chrono::milliseconds;
    Clock& clock = m_comIo.clock();
    const milliseconds perByte = milliseconds(std::max(timeoutMs, 0)) + m_latency;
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
            if (count >= Response.raw.size()) return kFrameTooLong;
            Response.raw[count++] = static_cast<std::uint8_t>(c);
        }
        if (command == kAnyCommand) {
            if (chkDir && Response.raw[0] != kAnswerDirection) return kWrongDirection;
            return static_cast<int>(count);
        }
        // The end of a skipped frame may be the start of the next one, so read on from here;
        // an empty frame between two delimiters is no answer.
        if (count == 0) continue;
        if (chkDir && Response.raw[0] != kAnswerDirection) return kWrongDirection;
        if (count >= 2 && Response.raw[1] == command) return static_cast<int>(count);
        if (m_log) {
            char line[64];
            std::snprintf(line, sizeof line, "Skipped an answer to 0x%02X while waiting for 0x%02X",
                          static_cast<unsigned>(count >= 2 ? Response.raw[1] : 0),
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

TeMain::TeMain(const EspLink& link, const ChipDescriptor& chip) : m_link(link), m_chip(chip) {
    m_link.slip.setLog(&m_link.debug);
}

TeMain::~TeMain() {
    m_link.slip.setLog(nullptr);
}

int TeMain::exchange(EspCommand cmd, std::int32_t timeoutMs, bool chkDir) {
    TComIo& io = m_link.comIo;
    m_link.slip.sendPacket(io.OutBuf.data(), static_cast<std::uint16_t>(io.OutPos),
                           static_cast<std::uint8_t>(cmd));
    return m_link.slip.getPacket(timeoutMs, chkDir, static_cast<int>(cmd));
}

bool TeMain::statusOk(int result) const {
    // A frame too short to hold a status byte would leave the previous answer's status in the
    // record and pass for success.
    return hasStatus(result) && m_link.slip.Response.Data()[0] == 0;
}

void TeMain::logResponse() {
    const TResponse& r = m_link.slip.Response;
    // A broken frame may announce more data than the record holds.
    const std::size_t n = std::min<std::size_t>(r.Size() + kPacketHeaderSize, r.raw.size());
    m_link.debug.BUFF(r.raw.data(), static_cast<std::int32_t>(n));
}

bool TeMain::ConnectESP(std::uint32_t baud, bool mode) {
    TComIo& io = m_link.comIo;
    SerialPort& port = io.cPort();
    Clock& clock = io.clock();
    EspUi& ui = m_link.ui;
    const std::string_view syncFrame(reinterpret_cast<const char*>(kSyncFrame.data()),
                                     kSyncFrame.size());

    io.DisConnect();
    port.setName(ui.portName());
    port.setBaudRate(baud);
    m_link.slip.setLatencyAllowance(std::chrono::milliseconds{0});
    m_noModemLines = false;
    io.open();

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
                m_link.debug.S(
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
                m_link.slip.getPacket(kSyncTimeoutMs, true, static_cast<int>(EspCommand::SYNC));
        }
        if (result >= 1) {
            m_link.debug.BUFF(m_link.slip.Response.raw.data(), result);
            if (port.isNetwork()) {
                const auto roundTrip =
                    std::chrono::ceil<std::chrono::milliseconds>(clock.now() - sentAt);
                m_link.slip.setLatencyAllowance(roundTrip);
                m_link.debug.S("Network round trip " + std::to_string(roundTrip.count()) +
                               " ms: every time-out grows by it");
            }
            return true;
        }
    }
    return false;
}

void TeMain::resetIntoLoader(bool mode) {
    SerialPort& port = m_link.comIo.cPort();
    Clock& clock = m_link.comIo.clock();
    // DTR drives IO0 and RTS drives EN, both inverted: EN low holds the chip in reset, and IO0
    // low while EN rises selects the ROM serial boot loader.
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
    SerialPort& port = m_link.comIo.cPort();
    Clock& clock = m_link.comIo.clock();
    port.setRts(true);
    clock.sleep(kHardResetPulse);
    port.setRts(false);
    clock.sleep(kHardResetPulse);
}

void TeMain::ReadReg(std::uint32_t adr, std::uint32_t& value) {
    TComIo& io = m_link.comIo;
    StatusErr = m_link.slip.Response.Data();
    io.Put(TINIT, 0);
    io.Put(TLONG, adr);
    const int result = exchange(EspCommand::READ_REG, kRegisterTimeoutMs);
    if (!statusOk(result))
        throw Error("Read Reg: 0x" + hex8(adr),
                    hasStatus(result) ? ErrorCause::Refused : ErrorCause::NoAnswer);
    value = m_link.slip.Response.Value();
}

void TeMain::WriteReg(std::uint32_t adr, std::uint32_t value) {
    TComIo& io = m_link.comIo;
    StatusErr = m_link.slip.Response.Data();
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
    ReadReg(m_chip.EFUSE_RD_REG_BASE + m_chip.macHighWordOffset, w2);
    ReadReg(m_chip.EFUSE_RD_REG_BASE + m_chip.macLowWordOffset, w1);
    return macText(w2, w1);
}

void TeMain::ChangeBaud(std::uint32_t newBaud, std::uint32_t oldBaud) {
    TComIo& io = m_link.comIo;
    StatusErr = m_link.slip.Response.Data();
    io.Put(TINIT, 0);
    io.Put(TLONG, newBaud);
    io.Put(TLONG, oldBaud); // a running stub needs the current rate to time its switch
    const int result = exchange(EspCommand::CHANGE_BAUDRATE, kChangeBaudTimeoutMs);
    if (statusOk(result)) io.cPort().setBaudRate(newBaud);
}

} // namespace brivan
