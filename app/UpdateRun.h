#pragma once
// The update run behind START: connect, identify, raise the baud rate, load the stub,
// optionally erase, write the factory and configuration images, verify them, reset.
// Front ends drive it through Uploader (app/Uploader.h), which owns the objects it works with.

#include "app/FirmwareDiscovery.h"
#include "link/uEsp.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brivan {

class TStub;
class TEsp;
class Error;

// What the run needs from its front end, beyond what the connection needs.
class RunHost : public EspUi {
public:
    virtual void setProgressMax(std::uint32_t max) = 0;
    virtual void setProgressPosition(std::uint32_t position) = 0;
    virtual void setProgressVisible(bool visible) = 0;
    virtual void setStartEnabled(bool enabled) = 0;
    // The port lamp: on after every open of the port, off after every close.
    virtual void setPortLamp(bool on) = 0;
    // The program's message box with the error icon, caption "Error", one CLOSE button, a beep.
    virtual void showError(const std::string& text) = 0;
    // The user's intent, read once as the run starts (the window maps keys to it): erase the
    // whole flash before writing; leave the factory image out.
    virtual bool eraseFirst() const = 0;
    virtual bool skipFirmware() const = 0;
    // The update list: index 0 is "Aktualisiere Firmware", above 0 a configuration image name.
    virtual int selectedUpdateIndex() const = 0;
    virtual std::string selectedUpdateText() const = 0;
    // Called at least every 50 ms while the link waits longer than that for an answer (an
    // erase, a digest) and after each pause of 50 ms or more, on the run's own thread: a front
    // end that is asked to stop throws here. It must not start a run or use the port. Nothing
    // by default.
    virtual void whileWaiting() {}
    // The board's loader answered and its MAC has been read. Returning false leaves this board
    // as it is: the run resets it, closes the port and ends without an error and without
    // writing. The window writes every board; a production line declines one it has just written.
    virtual bool acceptBoard(const std::string& mac) {
        (void)mac;
        return true;
    }
};

struct RunSettings {
    std::string FirmwareFile; // factory image, relative to the current directory
    // The version text the discovery showed for it; when set, the run refuses a file that now
    // holds another one.
    std::string FirmwareVersion{};
    // The images as the discovery found and showed them. When given, the run reads each image
    // it writes once, as it starts, and refuses one that is no longer what was shown.
    std::optional<ImageFingerprint> FirmwareShown{};
    std::vector<ImageFingerprint> ConfigsShown{};
    std::uint32_t ConfigAddr = 0x3D0000;
    std::uint32_t FastBaud = 921600;
    // Write through the chip's ROM loader even when a real flasher stub image is at hand.
    bool noStub = false;
    // The pauses after each 16 KiB block and after each image (see kAfterBlockPause); a
    // production line may leave them out.
    bool pauses = true;
};

// What one run found and did, for a production line's records. Filled as the run goes, so a
// failed run holds everything up to its failure.
struct RunRecord {
    struct Image {
        std::string name; // the file as the run read it
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        std::string md5Written;  // of the bytes sent (upper-case hex)
        std::string md5Verified; // as the flash reported it; empty when not read
    };
    // The run went on through the ROM loader after our stub failed.
    struct Fallback {
        std::string stubError;     // the stub's failure, its first line
        bool flashChanged = false; // the flash had been changed through the stub before it
    };
    bool answered = false; // the boot loader answered the synchronisation
    bool declined = false; // the host declined the board (RunHost::acceptBoard)
    // The run refused its images or settings before it opened the port: no board was touched,
    // and none would be until the files are put right.
    bool refused = false;
    std::string chip;      // "ESP32" once the chip check passed
    std::string mac;       // once read
    std::string flashPath; // "stub" or "ROM": the path that wrote, or would have
    std::string flashId;   // the flash's JEDEC ID ("EF4016"), once read
    std::uint64_t flashSize = 0; // the size its ID tells; 0 when unknown
    std::optional<Fallback> fallback;
    // Each image the run wrote, once: after a fallback, as the ROM loader wrote it again.
    std::vector<Image> images;
    std::string error; // the text the run showed; empty when it ended well
};

// Replaces destination with one zlib stream of source (level 6, window 15, memory level 8).
void CompressStream(const std::vector<std::uint8_t>& source,
                    std::vector<std::uint8_t>& destination);

// MD5 of bytes, as the flash reports it.
std::array<std::uint8_t, 16> md5Of(std::span<const std::uint8_t> bytes);

// The rate the boot loader is reached at, before the switch to RunSettings::FastBaud.
inline constexpr std::uint32_t kConnectBaud = 115200;
// Pauses of the run: after the connection, after each 16 KiB of compressed data, after each
// image.
inline constexpr std::chrono::milliseconds kAfterConnectPause{100};
inline constexpr std::chrono::milliseconds kAfterBlockPause{50};
inline constexpr std::chrono::milliseconds kAfterImagePause{200};
// Empty when each ROM routine at `entries` (those the stub calls) starts with a windowed
// function entry; otherwise what was found where. Throws what READ_REG throws.
std::string romEntryMismatch(TEsp& esp, const std::vector<std::uint32_t>& entries);

class UpdateRun {
public:
    // The compressed stream travels to the stub in blocks of this size (to the ROM loader in
    // kRomBlockSize blocks), and the run pauses after each such amount of it.
    static constexpr std::uint32_t kBlockSize = 0x4000;

    // How the images reach the flash: through the flasher stub, or through the ROM loader alone
    // (slower, but it needs nothing uploaded and no stub image that runs on a chip).
    enum class FlashPath { Stub, RomLoader };

    UpdateRun(const EspLink& link, TStub& stub, RunHost& host)
        : m_link(link), m_stub(stub), m_host(host) {}

    // One press of START. Returns true when the run ended with "OK". Errors inside the run are
    // shown through the host and consumed; an error while loading the stub image (before the run
    // starts) propagates, as nothing has been touched yet.
    bool run(const RunSettings& settings);
    // What the last call of run() found and did.
    const RunRecord& record() const { return m_record; }

private:
    struct Image {
        std::string fileName;
        std::vector<std::uint8_t> bytes;
        // Why the image cannot be written; raised where the run first needs it.
        std::exception_ptr error{};
    };

    // What one run writes: the images as read at its start, and the flash they need.
    struct Plan {
        Image factory, config;
        bool erase = false, writeFirmware = true;
        std::uint64_t configFloor = 0; // the configuration image starts at or above it
        std::uint64_t needed = 0;      // the flash size the images need
    };

    // Refuses, before the port opens, an image that cannot be written.
    void checkImages(const RunSettings& settings, Plan& plan);
    // Connects, checks the chip and reads its MAC; false when the host declines the board
    // (it is then reset into its firmware, untouched).
    bool connectBoard(TEsp& esp);
    // Erases when asked, then writes and checks every image of the plan through `via`.
    void writeAll(TEsp& esp, const RunSettings& settings, Plan& plan, FlashPath via);
    // writeAll; where our stub fails, the fallback step and writeAll again through the ROM loader.
    void writeWithFallback(TEsp& esp, const RunSettings& settings, Plan& plan, FlashPath path);
    // Ends a failed run: the port closed, the error recorded and shown.
    void fail(const std::exception& e);
    // Chooses the write path and gets it going: the stub uploaded and greeting, or the ROM
    // loader attached (after the fallback step where the stub did not start). Logs one line
    // "Flash path: ..." with the choice and its reason.
    FlashPath startFlashPath(TEsp& esp, const RunSettings& settings);
    FlashPath useRomLoader(TEsp& esp, const std::string& why);
    // The fallback step: our stub failed with stubError. Records it, says on the status line
    // that the run goes on through the ROM loader and why, resets the board into its loader and
    // attaches the flash there. Without reset wiring the stub's failure stands (thrown, with
    // the reason). Afterwards every image is to be written again from its start.
    FlashPath fallBackToRom(TEsp& esp, const RunSettings& settings, const Error& stubError,
                            const std::string& why);
    // Reads the flash's ID and refuses a flash smaller than `needed` bytes.
    void checkFlashSize(TEsp& esp, std::uint64_t needed);
    // Refuses a write that would end beyond the flash, when its size is known.
    void requireFlashFor(std::uint64_t end) const;
    // Resets the chip into its loader and raises the baud rate again.
    void restartInLoader(TEsp& esp, const RunSettings& settings);
    Image loadFactoryImage(const RunSettings& settings);
    Image loadConfigImage(const RunSettings& settings, const std::string& fileName);
    // The image's bytes; throws the error its reading or checking met.
    static Image& usable(Image& image);
    void UploadFirmware(TEsp& esp, Image& image, FlashPath path);
    void UploadConfig(TEsp& esp, Image& image, std::uint32_t configAddr, FlashPath path);
    void writeCompressed(TEsp& esp, const std::vector<std::uint8_t>& image, std::uint32_t offset,
                         FlashPath path);
    void wait(std::chrono::milliseconds pause);

    RunRecord m_record;
    std::string m_recordImageName; // the image writeCompressed writes
    bool m_pauses = true;
    EspLink m_link;
    TStub& m_stub;
    RunHost& m_host;
    // A command that may change the flash has been sent through the current path.
    bool m_flashTouched = false;
};

} // namespace brivan
