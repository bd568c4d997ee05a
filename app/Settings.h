#pragma once
// The settings file beside the executable: the values of section CONFIG and the main window's
// placement in section Main. Everything is held in memory; the file is written once, at the end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivan {

class TDebug;

inline constexpr std::string_view kSettingsFileName = "BrivanUploader.ini";
// A hand-kept settings file is a few KiB; anything far larger is not one.
inline constexpr std::size_t kMaxSettingsFileSize = 256 * 1024;
inline constexpr std::uint32_t kDefaultConfigAddr = 0x3D0000;
inline constexpr std::uint32_t kDefaultFastBaud = 921600;
inline constexpr std::int32_t kDefaultUpdateMode = 1;
// The rates a run may switch the link to, from the settings file and the command line alike:
// what an ESP32's UART can run (its clock divided by 16 at most); 0 or 1 would never connect.
inline constexpr std::uint32_t kMinFastBaud = 300;
inline constexpr std::uint32_t kMaxFastBaud = 5'000'000;

// Where the settings live: kSettingsFileName in the executable's directory.
std::filesystem::path settingsPathBeside(const std::filesystem::path& executable);

// An integer as a hand-edited settings file or the command line may give it: blanks (spaces
// and tabs) first, an optional sign, then decimal digits, or hexadecimal digits after "$" or
// "0x". An empty or blank-only text is 0. Anything else, or a value outside -2^31 .. 2^32-1,
// gives nullopt.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The main window's placement as stored in section Main. The window fills it before saving
// and applies it after restoring; the settings only keep and format it.
struct WindowPlacement {
    int formVersion = 0;
    int showCmd = 0;
    int flags = 0;
    int pixelsPerInch = 96;
    std::array<int, 4> minMaxPos{}; // minimized x, y, maximized x, y
    std::array<int, 4> normPos{};   // left, top, right, bottom of the normal rectangle
    std::string activeControl;      // name of the focused control; empty when none has it

    bool operator==(const WindowPlacement&) const = default;
};

class Settings {
public:
    explicit Settings(TDebug& log);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Reads the file at path (UTF-8, or UTF-16 with a byte order mark); a missing file reads as
    // empty. Values that are not integers are
    // logged (one line naming the key) and replaced by their defaults. A file that exists but
    // cannot be read (no regular file, a symlink loop, larger than kMaxSettingsFileSize, a read
    // error, a NUL byte, broken UTF-16) is logged, described by loadError(), returns false and is then never overwritten
    // by save().
    bool load(const std::filesystem::path& path);
    // Why the file that is there could not be read ("Cannot read file "<path>". <reason>");
    // empty when it was read or is missing. No run may start on defaults taken for it.
    const std::string& loadError() const { return m_loadError; }
    // What the file holds that is not read as it may look: keys outside any section, unknown
    // sections, unknown keys in CONFIG and Main, keys given twice (the last one counts), lines
    // that are nothing. Each names the file and the line ("Settings "<path>" line 3: unknown
    // section [CONFG], not read") and is logged as it is found. The file keeps all of it.
    const std::vector<std::string>& warnings() const { return m_warnings; }
    const std::filesystem::path& path() const { return m_path; }

    // Section CONFIG. Missing key: the default; empty value: 0.
    const std::string& comPort() const { return m_comPort; }
    std::uint32_t configAddr() const { return m_configAddr; }
    std::uint32_t fastBaud() const { return m_fastBaud; }
    std::int32_t updateMode() const { return m_updateMode; }
    // A ConfigAddr, FastBaud (kMinFastBaud to kMaxFastBaud) or NoStub (0 or 1) that is there
    // but is no integer in range must not silently become the default: these name the key and
    // the value, and a run must not start while the value it would use is one of them. Empty
    // when the value is fine.
    const std::string& configAddrError() const { return m_configAddrError; }
    const std::string& fastBaudError() const { return m_fastBaudError; }
    const std::string& noStubError() const { return m_noStubError; }
    // Network port names (rfc2217://host:port) listed comma-separated under NetPorts, offered
    // beside the system's serial ports. Read only; the file keeps what the user wrote.
    const std::vector<std::string>& netPorts() const { return m_netPorts; }
    // NoStub=1: write the flash through the chip's ROM loader even when a real flasher stub
    // image is at hand. Read only; 0 or missing leaves the choice to the stub image.
    bool noStub() const { return m_noStub; }

    // The two values the program writes back; only values set here are written.
    void setComPort(std::string port);
    void setUpdateMode(std::int32_t mode);

    // The stored placement for a desktop of the given size: the keys suffixed with that size
    // are preferred over the plain ones. Fields without a stored (valid) value keep the value
    // of current; a value that cannot be read is logged.
    WindowPlacement placement(const WindowPlacement& current, int desktopWidth,
                              int desktopHeight) const;
    // Keeps the placement for save(); the position keys are written for the given desktop
    // size first, then without the suffix.
    void setPlacement(const WindowPlacement& placement, int desktopWidth, int desktopHeight);

    // Writes the whole file, in the encoding it was found in: the file as loaded (unknown keys
    // and sections and comments kept), with the
    // placement and the CONFIG values set since. Writes a temporary file in the same directory
    // and renames it over the old one, so the file is always either the old or the new one.
    // On failure logs the reason, leaves the old file untouched and returns false; never throws
    // for file-system errors.
    bool save();

private:
    struct Store;

    std::string content();

    // The value of key, or fallback when it is missing; a value that is no integer in range is
    // logged, described in *error when given, and replaced by fallback.
    std::int64_t readInteger(const char* section, const char* key, std::int64_t fallback,
                             std::int64_t minimum, std::int64_t maximum,
                             std::string* error = nullptr) const;

    TDebug& m_log;
    std::unique_ptr<Store> m_store;
    std::filesystem::path m_path;
    bool m_loadFailed = false;

    std::string m_comPort;
    std::uint32_t m_configAddr = kDefaultConfigAddr;
    std::uint32_t m_fastBaud = kDefaultFastBaud;
    std::string m_configAddrError;
    std::string m_fastBaudError;
    std::string m_noStubError;
    std::string m_loadError;
    std::vector<std::string> m_warnings;
    std::int32_t m_updateMode = kDefaultUpdateMode;
    std::vector<std::string> m_netPorts;
    bool m_noStub = false;

    bool m_comPortSet = false;
    bool m_updateModeSet = false;
    struct PendingPlacement {
        WindowPlacement placement;
        int desktopWidth;
        int desktopHeight;
    };
    std::optional<PendingPlacement> m_placement;
};

} // namespace brivan
