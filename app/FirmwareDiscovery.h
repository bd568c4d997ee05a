#pragma once
// Finding what can be installed: the factory image (a complete flash image, written at 0) with
// its version text, and the configuration images, in one directory.

#include "flash/RomCommands.h"
#include "link/ChipDescriptor.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivan {

class TDebug;

inline constexpr std::string_view kNoValidFirmware = "Keine gültige Firmware-Datei gefunden";
inline constexpr std::string_view kIllegalFileType = "Illegal file type";
// Entry 0 of the update list: firmware only, the device keeps its settings.
inline constexpr std::string_view kFirmwareOnlyEntry = "Aktualisiere Firmware";

// Offsets of the ESP32 image headers inside a factory image: the second-stage boot loader and
// the application. Both headers start with kImageMagic.
inline constexpr std::size_t kBootloaderOffset =
    chipDescriptor(ChipType::Esp32).BOOTLOADER_FLASH_OFFSET;
inline constexpr std::size_t kApplicationOffset = 0x10000;
inline constexpr std::uint8_t kImageMagic = 0xE9;
// No image file larger than the flash (kFlashSize) is read.

// File name tests, ignoring letter case: "*generic_esp32.factory.bin" and "Brivan_*.bin".
bool isFactoryImageName(std::string_view fileName);
bool isConfigurationImageName(std::string_view fileName);

// kImageMagic at both header offsets; a shorter file never passes.
bool hasFactoryHeaders(std::span<const std::uint8_t> image);

// The version scans over the start of the application image. Each appends what it collects to
// versionText (scan 2 after whatever scan 1 left there) and returns whether the text counts:
// scan 1 looks for "v2" + a digit 4..9 + "." within the first 32 KiB and accepts when the
// whole text holds 7 or more characters at the terminating 0 byte (11 characters at most);
// scan 2 looks for "202" + a digit 4..9 + "." within the first 4 KiB and accepts 10 or more
// (13 at most). Only the first match of each pattern is collected; a text cut off by the end of
// the file, or one without a 0 byte in reach, is not accepted.
bool scanVersion1(std::span<const std::uint8_t> image, std::string& versionText);
bool scanVersion2(std::span<const std::uint8_t> image, std::string& versionText);

struct FactoryImageCheck {
    bool valid = false;
    std::string versionText;
};
// The header test, then scan 1 and, when it fails, scan 2.
FactoryImageCheck examineFactoryImage(std::span<const std::uint8_t> image);

// Bytes 8 and 9 hold "li"; a file shorter than 10 bytes never passes.
bool isConfigurationImage(std::span<const std::uint8_t> image);

// The test before a factory image is written, as full as the discovery's: both image headers
// and an acceptable version text (so also the header the writer patches at 0x1000). Returns
// the version text; throws brivan::Error(kIllegalFileType) otherwise.
std::string requireFlashableFactoryImage(std::span<const std::uint8_t> image);

// What the discovery saw of one image file, so that the run writes it only while it is still
// the same: where it lies, its size and the MD5 of its content.
struct ImageFingerprint {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 16> md5{};

    bool operator==(const ImageFingerprint&) const = default;
};
ImageFingerprint fingerprintOf(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);
// What changed between the fingerprint and bytes, in the user's words ("262144 bytes instead of
// 196608", "its content differs"), or an empty text when nothing did.
std::string imageChange(const ImageFingerprint& shown, std::span<const std::uint8_t> bytes);
// The fingerprint of path among those given, compared as lexically normal paths; null if none.
const ImageFingerprint* findFingerprint(const std::vector<ImageFingerprint>& shown,
                                        const std::filesystem::path& path);

// A file of the right name that is not offered, and why ("empty file", "not a regular file").
struct RejectedImage {
    std::string name;
    std::string reason;
};

struct FirmwareDiscoveryResult {
    std::filesystem::path directory;
    std::string firmwareFile;             // the factory image's name as listed
    std::string versionText;              // read from the factory image
    std::vector<std::string> configFiles; // entries 1.. of the update list, in listing order
    int selectedIndex = 0;                // update list entry to preselect; -1 for none
    ImageFingerprint firmware;            // the factory image as examined
    std::vector<ImageFingerprint> configs; // the listed configuration images, as examined
    std::vector<RejectedImage> rejectedConfigs; // files of the name not listed, in listing order

    std::filesystem::path firmwarePath() const { return directory / firmwareFile; }
};

// Looks through directory for the two name patterns, in the order the directory lists its
// ordinary files (hidden files are never candidates; a folder, device or FIFO of the name is
// rejected). Every factory candidate is logged with S and examined; the last one examined
// decides; each rejected file is logged "Rejected <name>: <reason>". Configuration candidates
// that pass isConfigurationImage are listed, the others kept in rejectedConfigs. The
// preselection follows preselectIndex(updateMode). Throws brivan::Error(kNoValidFirmware, then
// "\nFolder: <absolute folder>", then a line for a folder that could not be listed and one for
// each rejected factory candidate) when the deciding candidate is invalid or there is none,
// the read error of readWholeFile when a candidate cannot be read (no file larger than
// kFlashSize is read), and one naming the folder when it does not exist or is no folder.
FirmwareDiscoveryResult discoverFirmware(TDebug& log, std::int32_t updateMode,
                                         const std::filesystem::path& directory = ".");

// The update list entry to preselect: updateMode when it is below entryCount (a negative value
// selects none, -1), otherwise entry 0.
int preselectIndex(std::int32_t updateMode, int entryCount);

// The explanation shown under the update list for the selected entry (UTF-8).
std::string memoInfoText(int selectedIndex);

} // namespace brivan
