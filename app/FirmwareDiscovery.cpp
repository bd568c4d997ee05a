/*
 * Finds the factory image and the configuration images in a folder and decides which of them can
 * be used. Files are first chosen by name, then read whole and judged by their bytes: image
 * headers and a version text for the factory image, a two-byte mark for configurations.
 * discoverFirmware drives this, logs what it refuses and throws when no usable factory image
 * results. It also takes a fingerprint of the bytes it judged, which imageChange and
 * findFingerprint can later compare with a file read again.
 */
#include "app/FirmwareDiscovery.h"

#include "app/FileIo.h"
#include "app/UpdateRun.h"
#include "diag/uDebug.h"
#include "platform/Error.h"

#include <optional>

namespace brivan {

namespace {

// Changes only A to Z, whatever the locale; other bytes, those of UTF-8 letters included, must
// match exactly.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// A byte beyond the end of the file reads as nothing, so it never matches.
std::optional<std::uint8_t> byteAt(std::span<const std::uint8_t> data, std::size_t pos) {
    if (pos >= data.size()) return std::nullopt;
    return data[pos];
}

// pattern: literal characters, '#' for a digit from 4 to 9.
bool matchesAt(std::span<const std::uint8_t> data, std::size_t pos, std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto b = byteAt(data, pos + i);
        if (!b) return false;
        // With "v2#." the text "v24." matches and "v23." does not.
        const bool ok = pattern[i] == '#' ? (*b >= '4' && *b <= '9') : *b == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// What one search for a version text looks for and the limits it keeps.
struct VersionPattern {
    std::string_view pattern;
    std::size_t windowSize;   // positions searched from the application image's start
    std::size_t maxChars;     // characters appended before giving up
    std::size_t minTextChars; // the whole version text's length needed at the 0 byte
};

// The closing zero must be among the first 11 characters, so a text has 7 to 10: "v24.1.0" fits,
// "v24.1" is too short.
constexpr VersionPattern kScan1{"v2#.", 0x8000, 11, 7};
// Here the text has 10 to 12 characters, such as "2024.12.01".
constexpr VersionPattern kScan2{"202#.", 0x1000, 13, 10};

bool scanVersion(std::span<const std::uint8_t> image, std::string& versionText,
                 const VersionPattern& scan) {
    const std::size_t end = kApplicationOffset + scan.windowSize;
    // The window limits where a match may start; the text itself may run past its end.
    for (std::size_t p = kApplicationOffset; p < end && p < image.size(); ++p) {
        if (!matchesAt(image, p, scan.pattern)) continue;
        // Only the first match counts, whatever the collection gives.
        for (std::size_t i = 0; i < scan.maxChars; ++i) {
            const auto b = byteAt(image, p + i);
            // The file ends before the closing zero.
            if (!b) return false;
            if (*b == 0) return versionText.size() >= scan.minTextChars;
            versionText += static_cast<char>(*b);
        }
        // No zero came within maxChars, so this is not taken for a version text.
        return false;
    }
    return false;
}

// What a listing found under one kind of name. Entries found before a listing error are kept
// beside it.
struct Candidates {
    std::vector<std::string> files;       // ordinary files, in listing order
    std::vector<RejectedImage> unusable; // the others of the name: folders, devices, FIFOs
    std::string listingError;            // "Cannot list <dir>: <reason>"; empty when listed
};

// The visible entries of directory whose names pass matches, in listing order. The reason a
// directory cannot be listed goes to the log.
template <typename Matcher>
Candidates listCandidates(TDebug& log, const std::filesystem::path& directory, Matcher matches) {
    Candidates found;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    // A failing increment sets ec, which ends the loop; the check after it records the reason.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.' || !matches(name)) continue;
        // Separate from ec, so that one entry whose type cannot be read counts as unusable without
        // ending the listing.
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            found.files.push_back(std::move(name));
        else
            found.unusable.push_back({std::move(name), "not a regular file"});
    }
    if (ec) {
        found.listingError = "Cannot list " + directory.string() + ": " + ec.message();
        log.S(found.listingError);
    }
    return found;
}

void logRejected(TDebug& log, const RejectedImage& rejected) {
    log.S("Rejected " + rejected.name + ": " + rejected.reason);
}

} // namespace

bool isFactoryImageName(std::string_view fileName) {
    constexpr std::string_view kSuffix = "generic_esp32.factory.bin";
    // The length test comes first because the subtraction below would wrap round for a shorter
    // name.
    return fileName.size() >= kSuffix.size() &&
           equalsIgnoringCase(fileName.substr(fileName.size() - kSuffix.size()), kSuffix);
}

bool isConfigurationImageName(std::string_view fileName) {
    constexpr std::string_view kPrefix = "brivan_";
    constexpr std::string_view kSuffix = ".bin";
    // Both lengths together, so that prefix and suffix cannot share characters; the shortest name
    // accepted is "brivan_.bin".
    return fileName.size() >= kPrefix.size() + kSuffix.size() &&
           equalsIgnoringCase(fileName.substr(0, kPrefix.size()), kPrefix) &&
           equalsIgnoringCase(fileName.substr(fileName.size() - kSuffix.size()), kSuffix);
}

bool hasFactoryHeaders(std::span<const std::uint8_t> image) {
    // An empty optional equals no value, so a file too short to reach an offset fails without a
    // separate length check.
    return byteAt(image, kBootloaderOffset) == kImageMagic &&
           byteAt(image, kApplicationOffset) == kImageMagic;
}

bool scanVersion1(std::span<const std::uint8_t> image, std::string& versionText) {
    return scanVersion(image, versionText, kScan1);
}

bool scanVersion2(std::span<const std::uint8_t> image, std::string& versionText) {
    return scanVersion(image, versionText, kScan2);
}

FactoryImageCheck examineFactoryImage(std::span<const std::uint8_t> image) {
    FactoryImageCheck check;
    if (hasFactoryHeaders(image))
        check.valid =
            scanVersion1(image, check.versionText) || scanVersion2(image, check.versionText);
    return check;
}

bool isConfigurationImage(std::span<const std::uint8_t> image) {
    // The characters "li". A file of fewer than 10 bytes cannot pass.
    return byteAt(image, 8) == 0x6C && byteAt(image, 9) == 0x69;
}

// The throwing form of examineFactoryImage, for callers that cannot go on without a valid image.
std::string requireFlashableFactoryImage(std::span<const std::uint8_t> image) {
    FactoryImageCheck check = examineFactoryImage(image);
    if (!check.valid) throw Error(std::string(kIllegalFileType));
    return std::move(check.versionText);
}

FirmwareDiscoveryResult discoverFirmware(TDebug& log, std::int32_t updateMode,
                                         const std::filesystem::path& directory) {
    FirmwareDiscoveryResult result;
    result.directory = directory;
    std::error_code ec;
    const auto status = std::filesystem::status(directory, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        throw Error("Folder \"" + directory.string() + "\" does not exist");
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        throw Error("\"" + directory.string() + "\" is not a folder");

    FactoryImageCheck decision;
    const auto factories = listCandidates(log, directory, isFactoryImageName);
    std::vector<RejectedImage> rejected = factories.unusable;
    for (const auto& r : rejected)
        logRejected(log, r);
    // Each candidate overwrites the name, decision and fingerprint of the one before, so the last
    // in listing order decides.
    for (auto& name : factories.files) {
        log.S(name);
        result.firmwareFile = name;
        // An unreadable file, or one larger than kFlashSize, throws here and ends the whole
        // discovery.
        const auto bytes = readWholeFile(directory / name, kFlashSize);
        decision = examineFactoryImage(bytes);
        // Taken from the very bytes just examined, not from a second read, so the fingerprint and
        // the decision belong to the same content.
        result.firmware = fingerprintOf(directory / name, bytes);
        if (decision.valid) continue;
        rejected.push_back(
            {name, bytes.empty()                ? "empty file"
                   : hasFactoryHeaders(bytes)
                       ? "no version text (v24. to v29. or 2024. to 2029.) in the application"
                       : "no ESP32 image header at 0x1000 and 0x10000"});
        logRejected(log, rejected.back());
    }
    if (!decision.valid) {
        std::error_code absError;
        auto folder = std::filesystem::absolute(directory, absError).lexically_normal();
        // For "." in /data/fw the normalised path is "/data/fw/", which has no file name; its
        // parent path drops the separator.
        if (!folder.has_filename()) folder = folder.parent_path(); // "." ends in a separator
        // The log's reasons, for a front end that shows no log.
        std::string text = std::string(kNoValidFirmware) + "\nFolder: " +
                           (absError ? directory : folder).string();
        if (!factories.listingError.empty()) text += "\n" + factories.listingError;
        for (const auto& r : rejected)
            text += "\nRejected " + r.name + ": " + r.reason;
        throw Error(text);
    }
    result.versionText = std::move(decision.versionText);

    auto configs = listCandidates(log, directory, isConfigurationImageName);
    result.rejectedConfigs = std::move(configs.unusable);
    for (auto& name : configs.files) {
        const auto bytes = readWholeFile(directory / name, kFlashSize);
        if (!isConfigurationImage(bytes)) {
            // "Brivan_x_generic_esp32.factory.bin" has both names; it is the factory image.
            if (isFactoryImageName(name)) continue;
            result.rejectedConfigs.push_back(
                {std::move(name), bytes.empty() ? "empty file" : "no \"li\" at bytes 8 and 9"});
            continue;
        }
        // Fingerprint and name are added together, so the same index in both lists means the same
        // file. The name is moved away only after its last use.
        result.configs.push_back(fingerprintOf(directory / name, bytes));
        result.configFiles.push_back(std::move(name));
    }
    for (const auto& r : result.rejectedConfigs)
        logRejected(log, r);

    // The 1 counts the firmware-only entry, so three configuration files make four entries.
    result.selectedIndex =
        preselectIndex(updateMode, 1 + static_cast<int>(result.configFiles.size()));
    return result;
}

ImageFingerprint fingerprintOf(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes) {
    return {path, bytes.size(), md5Of(bytes)};
}

std::string imageChange(const ImageFingerprint& shown, std::span<const std::uint8_t> bytes) {
    // The cheap comparison comes first; the MD5 is worked out only for equal sizes.
    if (bytes.size() != shown.size)
        return std::to_string(bytes.size()) + " bytes instead of " + std::to_string(shown.size);
    if (md5Of(bytes) != shown.md5) return "its content differs";
    return {};
}

// The result points into shown, so it holds only while that vector is unchanged; null means no
// entry has this path.
const ImageFingerprint* findFingerprint(const std::vector<ImageFingerprint>& shown,
                                        const std::filesystem::path& path) {
    // Compares the text of the paths without asking the file system: "fw/./a.bin" equals
    // "fw/a.bin", but a link and its target stay different.
    const auto wanted = path.lexically_normal();
    for (const auto& f : shown)
        if (f.path.lexically_normal() == wanted) return &f;
    return nullptr;
}

// With 3 entries, mode 2 selects 2, mode 3 falls back to 0, and mode -5 becomes -1.
int preselectIndex(std::int32_t updateMode, int entryCount) {
    if (updateMode >= entryCount) return 0;
    return updateMode < 0 ? -1 : updateMode;
}

std::string memoInfoText(int selectedIndex) {
    // Index 0 is the firmware-only entry that discoverFirmware counts ahead of the configuration
    // files.
    if (selectedIndex == 0)
        return "Nur die Firmware wird aktualisiert.\r\nAlle Einstellungen bleiben erhalten.";
    return "Die Firmware wird installiert und die gewählte Brivan-Version wird initialisiert. "
           "Alle Einstellungen werden dabei gelöscht und müssen erneut vorgenommen werden.";
}

} // namespace brivan
