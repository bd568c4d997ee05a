#include "app/BoardCheck.h"

#include "app/UpdateRun.h"
#include "flash/EspCommands.h"
#include "flash/RomCommands.h"
#include "flash/uStub.h"
#include "platform/Error.h"

#include <cstdio>
#include <optional>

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

bool checkBoard(const EspLink& link, TStub& stub, const std::vector<CheckRegion>& regions,
                std::uint32_t fastBaud, const std::function<void(const std::string&)>& line) {
    TEsp esp(link, stub);
    const ChipDescriptor& chip = esp.chip();
    bool passed = true;
    const auto report = [&](const std::string& what, bool ok) {
        line(ok ? what : what + "  FAILED");
        passed = passed && ok;
    };
    char text[160];
    try {
        if (!esp.ConnectESP(kConnectBaud, chip.FPGA_SLOW_BOOT))
            throw Error("Can't connect to Controller");
        std::uint32_t detected = 0;
        esp.ReadReg(chip.chipDetectReg, detected);
        const bool known = detected == chip.CHIP_DETECT_MAGIC_VALUE_1 ||
                           detected == chip.CHIP_DETECT_MAGIC_VALUE_2;
        std::snprintf(text, sizeof text, "Chip: %s (chip-detect word 0x%08X)",
                      known ? chipName(chip.chipType) : "not an ESP32",
                      static_cast<unsigned>(detected));
        report(text, known);
        if (!known) throw Error("Wrong Controller");
        line("MAC: " + esp.ReadMac());

        std::uint32_t divider = 0;
        esp.ReadReg(kUart0ClockDivider, divider);
        const std::uint32_t whole = divider & 0xFFFFF, sixteenths = divider >> 20 & 0xF;
        const double clockMHz = (whole + sixteenths / 16.0) * kConnectBaud / 1e6;
        std::snprintf(text, sizeof text,
                      "UART clock divider: %u + %u/16 at %u baud (UART clock %.1f MHz)",
                      static_cast<unsigned>(whole), static_cast<unsigned>(sixteenths),
                      static_cast<unsigned>(kConnectBaud), clockMHz);
        line(text);
        if (chip.CHANGE_BAUD) {
            esp.ChangeBaud(fastBaud, link.comIo.cPort().baudRate());
            line("Baud rate: " + std::to_string(link.comIo.cPort().baudRate()));
        }

        // Through the ROM first: once our stub runs, only a reset brings the ROM loader back.
        esp.RomAttachFlash(kFlashSize);
        std::vector<std::array<std::uint8_t, 16>> romDigests;
        for (const CheckRegion& r : regions)
            romDigests.push_back(esp.FlashMd5(r.address, r.size));

        const std::string mismatch = romEntryMismatch(esp, stub.romEntries);
        report(mismatch.empty() ? "ROM routines: " + std::to_string(stub.romEntries.size()) +
                                      " entries where our stub expects them"
                                : "ROM routines: " + mismatch,
               mismatch.empty());
        bool stubRuns = false;
        if (stub.standIn) {
            report("Stub: " + stub.source + " is a development stand-in, not started", false);
        } else if (mismatch.empty()) {
            try {
                esp.InstallStub();
                stubRuns = true;
                report("Stub: " + stub.source + " started and greeted", true);
            } catch (const Error& e) {
                if (e.cause() == ErrorCause::LinkBroken) throw;
                report("Stub: " + stub.source + " did not start (" + oneLine(e.what()) + ")", false);
            }
        }
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const std::string rom = hexDigest(romDigests[i]);
            if (!stubRuns) {
                line(regionText(regions[i]) + ": ROM " + rom);
                continue;
            }
            const std::string viaStub = hexDigest(esp.FlashMd5(regions[i].address, regions[i].size));
            report(regionText(regions[i]) + ": ROM " + rom +
                       (viaStub == rom ? ", stub the same" : ", stub " + viaStub),
                   viaStub == rom);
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
