#pragma once
// The update run behind START: connect, identify, raise the baud rate, load the stub,
// optionally erase, write the factory and configuration images, verify them, reset.
// The window, the command-line tool and the tests drive the same job through RunHost.

#include "diag/uDebug.h"
#include "link/uEsp.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brivan {

class TStub;
class TEsp;

// What the run needs from its front end, beyond what the connection needs.
class RunHost : public EspUi {
public:
    virtual void setProgressMax(std::uint32_t max) = 0;
    virtual void setProgressPosition(std::uint32_t position) = 0;
    virtual void setProgressVisible(bool visible) = 0;
    virtual void setStartEnabled(bool enabled) = 0;
    // The program's message box with the error icon, caption "Error", one CLOSE button, a beep.
    virtual void showError(const std::string& text) = 0;
    // Modifier keys as they were when START was pressed.
    virtual bool ctrlHeld() const = 0;
    virtual bool shiftHeld() const = 0;
    // The update list: index 0 is "Aktualisiere Firmware", above 0 a configuration image name.
    virtual int selectedUpdateIndex() const = 0;
    virtual std::string selectedUpdateText() const = 0;
};

struct RunSettings {
    std::string FirmwareFile; // factory image, relative to the current directory
    std::uint32_t ConfigAddr = 0x3D0000;
    std::uint32_t FastBaud = 921600;
    // Write through the chip's ROM loader even when a real flasher stub image is at hand.
    bool noStub = false;
};

// Replaces destination with one zlib stream of source (level 6, window 15, memory level 8).
void CompressStream(const std::vector<std::uint8_t>& source,
                    std::vector<std::uint8_t>& destination);

// MD5 of bytes, as the flash reports it.
std::array<std::uint8_t, 16> Md5Of(const std::vector<std::uint8_t>& bytes);

class UpdateRun {
public:
    static constexpr std::uint32_t kBlockSize = 0x4000;

    UpdateRun(const EspLink& link, RunHost& host) : m_link(link), m_host(host) {}

    // One press of START. Returns true when the run ended with "OK". Errors inside the run are
    // shown through the host and consumed; an error while loading the stub image (before the run
    // starts) propagates, as nothing has been touched yet.
    bool butStartClick(const RunSettings& settings);

private:
    struct Image {
        std::string fileName;
        std::vector<std::uint8_t> bytes;
    };

    Image loadFactoryImage(const std::string& fileName);
    Image loadConfigImage(const std::string& fileName);
    // How the images reach the flash: through the flasher stub, or through the ROM loader alone
    // (slower, but it needs nothing uploaded).
    enum class FlashPath { Stub, RomLoader };

    bool UploadFirmware(TEsp& esp, Image& image, FlashPath path);
    bool UploadConfig(TEsp& esp, Image& image, std::uint32_t configAddr, FlashPath path);
    void writeCompressed(TEsp& esp, const std::vector<std::uint8_t>& image, std::uint32_t offset,
                         FlashPath path);
    void wait(int ms);

    EspLink m_link;
    RunHost& m_host;
};

} // namespace brivan
