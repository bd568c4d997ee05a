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
    char two[3];
    for (const std::uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

// An error's text on one line of the report.
std::string oneLine(std::string text) {
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;)
        text.replace(at, 1, ": ");
    return text;
}

std::string regionText(const CheckRegion& r) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%06X+0x%06X", r.address, r.size);
    return "MD5 " + r.name + " " + text;
}

} // namespace

namespace {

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

} // namespace

bool checkBoard(const EspLink& link, TStub& stub, const std::vector<CheckRegion>& regions,
                std::uint32_t fastBaud, const std::function<void(const std::string&)>& line) {
    TEsp esp(link, stub);
    const ChipDescriptor& chip = esp.chip();
    bool passed = true;
    const auto report = [&](const std::string& what, bool ok) {
        line(ok ? what : what + "  FAILED");
        passed = passed && ok;
    };
    // One check: its failure is its own line, and the next check runs. A broken link ends all.
    const auto attempt = [&](const std::string& what, const std::function<void()>& body) {
        try {
            body();
            return true;
        } catch (const Error& e) {
            if (e.cause() == ErrorCause::LinkBroken) throw;
            report(what + ": " + oneLine(e.what()), false);
            return false;
        }
    };
    char text[200];
    try {
        if (!esp.ConnectESP(kConnectBaud, chip.FPGA_SLOW_BOOT))
            throw Error("Can't connect to Controller");
        attempt("Chip", [&] {
            std::uint32_t detected = 0;
            esp.ReadReg(chip.chipDetectReg, detected);
            const bool known = detected == chip.CHIP_DETECT_MAGIC_VALUE_1 ||
                               detected == chip.CHIP_DETECT_MAGIC_VALUE_2;
            std::snprintf(text, sizeof text, "Chip: %s (chip-detect word 0x%08X)",
                          known ? chipName(chip.chipType) : "not an ESP32",
                          static_cast<unsigned>(detected));
            report(text, known);
        });
        attempt("MAC", [&] { line("MAC: " + esp.ReadMac()); });
        // Without reset wiring an earlier run's stub may still run: it answers everything here.
        const bool stubLeftRunning = esp.stubRunning();
        if (stubLeftRunning)
            line("Board: our stub still runs from an earlier run (no reset wiring to reset it); "
                 "the checks go through it");

        attempt("UART clock divider", [&] {
            std::uint32_t divider = 0;
            esp.ReadReg(kUart0ClockDivider, divider);
            const std::uint32_t whole = divider & 0xFFFFF, sixteenths = divider >> 20 & 0xF;
            if (stubLeftRunning) {
                // Set by the stub for a rate this end does not know: it tells no clock.
                std::snprintf(text, sizeof text,
                              "UART clock divider: %u + %u/16, set by the running stub (the "
                              "fast rate is not judged)",
                              static_cast<unsigned>(whole), static_cast<unsigned>(sixteenths));
                line(text);
                return;
            }
            const double clockHz = (whole + sixteenths / 16.0) * kConnectBaud;
            std::snprintf(text, sizeof text,
                          "UART clock divider: %u + %u/16 at %u baud (UART clock %.1f MHz)",
                          static_cast<unsigned>(whole), static_cast<unsigned>(sixteenths),
                          static_cast<unsigned>(kConnectBaud), clockHz / 1e6);
            line(text);
            // The chip divides its UART clock in sixteenths; the nearest divider decides.
            const auto fastSixteenths =
                static_cast<std::uint64_t>(clockHz * 16 / fastBaud + 0.5);
            const double rate = fastSixteenths == 0 ? 0 : clockHz * 16 / fastSixteenths;
            const double error = (rate - fastBaud) / fastBaud;
            const bool fits = fastSixteenths >= 16 && error <= kMaxRateError && error >= -kMaxRateError;
            std::snprintf(text, sizeof text,
                          "Fast rate: %u baud needs divider %llu + %llu/16, which gives %.0f baud "
                          "(%+.2f %%)",
                          static_cast<unsigned>(fastBaud),
                          static_cast<unsigned long long>(fastSixteenths / 16),
                          static_cast<unsigned long long>(fastSixteenths % 16), rate,
                          error * 100);
            report(text, fits);
        });
        if (chip.CHANGE_BAUD) {
            attempt("Baud rate", [&] {
                esp.ChangeBaud(fastBaud, link.comIo.cPort().baudRate());
                line("Baud rate: " + std::to_string(link.comIo.cPort().baudRate()));
            });
        }

        // Through the ROM first: once our stub runs, only a reset brings the ROM loader back.
        const bool attached = attempt("Flash", [&] {
            esp.RomAttachFlash(kFlashSize);
            const FlashId id = esp.ReadFlashId();
            const std::uint64_t size = id.size();
            if (size == 0)
                report("Flash: ID " + id.text() + ", its size unknown", false);
            else
                report("Flash: ID " + id.text() + ", " + sizeText(size) +
                           (size < kFlashSize ? ", smaller than the " + sizeText(kFlashSize) +
                                                    " the images need"
                                              : ""),
                       size >= kFlashSize);
        });
        attempt("Watchdogs", [&] {
            std::string states;
            for (const Watchdog& w : kWatchdogs) {
                std::uint32_t config = 0;
                esp.ReadReg(w.config, config);
                states += std::string(states.empty() ? "" : ", ") + w.name +
                          ((config & kWatchdogEnable) != 0 ? " on" : " off");
            }
            line("Watchdogs: " + states);
        });
        const char* firstPath = stubLeftRunning ? "stub" : "ROM";
        std::vector<std::optional<std::array<std::uint8_t, 16>>> firstDigests;
        for (const CheckRegion& r : regions) {
            firstDigests.emplace_back();
            if (!attached) continue;
            attempt(regionText(r), [&] { firstDigests.back() = esp.FlashMd5(r.address, r.size); });
        }

        std::string mismatch;
        attempt("ROM routines", [&] {
            mismatch = romEntryMismatch(esp, stub.romEntries);
            report(mismatch.empty() ? "ROM routines: " + std::to_string(stub.romEntries.size()) +
                                          " entries where our stub expects them"
                                    : "ROM routines: " + mismatch,
                   mismatch.empty());
        });
        bool stubStarted = false;
        if (stubLeftRunning) {
            // Already running: nothing to start, nothing to compare with.
        } else if (stub.standIn) {
            report("Stub: " + stub.source + " is a development stand-in, not started", false);
        } else if (mismatch.empty()) {
            try {
                esp.InstallStub();
                stubStarted = true;
                report("Stub: " + stub.source + " started and greeted", true);
            } catch (const Error& e) {
                if (e.cause() == ErrorCause::LinkBroken) throw;
                report("Stub: " + stub.source + " did not start (" + oneLine(e.what()) + ")", false);
            }
        }
        if (stubStarted || stubLeftRunning) {
            const std::uint32_t baud = link.comIo.cPort().baudRate();
            attempt("Receiving at " + std::to_string(baud) + " baud", [&] {
                const std::uint8_t answer = esp.ProbeDataFrame(UpdateRun::kBlockSize);
                // The stub checks length and checksum first: "not writing", or "out of
                // sequence" while an earlier run's write is still open, means it came whole.
                const bool whole =
                    answer == TEsp::kStubNotWriting || answer == TEsp::kStubBadSequence;
                std::snprintf(text, sizeof text,
                              "Receiving at %u baud: a %u KiB data frame %s (the stub answered "
                              "0x%02X%s)",
                              static_cast<unsigned>(baud),
                              static_cast<unsigned>(UpdateRun::kBlockSize / 1024),
                              whole ? "arrived whole" : "arrived damaged", answer,
                              answer == TEsp::kStubNotWriting     ? ", not writing"
                              : answer == TEsp::kStubBadSequence ? ", out of sequence"
                                                                 : "");
                report(text, whole);
            });
        }
        for (std::size_t i = 0; i < regions.size(); ++i) {
            if (!firstDigests[i]) continue;
            const std::string first = hexDigest(*firstDigests[i]);
            if (!stubStarted) {
                line(regionText(regions[i]) + ": " + firstPath + " " + first);
                continue;
            }
            attempt(regionText(regions[i]), [&] {
                const std::string viaStub =
                    hexDigest(esp.FlashMd5(regions[i].address, regions[i].size));
                report(regionText(regions[i]) + ": ROM " + first +
                           (viaStub == first ? ", stub the same" : ", stub " + viaStub),
                       viaStub == first);
            });
        }
        esp.HardReset();
    } catch (const Error& e) {
        report(oneLine(e.what()), false);
    }
    link.comIo.DisConnect();
    line("Nothing was written to the flash.");
    return passed;
}

} // namespace brivan
