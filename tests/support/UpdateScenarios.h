#pragma once
// One table of update runs against the simulated board, shared by every transport: the
// in-process pair in virtual time, the brivan-sim process over RFC 2217 and over a
// pseudo-terminal. Each row runs on both flash paths, through the flasher stub and through the
// ROM loader alone, unless it belongs to one of them.

#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "tests/support/Printing.h"
#include "tools/SampleFirmware.h"

#include <chrono>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brivan::test {

using brivan::sample::makeConfigImage;
using brivan::sample::makeFactoryImage;

// The factory image file as the run finds it; discovery saw the good one.
enum class FactoryFile {
    Good,
    Missing,
    NoMagic,
    TooLarge,     // one byte more than the flash holds
    Truncated,    // cut before the application image since discovery
    OtherVersion, // replaced by another release since discovery
};
enum class FlashAfter { Written, Untouched, DontCare };
// Stub: the carried ESP32 image, our own stub, is uploaded. Rom: the NoStub setting, so the run
// writes through the ROM loader.
enum class Via { Stub, Rom };
enum class OnPath { Both, StubOnly, RomOnly };

struct UpdateScenario {
    const char* name = "";
    std::vector<std::string> faults{}; // brivan-sim --fault texts
    bool eraseFirst = false;           // erase everything first
    bool skipFirmware = false;         // skip the factory image
    bool config = false;               // write the configuration image
    std::string error{}; // empty: the run succeeds; else the message box text starts so
    FlashAfter flash = FlashAfter::Written;
    std::optional<std::uint32_t> chipDetect{};
    FactoryFile factory = FactoryFile::Good;
    bool tamperMd5 = false;                    // the link corrupts the digest the device sends
    bool virtualOnly = false;                  // takes too long in real time
    bool needsModemLines = false;              // needs the reset wiring (not on a pseudo-terminal)
    std::optional<std::uint32_t> configAddr{}; // else ScenarioFiles::configAddr
    int roundTripMs = 0; // a network port whose answers come this much after each request
    OnPath on = OnPath::Both;                  // the paths the row belongs to
    Via via = Via::Stub;                       // the path this run takes (set by scenariosVia)

};

inline std::vector<UpdateScenario> updateScenarios() {
    using F = FlashAfter;
    std::vector<UpdateScenario> t;
    // The eight combinations of the two keys and the update list.
    for (int keys = 0; keys < 8; ++keys) {
        UpdateScenario s;
        static const char* names[] = {"FirmwareOnly",        "FirmwareAndConfig", "EraseFirmware",
                                      "EraseFirmwareConfig", "NothingWritten",    "ConfigOnly",
                                      "EraseOnly",           "EraseConfig"};
        s.name = names[keys];
        s.config = keys & 1;
        s.eraseFirst = keys & 2;
        s.skipFirmware = keys & 4;
        t.push_back(s);
    }
    auto add = [&t](UpdateScenario s) { t.push_back(std::move(s)); };
    const OnPath stubOnly = OnPath::StubOnly;
    const OnPath romOnly = OnPath::RomOnly;
    add({.name = "ChipDetectZeroPasses", .chipDetect = 0u});
    add({.name = "RefusedBaudStaysSlow", .faults = {"refuse-baud"}, .config = true});
    add({.name = "SilentDevice",
         .faults = {"silent"},
         .error = "Can't connect to Controller",
         .flash = F::Untouched});
    add({.name = "LoaderPinNotWired",
         .faults = {"no-download-mode"},
         .error = "Can't connect to Controller",
         .flash = F::Untouched,
         .needsModemLines = true});
    add({.name = "WrongController",
         .error = "Wrong Controller",
         .flash = F::Untouched,
         .chipDetect = 0x00000009u});
    add({.name = "ChipDetectRefused",
         .faults = {"bad-status=READ_REG:0"},
         .error = "Read Reg: 0x40001000",
         .flash = F::Untouched});
    add({.name = "MacWordRefused",
         .faults = {"bad-status=READ_REG:1"},
         .error = "Read Reg: 0x3FF5A008",
         .flash = F::Untouched});
    // The baud answer is lost but the chip switches: the next command then meets garbage.
    add({.name = "BaudAnswerLost",
         .faults = {"drop-response=CHANGE_BAUDRATE:0"},
         .error = "Error MEM_BEGIN-TEXT",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "BaudAnswerLostBeforeAttach",
         .faults = {"drop-response=CHANGE_BAUDRATE:0"},
         .error = "Error SPI_ATTACH",
         .flash = F::Untouched,
         .on = romOnly});
    add({.name = "MemBeginTextLost",
         .faults = {"drop-response=MEM_BEGIN:0"},
         .error = "Error MEM_BEGIN-TEXT",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "MemDataWrongDirection",
         .faults = {"wrong-direction=MEM_DATA:0"},
         .error = "Error MEM_DATA-TEXT -2",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "MemBeginDataLost",
         .faults = {"drop-response=MEM_BEGIN:1"},
         .error = "Error MEM_BEGIN-DATA",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "MemDataBadEscape",
         .faults = {"bad-escape=MEM_DATA:1"},
         .error = "Error MEM_DATA-DATA -7",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "MemEndLost",
         .faults = {"drop-response=MEM_END:0"},
         .error = "Error MEM_END",
         .flash = F::Untouched,
         .on = stubOnly});
    // A refused code block is not noticed; the stub then never starts.
    add({.name = "StubCodeRefused",
         .faults = {"bad-status=MEM_DATA:0"},
         .error = "Error ENTRY",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "NoGreeting",
         .faults = {"no-greeting"},
         .error = "Error ENTRY",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "BadGreeting",
         .faults = {"bad-greeting"},
         .error = "Error Entry-Code",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "EraseRefused",
         .faults = {"bad-status=ERASE_FLASH:0"},
         .eraseFirst = true,
         .error = "Error ERASE_FLASH",
         .flash = F::Untouched,
         .on = stubOnly});
    add({.name = "EraseTooSlow",
         .faults = {"slow-erase=31000"},
         .eraseFirst = true,
         .error = "Error ERASE_FLASH",
         .flash = F::DontCare,
         .virtualOnly = true,
         .on = stubOnly});
    add({.name = "SlowEraseInTime",
         .faults = {"slow-erase=25000"},
         .eraseFirst = true,
         .virtualOnly = true,
         .on = stubOnly});
    add({.name = "DeflBeginLost",
         .faults = {"drop-response=FLASH_DEFL_BEGIN:0"},
         .error = "Error Flash_Defl Start",
         .flash = F::DontCare});
    add({.name = "BadBlock",
         .faults = {"bad-status=FLASH_DEFL_DATA:2"},
         .error = "Error Flash",
         .flash = F::DontCare});
    add({.name = "BlockAnswerLost",
         .faults = {"drop-response=FLASH_DEFL_DATA:1"},
         .error = "Error Flash_Defl Write",
         .flash = F::DontCare});
    add({.name = "Md5Refused",
         .faults = {"bad-status=SPI_FLASH_MD5:0"},
         .error = "Error Flash MD5",
         .flash = F::DontCare});
    add({.name = "VerifyMismatch",
         .error = "Error Flash Verify",
         .flash = F::DontCare,
         .tamperMd5 = true});
    add({.name = "LinkDropsMidWrite",
         .faults = {"disconnect=FLASH_DEFL_DATA:1"},
         .error = "ReadFile function failed",
         .flash = F::DontCare});
    // The ROM loader's own steps, and its erase that grows with the region.
    add({.name = "SpiAttachRefused",
         .faults = {"bad-status=SPI_ATTACH:0"},
         .error = "Error SPI_ATTACH",
         .flash = F::Untouched,
         .on = romOnly});
    add({.name = "SpiSetParamsLost",
         .faults = {"drop-response=SPI_SET_PARAMS:0"},
         .error = "Error SPI_SET_PARAMS",
         .flash = F::Untouched,
         .on = romOnly});
    add({.name = "RomEraseAllRefused",
         .faults = {"bad-status=FLASH_BEGIN:0"},
         .eraseFirst = true,
         .error = "Error ERASE_FLASH",
         .flash = F::Untouched,
         .on = romOnly});
    // 4 MB may take 120 s.
    add({.name = "RomEraseAllTooSlow",
         .faults = {"slow-erase=121000"},
         .eraseFirst = true,
         .skipFirmware = true,
         .error = "Error ERASE_FLASH",
         .flash = F::DontCare,
         .virtualOnly = true,
         .on = romOnly});
    add({.name = "RomEraseAllInTime",
         .faults = {"slow-erase=110000"},
         .eraseFirst = true,
         .skipFirmware = true,
         .virtualOnly = true,
         .on = romOnly});
    // The factory image's 256 KiB may take 7.5 s to erase.
    add({.name = "RomRegionEraseTooSlow",
         .faults = {"slow-erase=7600"},
         .error = "Error Flash_Defl Start",
         .flash = F::DontCare,
         .virtualOnly = true,
         .on = romOnly});
    add({.name = "RomRegionEraseInTime",
         .faults = {"slow-erase=7400"},
         .virtualOnly = true,
         .on = romOnly});
    add({.name = "RomRegionEraseRefused",
         .faults = {"bad-status=FLASH_DEFL_BEGIN:0"},
         .error = "Error Flash_Defl Start",
         .flash = F::Untouched,
         .on = romOnly});
    // A file that cannot be written is found before the erase, so the device keeps its flash.
    add({.name = "MissingFactoryKeepsFlash",
         .eraseFirst = true,
         .error = "Cannot open file",
         .flash = F::Untouched,
         .factory = FactoryFile::Missing});
    add({.name = "NotAFactoryImageKeepsFlash",
         .eraseFirst = true,
         .error = "Illegal file type",
         .flash = F::Untouched,
         .factory = FactoryFile::NoMagic});
    // Nothing is written, not even the erase, when an image would not fit where it goes.
    add({.name = "FactoryLargerThanTheFlash",
         .eraseFirst = true,
         .error = "Cannot read file",
         .flash = F::Untouched,
         .factory = FactoryFile::TooLarge});
    add({.name = "FactoryCutShortSinceDiscovery",
         .eraseFirst = true,
         .error = "Illegal file type",
         .flash = F::Untouched,
         .factory = FactoryFile::Truncated});
    add({.name = "FactoryReplacedSinceDiscovery",
         .eraseFirst = true,
         .error = "Firmware file changed since it was found: v24.9.9 instead of v24.3.1",
         .flash = F::Untouched,
         .factory = FactoryFile::OtherVersion});
    add({.name = "ConfigOverTheBootLoader",
         .eraseFirst = true,
         .config = true,
         .error = "Configuration image at 0x00000000-0x00007FFF overlaps the factory image at "
                  "0x00000000-0x0003FFFF",
         .flash = F::Untouched,
         .configAddr = 0u});
    add({.name = "ConfigInsideTheFactoryImage",
         .skipFirmware = true,
         .config = true,
         .error = "Configuration image at 0x00030000-0x00037FFF overlaps the factory image at "
                  "0x00000000-0x0003FFFF",
         .flash = F::Untouched,
         .configAddr = 0x30000u});
    add({.name = "ConfigOffTheSectorGrid",
         .config = true,
         .error = "Configuration address 0x003D0800 is not on a 4 KiB sector boundary",
         .flash = F::Untouched,
         .configAddr = 0x3D0800u});
    add({.name = "ConfigBeyondTheFlash",
         .config = true,
         .error = "Configuration image at 0x003FC000-0x00403FFF does not fit the 4 MB flash",
         .flash = F::Untouched,
         .configAddr = 0x3FC000u});
    add({.name = "ConfigRightAfterTheFactoryImage", .config = true, .configAddr = 0x40000u});
    add({.name = "DeflBeginRefused",
         .faults = {"bad-status=FLASH_DEFL_BEGIN:0"},
         .error = "Error Flash_Defl Start",
         .flash = F::DontCare});
    // Tens of ms each way: every time-out grows by the round trip measured at the SYNC.
    add({.name = "SlowNetwork", .config = true, .virtualOnly = true, .roundTripMs = 120});
    return t;
}

// The rows that belong to a path, each set to take it.
inline std::vector<UpdateScenario> scenariosVia(Via via) {
    std::vector<UpdateScenario> out;
    for (auto s : updateScenarios()) {
        if (s.on == (via == Via::Stub ? OnPath::RomOnly : OnPath::StubOnly)) continue;
        s.via = via;
        out.push_back(s);
    }
    return out;
}

// What the board's flash held before the run: old content everywhere.
inline std::vector<std::uint8_t> oldFlash(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i)
        v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12) + 1);
    return v;
}

struct ScenarioFiles {
    std::vector<std::uint8_t> factory = makeFactoryImage(0x30000, "v24.3.1", 11);
    std::vector<std::uint8_t> config = makeConfigImage(0x8000, 5);
    std::uint32_t configAddr = 0x3D0000;

    std::vector<std::uint8_t> patchedFactory() const {
        auto p = factory;
        p[0x1002] = 0x02;
        p[0x1003] = 0x20;
        return p;
    }
};

// Checks the flash region by region after a run; returns a description of the first
// difference, or an empty text.
inline std::string flashMismatch(const UpdateScenario& s, const ScenarioFiles& files,
                                 const std::vector<std::uint8_t>& before,
                                 const std::vector<std::uint8_t>& after) {
    if (after.size() != before.size()) return "flash size changed";
    if (s.flash == FlashAfter::DontCare) return {};
    if (s.flash == FlashAfter::Untouched) {
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) return "flash changed at " + std::to_string(i);
        return {};
    }
    struct Region {
        std::size_t from, to;
        const std::vector<std::uint8_t>* bytes;
    };
    std::vector<Region> written;
    const auto patched = files.patchedFactory();
    if (!s.skipFirmware) written.push_back({0, patched.size(), &patched});
    if (s.config)
        written.push_back(
            {files.configAddr, files.configAddr + files.config.size(), &files.config});
    // The stub erases whole 64 KiB blocks around what it writes; the ROM erases exactly the
    // sectors it is told to.
    const std::size_t unit = s.via == Via::Rom ? 0x1000 : 0x10000;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const Region* in = nullptr;
        bool nearWrite = false;
        for (const auto& r : written) {
            if (i >= r.from && i < r.to) in = &r;
            if (i >= (r.from & ~(unit - 1)) && i < ((r.to + unit - 1) & ~(unit - 1)))
                nearWrite = true;
        }
        if (in) {
            if (after[i] != (*in->bytes)[i - in->from])
                return "written region differs at " + std::to_string(i);
        } else if (s.eraseFirst) {
            if (after[i] != 0xFF) return "not erased at " + std::to_string(i);
        } else if (after[i] != before[i] && !(nearWrite && after[i] == 0xFF)) {
            return "untouched region changed at " + std::to_string(i);
        }
    }
    return {};
}

// A network port with a round trip: after each request, nothing the device sends can be read
// before `roundTrip` has passed.
class SlowNetworkPort final : public BorrowedPort {
public:
    SlowNetworkPort(SerialPort& port, Clock& clock, std::chrono::milliseconds roundTrip)
        : BorrowedPort(port), m_clock(clock), m_roundTrip(roundTrip) {}
    bool isNetwork() const override { return true; }
    void write(std::span<const std::uint8_t> data) override {
        BorrowedPort::write(data);
        m_visibleFrom = m_clock.now() + m_roundTrip;
    }
    int readByte(std::chrono::milliseconds timeout) override {
        const Nanos deadline = m_clock.now() + timeout;
        if (m_clock.now() < m_visibleFrom) {
            if (m_visibleFrom > deadline) {
                m_clock.sleep(deadline - m_clock.now());
                return -1;
            }
            m_clock.sleep(m_visibleFrom - m_clock.now());
        }
        return BorrowedPort::readByte(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - m_clock.now()));
    }

private:
    Clock& m_clock;
    std::chrono::milliseconds m_roundTrip;
    Nanos m_visibleFrom{0};
};

// Changes one byte of the digest in the answer to SPI_FLASH_MD5: what a verify must catch. The
// ROM sends the digest as hex text, so a hex digit becomes another one.
class Md5TamperPort final : public BorrowedPort {
public:
    explicit Md5TamperPort(SerialPort& port) : BorrowedPort(port) {}
    void write(std::span<const std::uint8_t> data) override {
        // A request frame starts C0 00 <command>.
        m_armed = data.size() > 2 && data[2] == 0x13;
        m_seen = 0;
        BorrowedPort::write(data);
    }
    int readByte(std::chrono::milliseconds timeout) override {
        const int b = BorrowedPort::readByte(timeout);
        if (b < 0 || !m_armed) return b;
        // Bytes 0..8 are the frame start and the header; the digest follows.
        if (++m_seen >= 10 && b != 0xC0 && b != 0xDB && (b ^ 0x10) != 0xC0 && (b ^ 0x10) != 0xDB) {
            m_armed = false;
            if (std::isxdigit(b)) return b == '0' ? '1' : '0';
            return b ^ 0x10;
        }
        return b;
    }

private:
    bool m_armed = false;
    int m_seen = 0;
};

} // namespace brivan::test
