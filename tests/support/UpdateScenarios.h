#pragma once
// One table of update runs against the simulated board, shared by every transport: the
// in-process pair in virtual time, the brivan-sim process over RFC 2217 and over a
// pseudo-terminal. Each row runs on both flash paths, through the flasher stub and through the
// ROM loader alone, unless it belongs to one of them.

#include "platform/Clock.h"
#include "platform/SerialPort.h"
#include "tests/support/Printing.h"
#include "tools/SampleFirmware.h"

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <utility>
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
    CutShort,     // cut to its first half since discovery, its version text kept
    SameVersionOtherContent, // rebuilt with the same version text since discovery
};
// The configuration image file as the run finds it; discovery listed the good one.
enum class ConfigFile { Good, Emptied, RandomBytes };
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
    // empty: success; else the whole text, {factory} for the factory path, {ms} for the time-out
    // of a missing answer (it grows by the network's round trip)
    std::string error{};
    FlashAfter flash = FlashAfter::Written;
    std::optional<std::uint32_t> chipDetect{};
    FactoryFile factory = FactoryFile::Good;
    ConfigFile configFile = ConfigFile::Good;
    bool tamperMd5 = false;                    // the link corrupts the digest the device sends
    bool tamperFirstMd5Only = false;           // ... in the first answer only
    bool virtualOnly = false;                  // takes too long in real time
    bool needsModemLines = false;              // needs the reset wiring (not on a pseudo-terminal)
    std::optional<std::uint32_t> configAddr{}; // else ScenarioFiles::configAddr
    int roundTripMs = 0; // a network port whose answers come this much after each request
    int oneWayMs = 0;    // a network port on which every byte travels this long, either way
    bool bufferedWrites = false; // the port's write returns before the bytes have left
    // Answers the link delivers twice: the second copy this long after the first.
    std::vector<std::pair<std::uint8_t, int>> duplicated{}; // command, index of its answer
    int duplicateAfterMs = 0;
    OnPath on = OnPath::Both;                  // the paths the row belongs to
    Via via = Via::Stub;                       // the path this run takes (set by scenariosVia)
    // Our stub failed: the run goes on through the ROM loader, and its last "Flash path: " log
    // line is this one.
    std::string fallback{};
    // Boots into the ROM loader: a fallback resets the chip again (and so needs modem lines).
    unsigned loaderEntries = 1;
    // Refused as START is pressed, before the port opens: the board sees no reset and no
    // command, and the lamp never lights.
    bool refused = false;
    // What the board's flash part holds; a smaller one repeats its content up to 4 MB.
    std::uint32_t flashSize = 4u << 20;

    // The path the flash was written through.
    Via wrote() const { return fallback.empty() ? via : Via::Rom; }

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
         .error = "Read Reg: 0x40001000\nThe device refused the request: status 1, error 0x06.",
         .flash = F::Untouched});
    add({.name = "MacWordRefused",
         .faults = {"bad-status=READ_REG:1"},
         .error = "Read Reg: 0x3FF5A008\nThe device refused the request: status 1, error 0x06.",
         .flash = F::Untouched});
    // The baud answer is lost but the chip switches: the ROM check before the upload then meets
    // garbage, and a fresh reset (whose baud change goes through) brings the ROM loader back.
    add({.name = "BaudAnswerLost",
         .faults = {"drop-response=CHANGE_BAUDRATE:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Read Reg: 0x40009258)",
         .loaderEntries = 2});
    add({.name = "BaudAnswerLostBeforeAttach",
         .faults = {"drop-response=CHANGE_BAUDRATE:0"},
         .error = "Error SPI_ATTACH\nNo answer within {ms} ms. Check the cable and the board's power.\nThe change to 921600 baud got "
                  "no answer: the board may have switched to it while this end did not.",
         .flash = F::Untouched,
         .on = romOnly});
    add({.name = "MemBeginTextLost",
         .faults = {"drop-response=MEM_BEGIN:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_BEGIN-TEXT)",
         .loaderEntries = 2});
    add({.name = "MemDataWrongDirection",
         .faults = {"wrong-direction=MEM_DATA:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_DATA-TEXT -2)",
         .loaderEntries = 2});
    add({.name = "MemBeginDataLost",
         .faults = {"drop-response=MEM_BEGIN:1"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_BEGIN-DATA)",
         .loaderEntries = 2});
    add({.name = "MemDataBadEscape",
         .faults = {"bad-escape=MEM_DATA:2"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_DATA-DATA -7)",
         .loaderEntries = 2});
    add({.name = "MemEndLost",
         .faults = {"drop-response=MEM_END:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_END)",
         .loaderEntries = 2});
    // A stub that does not start costs nothing: every answer of the upload is judged (a chip
    // would run a stub without its code or data), and a refusal resets the chip and writes
    // through the ROM loader.
    add({.name = "StubCodeRefused",
         .faults = {"bad-status=MEM_DATA:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_DATA-TEXT 12)",
         .loaderEntries = 2});
    add({.name = "StubDataAnnouncementRefused",
         .faults = {"bad-status=MEM_BEGIN:1"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_BEGIN-DATA)",
         .loaderEntries = 2});
    add({.name = "StubDataRefused",
         .faults = {"bad-status=MEM_DATA:2"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_DATA-DATA 12)",
         .loaderEntries = 2});
    add({.name = "StubStartRefused",
         .faults = {"bad-status=MEM_END:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error MEM_END)",
         .loaderEntries = 2});
    // Late copies of answers: one that lands while the stub's greeting is awaited, one that
    // lands after the erase was asked for and would pass for its answer.
    add({.name = "LateCopyBeforeTheGreeting",
         .duplicated = {{0x06, 0}},
         .duplicateAfterMs = 1,
         .on = stubOnly});
    add({.name = "LateCopyTakenForTheErase",
         .eraseFirst = true,
         .duplicated = {{0x06, 0}},
         .duplicateAfterMs = 10,
         .on = stubOnly});
    add({.name = "DuplicatedBlockAnswer", .duplicated = {{0x11, 0}}, .duplicateAfterMs = 1});
    add({.name = "NoGreeting",
         .faults = {"no-greeting"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error ENTRY)",
         .loaderEntries = 2});
    add({.name = "NoGreetingEraseConfig",
         .faults = {"no-greeting"},
         .eraseFirst = true,
         .config = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error ENTRY)",
         .loaderEntries = 2});
    // Another ROM revision: our stub is not even uploaded.
    add({.name = "RomOfAnotherRevision",
         .faults = {"rom-mismatch"},
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the ROM does not match the stub: no ROM routine "
                     "entry at 0x40009258 (0x0000B0C0)"});
    add({.name = "BadGreeting",
         .faults = {"bad-greeting"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub did not start (Error Entry-Code)",
         .loaderEntries = 2});
    // Whatever our stub does wrong once the flash may have changed, the ROM loader writes every
    // image again from its start.
    const auto afterChange = [](const char* error) {
        return std::string("Flash path: ROM loader, the stub failed after the flash changed (") +
               error + ")";
    };
    add({.name = "EraseRefused",
         .faults = {"bad-status=ERASE_FLASH:0"},
         .eraseFirst = true,
         .config = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error ERASE_FLASH"),
         .loaderEntries = 2});
    // A chip erase of 4 MB may take 55 s; the ROM loader's region erase then takes as long, far
    // beyond its time-out: both failures are named.
    add({.name = "EraseTooSlow",
         .faults = {"slow-erase=56000"},
         .eraseFirst = true,
         .error = "Error ERASE_FLASH\nThen through the ROM loader: Error Flash_Defl Start",
         .flash = F::DontCare,
         .virtualOnly = true,
         .needsModemLines = true,
         .on = stubOnly,
         .loaderEntries = 2});
    add({.name = "SlowEraseInTime",
         .faults = {"slow-erase=50000"},
         .eraseFirst = true,
         .virtualOnly = true,
         .on = stubOnly});
    add({.name = "FirstBlockRefused",
         .faults = {"bad-status=FLASH_DEFL_DATA:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash"),
         .loaderEntries = 2});
    add({.name = "BlockRefused",
         .faults = {"bad-status=FLASH_DEFL_DATA:2"},
         .config = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash"),
         .loaderEntries = 2});
    add({.name = "BlockUnanswered",
         .faults = {"drop-response=FLASH_DEFL_DATA:1"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash_Defl Write"),
         .loaderEntries = 2});
    add({.name = "BlockAnswerGarbled",
         .faults = {"bad-escape=FLASH_DEFL_DATA:1"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash_Defl Write"),
         .loaderEntries = 2});
    add({.name = "BlockAnswerOfTheWrongDirection",
         .faults = {"wrong-direction=FLASH_DEFL_DATA:3"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash_Defl Write"),
         .loaderEntries = 2});
    // The factory image is written and verified through the stub; the configuration image's
    // announcement or digest fails, and the ROM loader writes both again.
    add({.name = "SecondImageAnnouncementLost",
         .faults = {"drop-response=FLASH_DEFL_BEGIN:1"},
         .config = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash_Defl Start"),
         .loaderEntries = 2});
    add({.name = "SecondImageDigestRefused",
         .faults = {"bad-status=SPI_FLASH_MD5:1"},
         .config = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash MD5"),
         .loaderEntries = 2});
    add({.name = "StubDigestWrong",
         .config = true,
         .tamperMd5 = true,
         .tamperFirstMd5Only = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash Verify"),
         .loaderEntries = 2});
    // A block that arrives damaged is sent again, twice at most, before the fallback.
    add({.name = "BlockDamagedTwiceIsSentAgain",
         .faults = {"garble-request=FLASH_DEFL_DATA:1", "garble-request=FLASH_DEFL_DATA:2"},
         .on = stubOnly});
    add({.name = "BlockDamagedThreeTimes",
         .faults = {"garble-request=FLASH_DEFL_DATA:1", "garble-request=FLASH_DEFL_DATA:2",
                    "garble-request=FLASH_DEFL_DATA:3"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = afterChange("Error Flash"),
         .loaderEntries = 2});
    // Only a board that cannot be reached again ends in an error, naming both failures.
    add({.name = "UnreachableAfterTheStubFailed",
         .faults = [] {
             std::vector<std::string> f{"bad-status=FLASH_DEFL_DATA:1"};
             for (int sync = 1; sync <= 20; ++sync)
                 f.push_back("drop-response=SYNC:" + std::to_string(sync));
             return f;
         }(),
         .error = "Error Flash\nThen through the ROM loader: Can't connect to Controller",
         .flash = F::DontCare,
         .virtualOnly = true,
         .needsModemLines = true,
         .on = stubOnly,
         .loaderEntries = 2});
    add({.name = "DeflBeginLost",
         .faults = {"drop-response=FLASH_DEFL_BEGIN:0"},
         .error = "Error Flash_Defl Start",
         .flash = F::DontCare,
         .on = romOnly});
    // The stub's BEGIN changes nothing yet: the ROM loader takes over.
    add({.name = "DeflBeginLostBeforeTheFlashChanged",
         .faults = {"drop-response=FLASH_DEFL_BEGIN:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub failed before the first flash write "
                     "(Error Flash_Defl Start)",
         .loaderEntries = 2});
    // The ROM loader's own failures stand.
    add({.name = "BadBlock",
         .faults = {"bad-status=FLASH_DEFL_DATA:2"},
         .error = "Error Flash\nThe device refused block 2 (status 1, error 0x06): check that "
                  "the image fits the board's flash.",
         .flash = F::DontCare,
         .on = romOnly});
    add({.name = "BlockAnswerLost",
         .faults = {"drop-response=FLASH_DEFL_DATA:1"},
         .error = "Error Flash_Defl Write\nNo answer within {ms} ms. Check the cable and the "
                  "board's power.",
         .flash = F::DontCare,
         .on = romOnly});
    add({.name = "Md5Refused",
         .faults = {"bad-status=SPI_FLASH_MD5:0"},
         .error = "Error Flash MD5\nThe device refused the digest of 0x00000000 to 0x00040000 "
                  "(status 1, error 0x06): check that the region lies inside the board's flash.",
         .flash = F::DontCare,
         .on = romOnly});
    add({.name = "Md5RefusedByTheStub",
         .faults = {"bad-status=SPI_FLASH_MD5:0"},
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub failed after the flash changed (Error "
                     "Flash MD5)",
         .loaderEntries = 2});
    add({.name = "VerifyMismatch",
         .error = "Error Flash Verify",
         .flash = F::DontCare,
         .tamperMd5 = true,
         .on = romOnly});
    // Every digest wrong: the stub's and then the ROM loader's.
    add({.name = "VerifyMismatchOnBothPaths",
         .error = "Error Flash Verify\nThen through the ROM loader: Error Flash Verify",
         .flash = F::DontCare,
         .tamperMd5 = true,
         .needsModemLines = true,
         .on = stubOnly,
         .loaderEntries = 2});
    add({.name = "LinkDropsMidWrite",
         .faults = {"disconnect=FLASH_DEFL_DATA:1"},
         .error = "ReadFile function failed",
         .flash = F::DontCare});
    // The ROM loader's own steps, and its erase that grows with the region.
    add({.name = "SpiAttachRefused",
         .faults = {"bad-status=SPI_ATTACH:0"},
         .error = "Error SPI_ATTACH\nThe device refused the request: status 1, error 0x06.",
         .flash = F::Untouched,
         .on = romOnly});
    add({.name = "SpiSetParamsRefused",
         .faults = {"bad-status=SPI_SET_PARAMS:0"},
         .error = "Error SPI_SET_PARAMS",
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
         .error = "Cannot open file \"{factory}\". No such file or directory",
         .flash = F::Untouched,
         .factory = FactoryFile::Missing,
         .refused = true});
    add({.name = "NotAFactoryImageKeepsFlash",
         .eraseFirst = true,
         .error = "Illegal file type",
         .flash = F::Untouched,
         .factory = FactoryFile::NoMagic,
         .refused = true});
    // Nothing is written, not even the erase, when an image would not fit where it goes.
    add({.name = "FactoryLargerThanTheFlash",
         .eraseFirst = true,
         .error = "Cannot read file \"{factory}\". 4194305 bytes, more than 4194304",
         .flash = F::Untouched,
         .factory = FactoryFile::TooLarge,
         .refused = true});
    add({.name = "FactoryCutShortSinceDiscovery",
         .eraseFirst = true,
         .error = "Illegal file type",
         .flash = F::Untouched,
         .factory = FactoryFile::Truncated,
         .refused = true});
    add({.name = "FactoryReplacedSinceDiscovery",
         .eraseFirst = true,
         .error = "Firmware file changed since it was found: v24.9.9 instead of v24.3.1 "
                  "({factory})",
         .flash = F::Untouched,
         .factory = FactoryFile::OtherVersion,
         .refused = true});
    // What is written is what discovery found and showed.
    add({.name = "FactoryCutShortKeepingItsVersion",
         .eraseFirst = true,
         .error = "Firmware file changed since it was found: 131072 bytes instead of 262144 ({factory})",
         .flash = F::Untouched,
         .factory = FactoryFile::CutShort,
         .refused = true});
    add({.name = "FactoryRebuiltWithTheSameVersion",
         .error = "Firmware file changed since it was found: its content differs ({factory})",
         .flash = F::Untouched,
         .factory = FactoryFile::SameVersionOtherContent,
         .refused = true});
    add({.name = "ConfigEmptiedSinceDiscovery",
         .config = true,
         .error = "Configuration file changed since it was found: 0 bytes instead of 32768 ({config})",
         .flash = F::Untouched,
         .configFile = ConfigFile::Emptied,
         .refused = true});
    add({.name = "ConfigReplacedByRandomBytes",
         .config = true,
         .error = "Configuration file changed since it was found: its content differs ({config})",
         .flash = F::Untouched,
         .configFile = ConfigFile::RandomBytes,
         .refused = true});
    add({.name = "ConfigOverTheBootLoader",
         .eraseFirst = true,
         .config = true,
         .error = "Configuration image at 0x00000000-0x00007FFF overlaps the factory image at "
                  "0x00000000-0x0003FFFF",
         .flash = F::Untouched,
         .configAddr = 0u,
         .refused = true});
    add({.name = "ConfigInsideTheFactoryImage",
         .skipFirmware = true,
         .config = true,
         .error = "Configuration image at 0x00030000-0x00037FFF overlaps the factory image at "
                  "0x00000000-0x0003FFFF",
         .flash = F::Untouched,
         .configAddr = 0x30000u,
         .refused = true});
    add({.name = "ConfigOffTheSectorGrid",
         .config = true,
         .error = "Configuration address 0x003D0800 is not on a 4 KiB sector boundary",
         .flash = F::Untouched,
         .configAddr = 0x3D0800u,
         .refused = true});
    add({.name = "ConfigBeyondTheFlash",
         .config = true,
         .error = "Configuration image at 0x003FC000-0x00403FFF does not fit the 4 MB flash",
         .flash = F::Untouched,
         .configAddr = 0x3FC000u,
         .refused = true});
    add({.name = "ConfigRightAfterTheFactoryImage", .config = true, .configAddr = 0x40000u});
    add({.name = "ConfigEndsAtTheEndOfTheFlash", .config = true, .configAddr = 0x3F8000u});
    add({.name = "DeflBeginRefusedBeforeTheFlashChanged",
         .faults = {"bad-status=FLASH_DEFL_BEGIN:0"},
         .config = true,
         .needsModemLines = true,
         .on = stubOnly,
         .fallback = "Flash path: ROM loader, the stub failed before the first flash write "
                     "(Error Flash_Defl Start)",
         .loaderEntries = 2});
    // A 2 MB part would take an image at 0x3D0000 to 0x1D0000, over the application, and read
    // it back there: the run refuses it before the first flash command.
    const std::string twoMegabytes =
        "The board's flash is too small: 2 MB (ID EF4015), the images need ";
    const std::string twoMegabytesWhy =
        "\nA smaller flash ignores the upper address bits: what is written beyond its end lands "
        "at its start. Use a board with a 4 MB flash.";
    add({.name = "FlashOfTwoMegabytes",
         .config = true,
         .error = twoMegabytes + "4 MB" + twoMegabytesWhy,
         .flash = F::Untouched,
         .flashSize = 2u << 20});
    add({.name = "ConfigOnlyOnTwoMegabytes",
         .eraseFirst = true,
         .skipFirmware = true,
         .config = true,
         .error = twoMegabytes + "3936 KiB" + twoMegabytesWhy,
         .flash = F::Untouched,
         .flashSize = 2u << 20});
    add({.name = "EraseOnlyOnTwoMegabytes",
         .eraseFirst = true,
         .skipFirmware = true,
         .flashSize = 2u << 20});
    // Tens of ms each way: every time-out grows by the round trip measured at the SYNC.
    add({.name = "SlowNetwork", .config = true, .virtualOnly = true, .roundTripMs = 120});
    // Over 125 ms one way the SYNC answer that arrives is a late one to an earlier attempt; the
    // round trip must not be taken from it.
    for (const auto& [name, ms] : {std::pair{"NetworkOneWay150ms", 150},
                                   std::pair{"NetworkOneWay200ms", 200},
                                   std::pair{"NetworkOneWay250ms", 250}})
        add({.name = name, .config = true, .virtualOnly = true, .oneWayMs = ms});
    // At 115,200 baud a RAM block is longer on the wire than its answer's time-out; a port
    // whose write returns before the bytes have left must still wait for its answer.
    add({.name = "SlowLinkDriverBuffered",
         .faults = {"refuse-baud"},
         .config = true,
         .virtualOnly = true,
         .bufferedWrites = true});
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
    const std::size_t unit = s.wrote() == Via::Rom ? 0x1000 : 0x10000;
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
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        BorrowedPort::write(data, timeout);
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

// A network port with latency: what the uploader writes reaches the device `oneWay` later, and
// what the device sends becomes readable `oneWay` after it arrived. A purge drops only what has
// reached the uploader, so answers still on their way survive it, as over a real network.
class LatencyPort final : public BorrowedPort {
public:
    LatencyPort(SerialPort& port, Clock& clock, std::chrono::milliseconds oneWay)
        : BorrowedPort(port), m_inner(port), m_clock(clock), m_oneWay(oneWay) {}
    bool isNetwork() const override { return true; }
    void close() override {
        m_out.clear();
        m_rx.clear();
        BorrowedPort::close();
    }
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        m_out.push_back({m_clock.now() + m_oneWay, {data.begin(), data.end()}, timeout});
        deliverDue();
    }
    void purge() override {
        deliverDue();
        for (int b; (b = m_inner.readByte(std::chrono::milliseconds{0})) >= 0;)
            m_rx.push_back({m_clock.now() + m_oneWay, static_cast<std::uint8_t>(b)});
        while (!m_rx.empty() && m_rx.front().at <= m_clock.now())
            m_rx.pop_front();
    }
    int readByte(std::chrono::milliseconds timeout) override {
        const Nanos deadline = m_clock.now() + timeout;
        for (;;) {
            deliverDue();
            const Nanos now = m_clock.now();
            if (!m_rx.empty() && m_rx.front().at <= now) {
                const std::uint8_t b = m_rx.front().value;
                m_rx.pop_front();
                return b;
            }
            if (now >= deadline) return -1;
            Nanos next = deadline;
            if (!m_rx.empty()) next = std::min(next, m_rx.front().at);
            if (!m_out.empty()) next = std::min(next, m_out.front().at);
            const int b =
                m_inner.readByte(std::chrono::ceil<std::chrono::milliseconds>(next - now));
            if (b >= 0) m_rx.push_back({m_clock.now() + m_oneWay, static_cast<std::uint8_t>(b)});
        }
    }

private:
    struct Pending {
        Nanos at;
        std::vector<std::uint8_t> bytes;
        std::chrono::milliseconds timeout;
    };
    struct Received {
        Nanos at;
        std::uint8_t value;
    };
    void deliverDue() {
        while (!m_out.empty() && m_out.front().at <= m_clock.now()) {
            const auto bytes = std::move(m_out.front().bytes);
            const auto timeout = m_out.front().timeout;
            m_out.pop_front();
            m_inner.write(bytes, timeout);
        }
    }

    SerialPort& m_inner;
    Clock& m_clock;
    std::chrono::milliseconds m_oneWay;
    std::deque<Pending> m_out;
    std::deque<Received> m_rx;
};

// Delivers chosen answers twice, as a flaky link or server may: the copy follows `after` later.
// An answer is chosen by its command and its index among the answers to that command.
class DuplicatingPort final : public BorrowedPort {
public:
    DuplicatingPort(SerialPort& port, Clock& clock,
                    std::vector<std::pair<std::uint8_t, int>> chosen,
                    std::chrono::milliseconds after)
        : BorrowedPort(port), m_clock(clock), m_chosen(std::move(chosen)), m_after(after) {}
    void purge() override {
        BorrowedPort::purge();
        while (!m_copies.empty() && m_copies.front().first <= m_clock.now())
            m_copies.pop_front();
    }
    int readByte(std::chrono::milliseconds timeout) override {
        const Nanos deadline = m_clock.now() + timeout;
        for (;;) {
            const Nanos now = m_clock.now();
            // A copy starts between two frames once it is due, and then goes out whole.
            if (!m_copies.empty() &&
                (m_inCopy || (m_copies.front().first <= now && m_frame.size() <= 1))) {
                auto& copy = m_copies.front().second;
                const std::uint8_t c = copy.front();
                copy.pop_front();
                m_inCopy = !copy.empty();
                if (copy.empty()) m_copies.pop_front();
                return c;
            }
            Nanos until = deadline;
            if (!m_copies.empty()) until = std::min(until, std::max(m_copies.front().first, now));
            const int b = BorrowedPort::readByte(
                std::chrono::floor<std::chrono::milliseconds>(until - now));
            if (b >= 0) return take(b);
            if (m_clock.now() >= deadline) return -1;
            if (m_clock.now() < until) m_clock.sleep(until - m_clock.now());
        }
    }

private:
    // Follows the answer frames that pass and schedules the copies.
    int take(int b) {
        if (b < 0) return b;
        m_frame.push_back(static_cast<std::uint8_t>(b));
        if (b == 0xC0) {
            if (m_frame.size() > 3 && m_frame[1] == 0x01) {
                const std::uint8_t command = m_frame[2];
                const int index = m_seen[command]++;
                for (const auto& [c, i] : m_chosen)
                    if (c == command && i == index)
                        m_copies.push_back({m_clock.now() + m_after,
                                            std::deque<std::uint8_t>(m_frame.begin(), m_frame.end())});
            }
            m_frame.assign(1, 0xC0);
        }
        return b;
    }

    Clock& m_clock;
    std::vector<std::pair<std::uint8_t, int>> m_chosen;
    std::chrono::milliseconds m_after;
    std::vector<std::uint8_t> m_frame;
    std::map<std::uint8_t, int> m_seen;
    std::deque<std::pair<Nanos, std::deque<std::uint8_t>>> m_copies;
    bool m_inCopy = false;
};

// Changes one byte of the digest in the answer to SPI_FLASH_MD5: what a verify must catch. The
// ROM sends the digest as hex text, so a hex digit becomes another one.
// With firstOnly, only the first digest.
class Md5TamperPort final : public BorrowedPort {
public:
    explicit Md5TamperPort(SerialPort& port, bool firstOnly = false)
        : BorrowedPort(port), m_firstOnly(firstOnly) {}
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        // A request frame starts C0 00 <command>.
        m_armed = !m_done && data.size() > 2 && data[2] == 0x13;
        m_seen = 0;
        BorrowedPort::write(data, timeout);
    }
    int readByte(std::chrono::milliseconds timeout) override {
        const int b = BorrowedPort::readByte(timeout);
        if (b < 0 || !m_armed) return b;
        // Bytes 0..8 are the frame start and the header; the digest follows.
        if (++m_seen >= 10 && b != 0xC0 && b != 0xDB && (b ^ 0x10) != 0xC0 && (b ^ 0x10) != 0xDB) {
            m_armed = false;
            m_done = m_firstOnly;
            if (std::isxdigit(b)) return b == '0' ? '1' : '0';
            return b ^ 0x10;
        }
        return b;
    }

private:
    bool m_firstOnly;
    bool m_done = false;
    bool m_armed = false;
    int m_seen = 0;
};

} // namespace brivan::test
