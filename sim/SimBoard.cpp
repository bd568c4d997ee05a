// The board's event machinery: reset wiring, boot, the receive side and the answer path. The
// command handlers live in SimCommands.cpp.

#include "sim/SimBoard.h"

#include "platform/MemoryPort.h"
#include "platform/SlipCodec.h"
#include "sim/SimDetail.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace brivan::sim {

using namespace detail;

namespace {

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

const char* flashModeName(std::uint8_t mode) {
    switch (mode) {
    case 0:
        return "QIO";
    case 1:
        return "QOUT";
    case 2:
        return "DIO";
    case 3:
        return "DOUT";
    default:
        return "?";
    }
}

const char* flashSizeName(std::uint8_t nibble) {
    switch (nibble) {
    case 0:
        return "1MB";
    case 1:
        return "2MB";
    case 2:
        return "4MB";
    case 3:
        return "8MB";
    case 4:
        return "16MB";
    default:
        return "?";
    }
}

// SPI clock of the image header's frequency nibble, and the ROM's divider for it.
struct FlashClock {
    const char* speed;
    int divider;
};

// Takes the low nibble of the header's size and frequency byte. The divider is relative to 80 MHz:
// 3 gives 26.7 MHz. An unknown nibble still needs a number for the boot text and gets 2.
FlashClock flashClock(std::uint8_t nibble) {
    switch (nibble) {
    case 0x0:
        return {"40MHz", 2};
    case 0x1:
        return {"26.7MHz", 3};
    case 0x2:
        return {"20MHz", 4};
    case 0xF:
        return {"80MHz", 1};
    default:
        return {"?", 2};
    }
}

} // namespace

SimBoard::SimBoard(SimOptions options, Nanos start)
    : m_options(std::move(options)), m_flash(m_options.flashSize), m_now(start), m_busyUntil(start),
      m_lineFreeAt(start) {
    // The initial content goes in before the file: an existing file replaces it completely, while
    // a missing one leaves it in place. An unreadable or too large file makes the constructor
    // throw.
    m_flash.program(0, m_options.initialFlash);
    m_romFlashSize = m_options.romDefaultFlashSize;
    if (!m_options.flashFile.empty()) {
        bool existed = false;
        std::string error;
        if (!m_flash.load(m_options.flashFile, existed, error)) throw std::runtime_error(error);
    }
    // Power-up: EN is pulled up, so the chip leaves reset after the EN delay like after any reset.
    // A board strapped into the loader is there from the start, so that a client can talk at once.
    m_mode = Mode::Booting;
    m_sampleAt = start + (m_options.startInLoader ? Nanos{0} : m_options.times.enRise);
}

SimBoard::~SimBoard() {
    endWriteSession();
}

std::uint8_t SimBoard::garble(std::uint8_t value, std::uint32_t sentBaud, std::uint32_t readBaud) {
    // A receiver at the wrong rate samples the bits at the wrong places: the result depends on
    // the byte and on both rates, and rarely equals the byte.
    const std::uint32_t mix =
        value * 0x9Du + (sentBaud / 1200u) * 0x3Bu + (readBaud / 1200u) * 0x65u;
    std::uint8_t out = static_cast<std::uint8_t>((mix ^ (mix >> 8)) ^ 0x5A);
    if (out == value) out ^= 0x24;
    return out;
}

// --- Time ---

Nanos SimBoard::frameProcessTime() const {
    // Frames are served one at a time: one that arrives at 5 ms while the chip is busy until 8 ms
    // is handled at 8 ms. Outside the loader and the stub nobody reads them.
    if (m_rxFrames.empty() || (m_mode != Mode::Loader && m_mode != Mode::Stub)) return kNever;
    return std::max(m_rxFrames.front().arrival, m_busyUntil);
}

Nanos SimBoard::nextInternalEvent() const {
    Nanos t = std::min({m_resetAt, m_sampleAt, m_baudSwitchAt, frameProcessTime(), ownStubDue()});
    // Only the front is looked at, which relies on m_pending being ordered by end time.
    if (!m_pending.empty()) t = std::min(t, m_pending.front().end);
    return t;
}

Nanos SimBoard::nextEventTime() const {
    // Outputs count here but not in nextInternalEvent, because only takeOutputs removes them:
    // advanceTo would otherwise meet the same due output again and again.
    Nanos t = nextInternalEvent();
    if (!m_outputs.empty()) t = std::min(t, m_outputs.front().start);
    return t;
}

void SimBoard::advanceTo(Nanos t) {
    for (;;) {
        // Asked anew in each round, since an event can schedule or cancel others. Events due
        // exactly at t still run. t has to be below kNever, or the loop would not end.
        const Nanos next = nextInternalEvent();
        if (next > t) break;
        fireNext(next);
    }
    m_now = std::max(m_now, t);
}

// Runs the event due at t, the earliest one. At equal times a finished write lands before
// anything that might read it.
void SimBoard::fireNext(Nanos t) {
    // One event per call, then back to advanceTo. The order of the checks settles ties: a rate
    // switch comes before a reset, which puts the ROM rate back, and a reset comes before a frame
    // due at the same instant, which is then discarded.
    m_now = std::max(m_now, t);
    if (!m_pending.empty() && m_pending.front().end <= t) {
        landWrite(m_pending.front());
        m_pending.pop_front();
        return;
    }
    if (m_baudSwitchAt <= t) {
        m_chipBaud = m_baudSwitchTo;
        m_report.baud = m_chipBaud;
        m_baudSwitchAt = kNever;
        return;
    }
    if (m_resetAt <= t) {
        m_resetAt = kNever;
        enterReset(t);
        return;
    }
    if (m_sampleAt <= t) {
        sampleBootPin(m_sampleAt);
        return;
    }
    if (ownStubDue() <= t) {
        ownStubServe(ownStubDue());
        return;
    }
    if (frameProcessTime() <= t) {
        // Read before the pop, since frameProcessTime looks at the front frame. The frame is taken
        // off the queue before its handler runs, because the handler may change the board's state.
        const Nanos at = frameProcessTime();
        const RxFrame frame = std::move(m_rxFrames.front());
        m_rxFrames.pop_front();
        handleFrame(at, frame.bytes);
    }
}

std::vector<SimOutput> SimBoard::takeOutputs(Nanos upTo) {
    std::vector<SimOutput> out;
    // Hands over each chunk whole once its start is reached, even if its last byte leaves later.
    // The queue is in order of start because emit never starts a chunk before the line is free.
    // This does not move time: call advanceTo first.
    while (!m_outputs.empty() && m_outputs.front().start <= upTo) {
        out.push_back(std::move(m_outputs.front()));
        m_outputs.pop_front();
    }
    return out;
}

std::uint32_t SimBoard::baudAt(Nanos t) const {
    // Looks ahead to a scheduled switch, so that emit can queue an answer for a later time at the
    // rate the chip will have by then.
    return m_baudSwitchAt <= t ? m_baudSwitchTo : m_chipBaud;
}

// --- Inputs ---

void SimBoard::setLinkBaud(Nanos at, std::uint32_t baud) {
    advanceTo(std::max(at, m_now));
    m_report.linkBaud = baud;
}

void SimBoard::setLines(Nanos at, bool dtr, bool rts) {
    at = std::max(at, m_now);
    advanceTo(at);
    // Taken after advanceTo and before the lines change. A reset due exactly at `at` has thus
    // already happened, so a low pulse of just minResetPulse does reset the chip.
    const bool wasHigh = enHigh();
    m_dtr = dtr;
    m_rts = rts;
    if (wasHigh && !enHigh()) {
        m_resetAt = at + m_options.times.minResetPulse;
    } else if (!wasHigh && enHigh()) {
        if (m_resetAt != kNever) {
            m_resetAt = kNever; // too short to reset the chip
        } else {
            // The reset took place while EN was low. The chip now boots, and the pins are read
            // only enRise later, so lines set until then still decide between loader and flash.
            m_mode = Mode::Booting;
            m_sampleAt = at + m_options.times.enRise;
        }
    }
}

void SimBoard::receive(std::uint8_t byte, Nanos arrival, std::uint32_t baud) {
    arrival = std::max(arrival, m_now);
    advanceTo(arrival);
    if (m_mode != Mode::Loader && m_mode != Mode::Stub) {
        // Bytes sent while no loader or stub listens are lost, and a frame they began is not
        // continued: after entry, the next kEnd has to open one.
        m_inFrame = false;
        return;
    }
    if (baud != 0 && baud != m_chipBaud) byte = garble(byte, baud, m_chipBaud);
    byte = garbleRequest(byte);
    // With m_ownStub set, bytes go on raw, without the SLIP decoding below.
    if (m_mode == Mode::Stub && m_ownStub) {
        ownStubReceive(byte, arrival);
        return;
    }

    if (byte == slip::kEnd) {
        // One kEnd closes a frame and opens the next, so frames may share it and doubled ones only
        // give empty frames, which are skipped. A frame that is bad or ends in the middle of an
        // escape disappears without an answer.
        if (m_inFrame && !m_frame.empty() && !m_frameBad && !m_escape)
            m_rxFrames.push_back({arrival, m_frame});
        m_inFrame = true;
        m_frame.clear();
        m_frameBad = false;
        m_escape = false;
        return;
    }
    if (!m_inFrame || m_frameBad) return;
    if (m_escape) {
        m_escape = false;
        if (byte == slip::kEscEnd) {
            byte = slip::kEnd;
        } else if (byte == slip::kEscEsc) {
            byte = slip::kEsc;
        } else {
            m_frameBad = true;
            return;
        }
    } else if (byte == slip::kEsc) {
        m_escape = true;
        return;
    }
    if (m_frame.size() >= kMaxFrame) {
        // An oversized frame is marked bad rather than cut short; its remaining bytes are ignored
        // until the next kEnd.
        m_frameBad = true;
        return;
    }
    m_frame.push_back(byte);
}

std::uint8_t SimBoard::garbleRequest(std::uint8_t byte) {
    if (byte == slip::kEnd) {
        m_requestWirePos = 0;
        m_requestEscape = false;
        m_garbleThisRequest = false;
        return byte;
    }
    const bool escaped = m_requestEscape;
    m_requestEscape = byte == slip::kEsc;
    // Positions count bytes on the wire after kEnd; the second is the command. m_requestsSeen is
    // kept per command, so a fault with index 1 strikes the second request of that command.
    if (++m_requestWirePos == 2) {
        const Fault* f = nullptr;
        for (const Fault& candidate : m_options.faults)
            if (candidate.kind == FaultKind::GarbleRequest && candidate.command == byte &&
                candidate.index == m_requestsSeen[byte])
                f = &candidate;
        ++m_requestsSeen[byte];
        m_garbleThisRequest = f != nullptr;
        if (f) noteFault(*f);
    }
    // A byte of the block itself, not part of an escape: past the frame start, the header, the
    // block header and room for escapes in them.
    constexpr std::uint32_t kFirstDataByte = 1 + 8 + 16 + 8;
    // Without escapes the 8 and 16 header bytes take positions 1 to 24, so position 33 is the
    // ninth data byte. If that byte belongs to an escape, the next one that does not is changed
    // instead.
    if (!m_garbleThisRequest || m_requestWirePos < kFirstDataByte || escaped || m_requestEscape)
        return byte;
    // Only one byte per request is altered. It must not turn into a framing byte, which would
    // break the frame instead of its content: with SLIP's 0xDB as kEsc, 0xDA becomes 0xD8, not
    // 0xDB.
    m_garbleThisRequest = false;
    std::uint8_t changed = byte ^ 0x01;
    if (changed == slip::kEnd || changed == slip::kEsc) changed = byte ^ 0x02;
    return changed;
}

void SimBoard::finish(Nanos at) {
    advanceTo(std::max(at, m_now));
    // The chip finishes what it has started before the simulation ends.
    for (const PendingWrite& w : m_pending)
        landWrite(w);
    m_pending.clear();
    saveState();
}

void SimBoard::landWrite(const PendingWrite& w) {
    m_flash.program(w.address, w.data);
    m_report.programmedBytes += w.data.size();
    // The ROM's share is counted in addition to the total, not instead of it.
    if (w.byRom) m_report.romProgrammedBytes += w.data.size();
}

// --- Reset and boot ---

void SimBoard::enterReset(Nanos at) {
    ++m_report.resets;
    // Writes still under way never reach the flash; a write that ended at this very instant has
    // landed already, because fireNext puts it first.
    for (const PendingWrite& w : m_pending)
        m_report.lostWriteBytes += w.data.size();
    m_pending.clear();
    // The UART stops: nothing the chip had queued from now on leaves it.
    while (!m_outputs.empty() && m_outputs.back().start >= at)
        m_outputs.pop_back();
    // Every remaining output started before `at`, so new ones may start from here without
    // upsetting the queue's order.
    m_lineFreeAt = at;
    m_rxFrames.clear();
    m_inFrame = false;
    m_baudSwitchAt = kNever;
    m_chipBaud = kRomBaud;
    m_report.baud = m_chipBaud;
    // The chip stays in Reset, with no pin sampling planned, until setLines raises EN.
    m_mode = Mode::Reset;
    m_sampleAt = kNever;
    m_synced = false;
    m_spiAttached = false;
    m_romFlashSize = m_options.romDefaultFlashSize;
    endWriteSession();
    m_memLoad = {};
    m_ram.clear();
    m_ownStub.reset();
    m_registers.clear();
    m_busyUntil = at;
    // Writes the files at each reset, after the lost writes were counted and dropped, so they show
    // what the flash really holds.
    saveState();
}

void SimBoard::sampleBootPin(Nanos at) {
    m_sampleAt = kNever;
    m_chipBaud = kRomBaud;
    m_report.baud = m_chipBaud;
    m_busyUntil = std::max(m_busyUntil, at);
    m_inFrame = false;
    // DTR on with RTS off selects the loader. startInLoader is read at every sampling, so it holds
    // for later resets too, and NoDownloadMode overrides both.
    bool loaderPin = (m_dtr && !m_rts) || m_options.startInLoader;
    if (loaderPin) {
        if (const Fault* f = hasFault(FaultKind::NoDownloadMode)) {
            noteFault(*f);
            loaderPin = false;
        }
    }
    if (!loaderPin) {
        bootFromFlash(at);
        return;
    }
    // The loader accepts bytes from now on, although its text is only due bootText later.
    m_mode = Mode::Loader;
    ++m_report.loaderEntries;
    const std::string text = bannerText(true) + "waiting for download\r\n";
    emit(at + m_options.times.bootText, {text.begin(), text.end()});
}

std::string SimBoard::bannerText(bool download) const {
    std::string s = "ets Jul 29 2019 12:21:46\r\n\r\nrst:0x1 (POWERON_RESET),";
    s += download ? "boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
                  : "boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n";
    return s;
}

void SimBoard::bootFromFlash(Nanos at) {
    const auto& f = m_flash.bytes();
    // Reads past the end give 0xFF like erased flash, so the header of an image on a small part
    // can be read without range checks. Words are little-endian.
    auto byteAt = [&](std::uint64_t a) -> std::uint8_t { return a < f.size() ? f[a] : 0xFF; };
    auto wordAt = [&](std::uint64_t a) {
        return std::uint32_t{byteAt(a)} | std::uint32_t{byteAt(a + 1)} << 8 |
               std::uint32_t{byteAt(a + 2)} << 16 | std::uint32_t{byteAt(a + 3)} << 24;
    };
    std::string text = bannerText(false);
    text += "configsip: 0, SPIWP:0xee\r\n"
            "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n";
    // Only the magic byte decides whether the image boots. An erased flash prints 0xffffffff here,
    // and the chip stays halted until the next reset.
    if (byteAt(kBootloaderOffset) != kImageMagic) {
        // The ROM finds no second-stage boot loader; it stops here.
        text += "invalid header: " + hex32(wordAt(kBootloaderOffset)) + "\r\n";
        m_mode = Mode::Halted;
        ++m_report.invalidBoots;
        emit(at + m_options.times.bootText, {text.begin(), text.end()});
        return;
    }
    const std::uint8_t mode = byteAt(kBootloaderOffset + 2);
    const std::uint8_t sizeFreq = byteAt(kBootloaderOffset + 3);
    const FlashClock clock = flashClock(sizeFreq & 0x0F);
    text += std::string("mode:") + flashModeName(mode) +
            ", clock div:" + std::to_string(clock.divider) + "\r\n";
    const unsigned segments = byteAt(kBootloaderOffset + 1);
    std::uint64_t pos = kBootloaderOffset + 24;
    // The segment list follows the 24-byte header, each entry an 8-byte address and length and
    // then its data. Counts and lengths come from the flash and may be garbage: the loop stops
    // after 16 segments or at the end of the flash, and the 64-bit pos cannot wrap on a huge
    // length.
    for (unsigned i = 0; i < segments && i < 16 && pos + 8 <= f.size(); ++i) {
        const std::uint32_t address = wordAt(pos);
        const std::uint32_t length = wordAt(pos + 4);
        text += "load:" + hex32(address) + ",len:" + std::to_string(length) + "\r\n";
        pos += 8 + std::uint64_t{length};
    }
    text += "entry " + hex32(wordAt(kBootloaderOffset + 4)) + "\r\n";
    text += std::string("I (31) boot.esp32: SPI Speed      : ") + clock.speed + "\r\n";
    text += std::string("I (35) boot.esp32: SPI Mode       : ") + flashModeName(mode) + "\r\n";
    // The size is the high nibble and the clock the low one: 0x2F prints 4MB and 80MHz, with
    // divider 1.
    text +=
        std::string("I (40) boot.esp32: SPI Flash Size : ") + flashSizeName(sizeFreq >> 4) + "\r\n";
    m_mode = Mode::App;
    ++m_report.appBoots;
    emit(at + m_options.times.bootText, {text.begin(), text.end()});
}

void SimBoard::saveState() {
    // An empty path turns that file off. Failures do not throw but are kept in m_ioError, where a
    // later one replaces an earlier one.
    std::string error;
    if (!m_options.flashFile.empty() && !m_flash.save(m_options.flashFile, error))
        m_ioError = error;
    if (!m_options.reportFile.empty()) {
        const std::string temp = m_options.reportFile + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << m_report.toJson();
            if (!out) m_ioError = "cannot write " + temp;
        }
        if (std::rename(temp.c_str(), m_options.reportFile.c_str()) != 0)
            m_ioError = "cannot write " + m_options.reportFile;
    }
}

// --- Answers ---

const Fault* SimBoard::hasFault(FaultKind kind) const {
    // Looks at the kind alone, so such a fault applies each time it is asked for, whatever command
    // or index it carries.
    for (const Fault& f : m_options.faults)
        if (f.kind == kind) return &f;
    return nullptr;
}

const Fault* SimBoard::answerFault(std::uint8_t command, FaultKind kind) const {
    // The index is the number of answers this command has had so far: 0 means its first. Ask
    // before answer() raises the count.
    const auto it = m_answers.find(command);
    const std::uint32_t index = it == m_answers.end() ? 0 : it->second;
    for (const Fault& f : m_options.faults)
        if (f.kind == kind && f.command == command && f.index == index) return &f;
    return nullptr;
}

void SimBoard::noteFault(const Fault& f) {
    ++m_report.faultsTriggered[f.text()];
}

// The sequence repeats from the same start state. That state must not be 0, from which xorshift
// never leaves.
std::uint32_t SimBoard::junk() {
    // xorshift32: the ROM leaves whatever was in the value field; nothing may rely on it.
    m_junkState ^= m_junkState << 13;
    m_junkState ^= m_junkState >> 17;
    m_junkState ^= m_junkState << 5;
    return m_junkState;
}

Nanos SimBoard::emit(Nanos at, std::vector<std::uint8_t> bytes, bool closeLink) {
    // A closing of the link passes even when the board is silent, so Disconnect still works
    // together with Silent.
    if (!closeLink) {
        if (const Fault* f = hasFault(FaultKind::Silent)) {
            noteFault(*f);
            return at;
        }
    }
    // Chunks queue up behind each other on the line. The rate is fixed at the start for the whole
    // chunk; without pacing, a chunk takes no time.
    const Nanos start = std::max(at, m_lineFreeAt);
    const std::uint32_t baud = baudAt(start);
    Nanos end = start;
    if (m_options.times.paceWire)
        end += MemoryPort::byteTime(baud) * static_cast<std::int64_t>(bytes.size());
    m_lineFreeAt = end;
    m_outputs.push_back({start, baud, std::move(bytes), closeLink});
    return end;
}

Nanos SimBoard::answer(Nanos at, std::uint8_t command, std::uint32_t value,
                       std::span<const std::uint8_t> output, std::uint8_t error, bool stub,
                       unsigned copies) {
    m_busyUntil = std::max(m_busyUntil, at);
    std::vector<std::uint8_t> packet;
    const std::size_t statusBytes = stub ? 2 : 4;
    // The size field counts output and status: 16 bytes of output give 20 from the ROM and 18 from
    // the stub. With stubSizeOmitsStatus the stub says 16, yet its two status bytes are still
    // sent.
    const std::size_t size =
        output.size() + (stub && m_options.stubSizeOmitsStatus ? 0 : statusBytes);
    packet.push_back(0x01);
    packet.push_back(command);
    putLe16(packet, static_cast<std::uint16_t>(size));
    putLe32(packet, value);
    packet.insert(packet.end(), output.begin(), output.end());
    // First a failure flag, then the error code; the ROM's status has two more bytes, both 0.
    packet.push_back(error == 0 ? 0 : 1);
    packet.push_back(error);
    if (!stub) {
        packet.push_back(0);
        packet.push_back(0);
    }

    if (const Fault* f = answerFault(command, FaultKind::WrongDirection)) {
        noteFault(*f);
        packet[0] = 0x00;
    }
    std::vector<std::uint8_t> frame(slip::maxFrameSize(packet.size()));
    std::size_t n = 0;
    frame[n++] = slip::kEnd;
    // Header and rest are escaped separately, which gives the same bytes as in one go but leaves a
    // known place after the header for a bad escape.
    n += slip::escape(std::span(packet).first(8), frame.data() + n);
    if (const Fault* f = answerFault(command, FaultKind::BadEscape)) {
        noteFault(*f);
        // kEsc may only be followed by kEscEnd or kEscEsc, so 0x41 makes the frame invalid. The
        // insertion lengthens the buffer by two, so the rest still fits.
        frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(n), {slip::kEsc, 0x41});
        n += 2;
    }
    n += slip::escape(std::span(packet).subspan(8), frame.data() + n);
    frame.resize(n);
    frame.push_back(slip::kEnd);

    const Fault* drop = answerFault(command, FaultKind::DropResponse);
    const Fault* disconnect = answerFault(command, FaultKind::Disconnect);
    // Raised after the last fault lookup and also for an answer that is then dropped, so a
    // repeated request meets the next index and can succeed.
    ++m_answers[command];
    if (drop) {
        noteFault(*drop);
        return at;
    }
    if (disconnect) {
        noteFault(*disconnect);
        emit(at, {}, true);
        return at;
    }
    Nanos end = at;
    // At least one copy goes out. All are asked for at the same time, and emit lines them up; the
    // end of the last one is returned.
    for (unsigned i = 0; i < std::max(copies, 1u); ++i)
        end = emit(at, frame);
    return end;
}

} // namespace brivan::sim
