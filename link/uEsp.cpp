#include "link/uEsp.h"

#include "diag/uDebug.h"
#include "platform/Error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace brivan {

namespace {

// The XOR checksum of a data block starts from this value.
constexpr std::uint32_t kChecksumSeed = 0xEF;
// The direction byte of every answer (requests carry 0x00).
constexpr std::uint8_t kAnswerDirection = 0x01;

} // namespace

TFields::TFields(std::initializer_list<std::uint32_t> words) {
    if (words.size() > kMaxWords) throw std::length_error("more fields than a request has");
    for (const std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            m_bytes[m_size++] = static_cast<std::uint8_t>(w >> (8 * i));
}

void TSlip::sendPacket(std::uint8_t com, std::span<const std::uint8_t> fields,
                       std::span<const std::uint8_t> block) {
    const std::size_t cnt = fields.size() + block.size();
    if (cnt > kMaxPayload) throw std::length_error("payload larger than a request");
    // The data commands' checksum covers their block only, not the block header: the payload
    // bytes from the 17th on.
    std::uint32_t chksum = cnt > kBlockHeaderSize ? kChecksumSeed : 0;
    std::size_t at = 0;
    for (const auto part : {fields, block}) {
        for (const std::uint8_t b : part)
            if (at++ >= kBlockHeaderSize) chksum ^= b;
    }
    auto& raw = Request.raw;
    raw[0] = 0x00;
    raw[1] = com;
    raw[2] = static_cast<std::uint8_t>(cnt);
    raw[3] = static_cast<std::uint8_t>(cnt >> 8);
    for (int i = 0; i < 4; ++i)
        raw[4 + i] = static_cast<std::uint8_t>(chksum >> (8 * i));

    std::size_t n = 0;
    IoBuf[n++] = slip::kEnd;
    n += slip::escape({raw.data(), kPacketHeaderSize}, IoBuf.data() + n);
    n += slip::escape(fields, IoBuf.data() + n);
    n += slip::escape(block, IoBuf.data() + n);
    IoBuf[n++] = slip::kEnd;

    SerialPort& port = m_comIo.cPort();
    if (m_drainBeforeNext) drainLateAnswers();
    // Leftovers of earlier answers (the extra SYNC replies) must never pass for this answer.
    port.purge();
    Clock& clock = m_comIo.clock();
    const Nanos writeStart = clock.now();
    m_comIo.ComWrite({IoBuf.data(), n});
    // What of the frame's wire time the write did not already wait for: a driver with a deep
    // buffer returns at once, a port that waits for the line returns with nothing left.
    const Nanos wire = wireTime(n, port.baudRate());
    m_requestWireTime = std::max(Nanos{0}, wire - (clock.now() - writeStart));
}

void TSlip::drainLateAnswers() {
    m_drainBeforeNext = false;
    Clock& clock = m_comIo.clock();
    const auto quiet = kDrainQuiet + m_latency;
    const Nanos limit = clock.now() + quiet + kDrainLimit;
    std::size_t dropped = 0;
    while (clock.now() < limit && m_comIo.ComGetSer(static_cast<std::int32_t>(quiet.count())) >= 0)
        ++dropped;
    if (dropped > 0 && m_log)
        m_log->S("Dropped " + std::to_string(dropped) + " late bytes before the next request");
}

int TSlip::getPacket(std::int32_t timeoutMs, bool chkDir, int command) {
    using std::chrono::milliseconds;
    Clock& clock = m_comIo.clock();
    const milliseconds perByte = milliseconds(std::max(timeoutMs, 0)) + m_latency;
    // The answer cannot start before the request has left: count from its last byte.
    const milliseconds firstByte = perByte + std::chrono::ceil<milliseconds>(m_requestWireTime);
    m_requestWireTime = Nanos{0};
    const Nanos deadline = clock.now() + firstByte + kFrameAllowance;
    // Each byte waits its time-out, but never past the deadline of the whole read.
    const auto nextWithin = [&](milliseconds wait) -> int {
        const Nanos left = deadline - clock.now();
        if (left <= Nanos{0}) return -1;
        wait = std::min(wait, std::chrono::ceil<milliseconds>(left));
        return m_comIo.ComGetSer(static_cast<std::int32_t>(wait.count()));
    };
    const auto next = [&]() { return nextWithin(perByte); };
    // Whatever ends this read other than the awaited answer may leave late bytes behind.
    const auto failed = [this](int result) {
        m_drainBeforeNext = true;
        return result;
    };

    // A board that keeps answering something else would otherwise fill the log.
    constexpr int kLoggedSkips = 4;
    int skipped = 0;
    int c;
    do {
        c = nextWithin(firstByte);
        if (c < 0) return failed(kTimeout);
    } while (c != slip::kEnd);

    for (;;) {
        std::size_t count = 0;
        for (;;) {
            c = next();
            if (c < 0) return failed(kTimeout);
            if (c == slip::kEnd) break;
            if (c == slip::kEsc) {
                c = next();
                if (c < 0) return failed(kTimeout);
                if (c == slip::kEscEnd)
                    c = slip::kEnd;
                else if (c == slip::kEscEsc)
                    c = slip::kEsc;
                else
                    return failed(kBadEscape);
            }
            if (count >= Response.raw.size()) return failed(kFrameTooLong);
            Response.raw[count++] = static_cast<std::uint8_t>(c);
        }
        if (command == kAnyCommand) {
            if (chkDir && Response.raw[0] != kAnswerDirection) return failed(kWrongDirection);
            return static_cast<int>(count);
        }
        // The end of a skipped frame may be the start of the next one, so read on from here;
        // an empty frame between two delimiters is no answer.
        if (count == 0) continue;
        if (chkDir && Response.raw[0] != kAnswerDirection) return failed(kWrongDirection);
        if (count >= 2 && Response.raw[1] == command) {
            if (skipped > kLoggedSkips && m_log)
                m_log->S("Skipped " + std::to_string(skipped - kLoggedSkips) +
                         " more answers to other requests");
            return static_cast<int>(count);
        }
        if (++skipped <= kLoggedSkips && m_log) {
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
// Status bytes at the end of every answer of our stub (the ROM sends four).
constexpr std::size_t kStubStatusBytes = 2;
constexpr int kSyncAttempts = 10;
constexpr std::int32_t kSyncTimeoutMs = 250;
constexpr std::chrono::milliseconds kRegisterTimeout{300};
constexpr std::chrono::milliseconds kChangeBaudTimeout{200};
// Register reads that measure a network's round trip; each may take this long.
constexpr int kRoundTripProbes = 3;
constexpr std::chrono::milliseconds kRoundTripProbeTimeout{2000};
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

TAnswer TeMain::exchange(EspCommand cmd, const TFields& fields, std::chrono::milliseconds timeout,
                         std::span<const std::uint8_t> block, bool chkDir) {
    TSlip& slip = m_link.slip;
    slip.sendPacket(static_cast<std::uint8_t>(cmd), fields.bytes(), block);
    const auto timeoutMs = static_cast<std::int32_t>(
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX));
    TAnswer answer;
    answer.result = slip.getPacket(timeoutMs, chkDir, static_cast<int>(cmd));
    if (answer.result < static_cast<int>(kPacketHeaderSize)) return answer;
    const TResponse& r = slip.Response;
    answer.value = r.Value();
    answer.data = {r.Data(), static_cast<std::size_t>(answer.result) - kPacketHeaderSize};
    if (answer.hasStatus()) answer.status = r.Data()[0];
    if (answer.result >= static_cast<int>(kPacketHeaderSize) + 2) answer.error = r.Data()[1];
    return answer;
}

std::string TeMain::refusal(const TAnswer& answer) {
    if (!answer.hasStatus()) return "\nThe device's answer carried no status.";
    char line[96];
    std::snprintf(line, sizeof line, "\nThe device refused the request: status %u, error 0x%02X.",
                  static_cast<unsigned>(answer.status), static_cast<unsigned>(answer.error));
    return line;
}

std::string TeMain::noAnswer(const TAnswer& answer, std::chrono::milliseconds timeout) const {
    std::string line;
    switch (answer.result) {
    case TSlip::kTimeout:
        line = "\nNo answer within " +
               std::to_string((timeout + m_link.slip.latencyAllowance()).count()) +
               " ms. Check the cable and the board's power.";
        break;
    case TSlip::kWrongDirection:
        line = "\nThe answer was no answer of the boot loader (direction byte not 0x01): "
               "something else sends on this port.";
        break;
    case TSlip::kFrameTooLong:
    case TSlip::kBadEscape:
        line = "\nThe answer arrived garbled: noise on the line, or the two ends run at "
               "different baud rates.";
        break;
    default:
        line = answer.result == 0 ? "\nThe answer was empty."
                                  : "\nThe answer was too short to carry a status.";
        break;
    }
    if (m_unansweredBaud != 0)
        line += "\nThe change to " + std::to_string(m_unansweredBaud) +
                " baud got no answer: the board may have switched to it while this end did not.";
    return line;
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
    m_stubRunning = false;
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
            // The ROM answers with four status bytes, our stub with two: a board that was not
            // reset since an earlier run (no reset wiring, boot button held) still runs it.
            m_stubRunning = result == static_cast<int>(kPacketHeaderSize + kStubStatusBytes);
            if (m_stubRunning)
                m_link.debug.S("The board answers as the flasher stub: it still runs from an "
                               "earlier run");
            if (port.isNetwork()) measureRoundTrip(std::chrono::ceil<std::chrono::milliseconds>(clock.now() - sentAt));
            return true;
        }
    }
    return false;
}

void TeMain::measureRoundTrip(std::chrono::milliseconds syncRoundTrip) {
    // The accepted SYNC answer may be a late one to an earlier attempt, which makes the link
    // look faster than it is. A register read can only be answered by the read itself (stale
    // SYNC answers are skipped by their command), so the slowest of a few reads is the measure.
    Clock& clock = m_link.comIo.clock();
    auto roundTrip = syncRoundTrip;
    int measured = 0;
    for (int probe = 0; probe < kRoundTripProbes; ++probe) {
        const Nanos sentAt = clock.now();
        if (!exchange(EspCommand::READ_REG, {m_chip.chipDetectReg}, kRoundTripProbeTimeout).answered())
            continue;
        ++measured;
        roundTrip =
            std::max(roundTrip, std::chrono::ceil<std::chrono::milliseconds>(clock.now() - sentAt));
    }
    m_link.slip.setLatencyAllowance(roundTrip);
    m_link.debug.S("Network round trip " + std::to_string(roundTrip.count()) + " ms (" +
                   std::to_string(measured) + " of " + std::to_string(kRoundTripProbes) +
                   " register reads): every time-out grows by it");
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
        // RTS is set a second time on purpose: the sequence is kept call for call as the
        // program has always driven it, and the reset tests compare every line change in order.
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
    const TAnswer answer = exchange(EspCommand::READ_REG, {adr}, kRegisterTimeout);
    if (!answer.ok()) throw answerError("Read Reg: 0x" + hex8(adr), answer, kRegisterTimeout);
    value = answer.value;
}

void TeMain::WriteReg(std::uint32_t adr, std::uint32_t value) {
    // The mask covers every bit; no delay after the write (in microseconds).
    const TAnswer answer =
        exchange(EspCommand::WRITE_REG, {adr, value, 0xFFFFFFFFu, 0}, kRegisterTimeout);
    if (!answer.ok()) throw answerError("Write Reg: 0x" + hex8(adr), answer, kRegisterTimeout);
}

Error TeMain::answerError(const std::string& first, const TAnswer& answer,
                          std::chrono::milliseconds timeout) const {
    return answer.hasStatus() ? Error(first + refusal(answer), ErrorCause::Refused)
                              : Error(first + noAnswer(answer, timeout), ErrorCause::NoAnswer);
}

std::string TeMain::ReadMac() {
    std::uint32_t w2 = 0;
    std::uint32_t w1 = 0;
    ReadReg(m_chip.EFUSE_RD_REG_BASE + m_chip.macHighWordOffset, w2);
    ReadReg(m_chip.EFUSE_RD_REG_BASE + m_chip.macLowWordOffset, w1);
    return macText(w2, w1);
}

void TeMain::ChangeBaud(std::uint32_t newBaud, std::uint32_t oldBaud) {
    // A running stub needs the current rate to time its switch.
    const TAnswer answer =
        exchange(EspCommand::CHANGE_BAUDRATE, {newBaud, oldBaud}, kChangeBaudTimeout);
    m_unansweredBaud = answer.answered() ? 0 : newBaud;
    if (answer.ok()) m_link.comIo.cPort().setBaudRate(newBaud);
}

} // namespace brivan
