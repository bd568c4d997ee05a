/*
 * Runs a fixed series of checks on a connected board and hands each finding to the caller as a
 * line of text. The order matters: readings that need the connect rate or the ROM loader come
 * before the baud change and the start of the stub, which alter what later commands talk to.
 * Checks run inside attempt(), which turns an Error into a failed line so that the next check can
 * go on; a broken link passes through it to run(), which ends the series and closes the port. The
 * checks share the overall verdict, the knowledge of whether a stub was already running, and the
 * digests read first, which are compared at the end.
 */
#include "app/BoardCheck.h"

#include "app/UpdateRun.h"
#include "flash/EspCommands.h"
#include "flash/RomCommands.h"
#include "flash/uStub.h"
#include "platform/Error.h"

#include <cstdio>
#include <optional>
#include <string>

namespace brivan {

namespace {

// ESP32 UART0 clock divider: integer part [19:0], sixteenths [23:20].
constexpr std::uint32_t kUart0ClockDivider = 0x3FF40014;

std::string hexDigest(const std::array<std::uint8_t, 16>& digest) {
    std::string text;
    // Two hex digits and the closing zero that snprintf writes for each byte; 16 bytes give 32
    // digits.
    char two[3];
    for (const std::uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// An error's text on one line of the report.
std::string oneLine(std::string text) {
    // The replacement holds no line break itself, so each pass removes one and the loop ends:
    // "a\nb" becomes "a: b".
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;)
        text.replace(at, 1, ": ");
    return text;
}

std::string regionText(const CheckRegion& r) {
    char text[64];
    // Start address and length, not a sum: address 0x10000 with size 0x5000 reads
    // "0x010000+0x005000". Six digits are the least width, not a limit.
    std::snprintf(text, sizeof text, "0x%06X+0x%06X", r.address, r.size);
    return "MD5 " + r.name + " " + text;
}

// Watchdog enable bits (bit 31 of each configuration register): RTC, timer groups 0 and 1.
struct Watchdog {
    const char* name;
    std::uint32_t config;
};
constexpr Watchdog kWatchdogs[] = {
    {"RTC", 0x3FF4808C}, {"TIMG0", 0x3FF5F048}, {"TIMG1", 0x3FF60048}};
constexpr std::uint32_t kWatchdogEnable = 1u << 31;
// How far the rate the chip's divider gives may lie from the one asked for: a UART samples
// each bit in its middle, so both ends together must stay well within half a bit over a byte.
constexpr double kMaxRateError = 0.02;

// The checks of checkBoard, in the order they run, over one connection.
class BoardCheck {
public:
    // The regions and the line callback are kept by reference, so the caller's objects must
    // outlive this one. m_chip is bound to what m_esp returns, which works because m_esp is
    // declared, and so built, before it.
    BoardCheck(const EspLink& link, TStub& stub, const std::vector<CheckRegion>& regions,
               std::uint32_t fastBaud, const std::function<void(const std::string&)>& line)
        : m_link(link), m_stub(stub), m_regions(regions), m_fastBaud(fastBaud), m_line(line),
          m_esp(link, stub), m_chip(m_esp.chip()) {}

    bool run();

private:
    // One failure settles the verdict: m_passed never returns to true. Lines that are information
    // only go straight to m_line and leave it alone.
    void report(const std::string& what, bool ok) {
        m_line(ok ? what : what + "  FAILED");
        m_passed = m_passed && ok;
    }
    // One check: its failure is its own line, and the next check runs. A broken link ends all.
    bool attempt(const std::string& what, const std::function<void()>& body) {
        // False means that the body threw. A body that reports a failure itself and returns
        // normally still yields true, which checkFlash relies on.
        try {
            body();
            return true;
        } catch (const Error& e) {
            // With the link gone the later checks could get no answer either, so the error goes on
            // to the handler in run().
            if (e.cause() == ErrorCause::LinkBroken) throw;
            report(what + ": " + oneLine(e.what()), false);
            return false;
        }
    }
    void checkChip();
    void checkUartDivider();
    void judgeFastRate(double clockHz);
    bool checkFlash();
    void checkWatchdogs();
    std::string checkRomRoutines();
    bool startStub(const std::string& mismatch);
    void checkReceiving();
    void compareDigests(bool stubStarted);

    const EspLink& m_link;
    TStub& m_stub;
    const std::vector<CheckRegion>& m_regions;
    const std::uint32_t m_fastBaud;
    const std::function<void(const std::string&)>& m_line;
    TEsp m_esp;
    const ChipDescriptor& m_chip;
    // Cleared by report() alone; run() returns it as the result of the whole check.
    bool m_passed = true;
    // Without reset wiring an earlier run's stub may still run: it answers everything here.
    bool m_stubLeftRunning = false;
    // Each region's digest through the first path, where it could be read.
    std::vector<std::optional<std::array<std::uint8_t, 16>>> m_firstDigests;
};

bool BoardCheck::run() {
    try {
        // A refused connection is thrown rather than returned, so that it takes the same way out
        // as a broken link: a failed line, then the port is closed.
        if (!m_esp.ConnectESP(kConnectBaud, m_chip.FPGA_SLOW_BOOT))
            throw Error("Can't connect to Controller");
        checkChip();
        attempt("MAC", [&] { m_line("MAC: " + m_esp.ReadMac()); });
        // Asked before this run starts a stub of its own, so true can only mean one that was there
        // already.
        m_stubLeftRunning = m_esp.stubRunning();
        if (m_stubLeftRunning)
            m_line("Board: our stub still runs from an earlier run (no reset wiring to reset it); "
                   "the checks go through it");
        // Must come before the baud change: the clock is worked out from the divider and
        // kConnectBaud, which belong together only while the link still runs at that rate.
        checkUartDivider();
        if (m_chip.CHANGE_BAUD) {
            attempt("Baud rate", [&] {
                m_esp.ChangeBaud(m_fastBaud, m_link.comIo.cPort().baudRate());
                // Reports the rate the port has now, not the one asked for.
                m_line("Baud rate: " + std::to_string(m_link.comIo.cPort().baudRate()));
            });
        }
        // Through the ROM first: once our stub runs, only a reset brings the ROM loader back.
        const bool attached = checkFlash();
        checkWatchdogs();
        for (const CheckRegion& r : m_regions) {
            // An entry is added for each region even when nothing can be read, so that
            // m_firstDigests[i] belongs to m_regions[i] in compareDigests. It stays empty when the
            // flash did not attach or FlashMd5 throws.
            m_firstDigests.emplace_back();
            if (!attached) continue;
            attempt(regionText(r),
                    [&] { m_firstDigests.back() = m_esp.FlashMd5(r.address, r.size); });
        }
        const std::string mismatch = checkRomRoutines();
        const bool stubStarted = startStub(mismatch);
        if (stubStarted || m_stubLeftRunning) checkReceiving();
        compareDigests(stubStarted);
        // Reached only while the link holds; after an error that ended the series no reset is
        // sent.
        m_esp.HardReset();
    } catch (const Error& e) {
        // Errors that arrive here have passed attempt() or arose outside it, so the line carries
        // no name of a check.
        report(oneLine(e.what()), false);
    }
    // Runs after a full series and after one cut short by an Error alike.
    m_link.comIo.DisConnect();
    m_line("Nothing was written to the flash.");
    return m_passed;
}

void BoardCheck::checkChip() {
    attempt("Chip", [&] {
        std::uint32_t detected = 0;
        m_esp.ReadReg(m_chip.chipDetectReg, detected);
        // Either of two words identifies the chip. Another word fails this check but does not stop
        // the ones after it.
        const bool known = detected == m_chip.CHIP_DETECT_MAGIC_VALUE_1 ||
                           detected == m_chip.CHIP_DETECT_MAGIC_VALUE_2;
        char text[200];
        std::snprintf(text, sizeof text, "Chip: %s (chip-detect word 0x%08X)",
                      known ? chipName(m_chip.chipType) : "not an ESP32",
                      static_cast<unsigned>(detected));
        report(text, known);
    });
}

void BoardCheck::checkUartDivider() {
    attempt("UART clock divider", [&] {
        std::uint32_t divider = 0;
        m_esp.ReadReg(kUart0ClockDivider, divider);
        // The shift binds tighter than the mask, so this takes bits 20 to 23. For example
        // 0x007002B6 gives 694 whole and 7 sixteenths.
        const std::uint32_t whole = divider & 0xFFFFF, sixteenths = divider >> 20 & 0xF;
        char text[200];
        if (m_stubLeftRunning) {
            // Set by the stub for a rate this end does not know: it tells no clock.
            std::snprintf(text, sizeof text,
                          "UART clock divider: %u + %u/16, set by the running stub (the "
                          "fast rate is not judged)",
                          static_cast<unsigned>(whole), static_cast<unsigned>(sixteenths));
            m_line(text);
            return;
        }
        // The divider is clock over baud rate, so the product gives the clock back: 694 + 7/16 at
        // 115200 baud would be 79,999,200 Hz, shown as 80.0 MHz.
        const double clockHz = (whole + sixteenths / 16.0) * kConnectBaud;
        std::snprintf(text, sizeof text,
                      "UART clock divider: %u + %u/16 at %u baud (UART clock %.1f MHz)",
                      static_cast<unsigned>(whole), static_cast<unsigned>(sixteenths),
                      static_cast<unsigned>(kConnectBaud), clockHz / 1e6);
        m_line(text);
        judgeFastRate(clockHz);
    });
}

void BoardCheck::judgeFastRate(double clockHz) {
    // The chip divides its UART clock in sixteenths; the nearest divider decides.
    const auto fastSixteenths = static_cast<std::uint64_t>(clockHz * 16 / m_fastBaud + 0.5);
    // Zero sixteenths arise when the rate asked for is more than 32 times the clock. The rate then
    // counts as 0 instead of dividing by zero, and the error of -100 % fails the check.
    const double rate = fastSixteenths == 0 ? 0 : clockHz * 16 / fastSixteenths;
    const double error = (rate - m_fastBaud) / m_fastBaud;
    // Sixteen sixteenths are a divider of 1, the least accepted here, however small the error
    // would be.
    const bool fits = fastSixteenths >= 16 && error <= kMaxRateError && error >= -kMaxRateError;
    char text[200];
    std::snprintf(text, sizeof text,
                  "Fast rate: %u baud needs divider %llu + %llu/16, which gives %.0f baud "
                  "(%+.2f %%)",
                  static_cast<unsigned>(m_fastBaud),
                  static_cast<unsigned long long>(fastSixteenths / 16),
                  static_cast<unsigned long long>(fastSixteenths % 16), rate, error * 100);
    report(text, fits);
}

// The result tells whether the flash could be attached and its ID read, not whether it is large
// enough: a flash that is too small fails its line, yet run() still reads the digests.
bool BoardCheck::checkFlash() {
    return attempt("Flash", [&] {
        m_esp.RomAttachFlash(kFlashSize);
        const FlashId id = m_esp.ReadFlashId();
        const std::uint64_t size = id.size();
        // A size of 0 means the ID does not tell the size, so it gets its own text instead of
        // "smaller than".
        if (size == 0)
            report("Flash: ID " + id.text() + ", its size unknown", false);
        else
            report("Flash: ID " + id.text() + ", " + sizeText(size) +
                       (size < kFlashSize
                            ? ", smaller than the " + sizeText(kFlashSize) + " the images need"
                            : ""),
                   size >= kFlashSize);
    });
}

void BoardCheck::checkWatchdogs() {
    attempt("Watchdogs", [&] {
        std::string states;
        for (const Watchdog& w : kWatchdogs) {
            std::uint32_t config = 0;
            m_esp.ReadReg(w.config, config);
            states += std::string(states.empty() ? "" : ", ") + w.name +
                      ((config & kWatchdogEnable) != 0 ? " on" : " off");
        }
        // Information only, such as "RTC on, TIMG0 off, TIMG1 on": neither state counts as a
        // failure.
        m_line("Watchdogs: " + states);
    });
}

std::string BoardCheck::checkRomRoutines() {
    std::string mismatch;
    attempt("ROM routines", [&] {
        // Kept outside the lambda because startStub needs it too: a stub that calls ROM routines
        // at other addresses must not be started.
        mismatch = romEntryMismatch(m_esp, m_stub.romEntries);
        report(mismatch.empty() ? "ROM routines: " + std::to_string(m_stub.romEntries.size()) +
                                      " entries where our stub expects them"
                                : "ROM routines: " + mismatch,
               mismatch.empty());
    });
    return mismatch;
}

bool BoardCheck::startStub(const std::string& mismatch) {
    // Already running: nothing to start, nothing to compare with.
    if (m_stubLeftRunning) return false;
    if (m_stub.standIn) {
        report("Stub: " + m_stub.source + " is a development stand-in, not started", false);
        return false;
    }
    // checkRomRoutines has already reported the mismatch, so no second line is added.
    if (!mismatch.empty()) return false;
    // Not through attempt(), so that the line can name the stub's source; the rule for a broken
    // link is the same.
    try {
        m_esp.InstallStub();
        report("Stub: " + m_stub.source + " started and greeted", true);
        return true;
    } catch (const Error& e) {
        if (e.cause() == ErrorCause::LinkBroken) throw;
        report("Stub: " + m_stub.source + " did not start (" + oneLine(e.what()) + ")", false);
        return false;
    }
}

void BoardCheck::checkReceiving() {
    // Read here because the baud change may have failed or been skipped; the line then names the
    // rate really tested.
    const std::uint32_t baud = m_link.comIo.cPort().baudRate();
    attempt("Receiving at " + std::to_string(baud) + " baud", [&] {
        const std::uint8_t answer = m_esp.ProbeDataFrame(UpdateRun::kBlockSize);
        // The stub checks length and checksum first: "not writing", or "out of sequence"
        // while an earlier run's write is still open, means it came whole.
        const bool whole = answer == TEsp::kStubNotWriting || answer == TEsp::kStubBadSequence;
        char text[200];
        std::snprintf(text, sizeof text,
                      "Receiving at %u baud: a %u KiB data frame %s (the stub answered "
                      "0x%02X%s)",
                      static_cast<unsigned>(baud),
                      static_cast<unsigned>(UpdateRun::kBlockSize / 1024),
                      whole ? "arrived whole" : "arrived damaged", answer,
                      answer == TEsp::kStubNotWriting    ? ", not writing"
                      : answer == TEsp::kStubBadSequence ? ", out of sequence"
                                                         : "");
        report(text, whole);
    });
}

void BoardCheck::compareDigests(bool stubStarted) {
    const char* firstPath = m_stubLeftRunning ? "stub" : "ROM";
    for (std::size_t i = 0; i < m_regions.size(); ++i) {
        // A region without a first digest was either reported when its read failed or skipped
        // because the flash did not attach.
        if (!m_firstDigests[i]) continue;
        const std::string first = hexDigest(*m_firstDigests[i]);
        // With one path there is nothing to compare, so the digest is shown without a verdict.
        if (!stubStarted) {
            m_line(regionText(m_regions[i]) + ": " + firstPath + " " + first);
            continue;
        }
        // FlashMd5 now goes through the stub that startStub installed. That happens only when no
        // stub was left running, so the first digest here came from the ROM.
        attempt(regionText(m_regions[i]), [&] {
            const std::string viaStub =
                hexDigest(m_esp.FlashMd5(m_regions[i].address, m_regions[i].size));
            report(regionText(m_regions[i]) + ": ROM " + first +
                       (viaStub == first ? ", stub the same" : ", stub " + viaStub),
                   viaStub == first);
        });
    }
}

} // namespace

bool checkBoard(const EspLink& link, TStub& stub, const std::vector<CheckRegion>& regions,
                std::uint32_t fastBaud, const std::function<void(const std::string&)>& line) {
    return BoardCheck(link, stub, regions, fastBaud, line).run();
}

} // namespace brivan
