#include "app/UpdateRun.h"

#include "app/FileIo.h"
#include "app/FirmwareDiscovery.h"
#include "diag/uDebug.h"
#include "flash/EspCommands.h"
#include "flash/RomCommands.h"
#include "platform/Error.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace brivan {

namespace {

// An error's first line is the system's own text; the explanation below it stays out of one-line
// log entries.
std::string firstLine(const char* text) {
    const std::string whole(text);
    return whole.substr(0, whole.find('\n'));
}

std::string hexDigest(const std::array<std::uint8_t, 16>& d) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto b : d) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::string hexAddress(std::uint64_t address) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(address));
    return buf;
}

// "0x00001000-0x00008FFF": the bytes from `from` up to, not including, `end`.
std::string region(std::uint64_t from, std::uint64_t end) {
    return hexAddress(from) + "-" + hexAddress(end > from ? end - 1 : from);
}

// Where the factory image ends in flash: the image this run writes, else the file's size (the
// device holds what was written from it before).
std::uint64_t factoryEnd(const std::vector<std::uint8_t>& written, const std::string& fileName) {
    if (!written.empty()) return written.size();
    std::error_code ec;
    const auto size = std::filesystem::file_size(fileName, ec);
    return ec ? kApplicationOffset : size;
}

// A configuration image goes on whole sectors above the factory image and inside the flash:
// the sector erase would otherwise destroy the bytes before it, or it would land on the boot
// loader.
void checkConfigPlacement(std::uint32_t address, std::size_t size, std::uint64_t factoryEndAt) {
    if (address % kFlashSectorSize != 0)
        throw Error("Configuration address " + hexAddress(address) + " is not on a " +
                    std::to_string(kFlashSectorSize >> 10) + " KiB sector boundary");
    const std::uint64_t end = std::uint64_t{address} + size;
    if (address < factoryEndAt)
        throw Error("Configuration image at " + region(address, end) +
                    " overlaps the factory image at " + region(0, factoryEndAt));
    if (end > kFlashSize)
        throw Error("Configuration image at " + region(address, end) + " does not fit the " +
                    std::to_string(kFlashSize >> 20) + " MB flash");
}

} // namespace

void CompressStream(const std::vector<std::uint8_t>& source,
                    std::vector<std::uint8_t>& destination) {
    destination.clear();
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error("zlib: deflateInit2 failed");
    // Room for the worst case, but only what deflate writes becomes resident: a buffer of the
    // bound filled up front would cost a whole image's size more memory at the peak.
    const std::size_t bound = deflateBound(&zs, static_cast<uLong>(source.size()));
    constexpr std::size_t kStep = 256 * 1024;
    destination.reserve(bound);
    zs.next_in = const_cast<Bytef*>(source.data());
    zs.avail_in = static_cast<uInt>(source.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        const std::size_t used = destination.size();
        destination.resize(std::min(bound, used + kStep)); // within the reserve: never moves
        zs.next_out = destination.data() + used;
        zs.avail_out = static_cast<uInt>(destination.size() - used);
        rc = deflate(&zs, Z_FINISH);
    }
    const auto produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw Error("zlib: deflate failed");
    destination.resize(produced);
}

void UpdateRun::wait(std::chrono::milliseconds pause) {
    m_link.comIo.clock().sleep(pause);
}

UpdateRun::Image UpdateRun::loadFactoryImage(const RunSettings& settings) {
    Image image{settings.FirmwareFile, {}};
    try {
        image.bytes = readWholeFile(settings.FirmwareFile, kFlashSize);
        const std::string version = requireFlashableFactoryImage(image.bytes);
        std::string change;
        if (!settings.FirmwareVersion.empty() && version != settings.FirmwareVersion)
            change = version + " instead of " + settings.FirmwareVersion;
        else if (settings.FirmwareShown)
            change = imageChange(*settings.FirmwareShown, image.bytes);
        if (!change.empty())
            throw Error("Firmware file changed since it was found: " + change + " (" +
                        image.fileName + ")");
    } catch (const std::exception&) {
        image.error = std::current_exception();
    }
    return image;
}

UpdateRun::Image UpdateRun::loadConfigImage(const RunSettings& settings,
                                            const std::string& fileName) {
    Image image{fileName, {}};
    try {
        image.bytes = readWholeFile(fileName, kFlashSize);
        if (const auto* shown = findFingerprint(settings.ConfigsShown, fileName)) {
            const std::string change = imageChange(*shown, image.bytes);
            if (!change.empty())
                throw Error("Configuration file changed since it was found: " + change + " (" +
                            fileName + ")");
        }
    } catch (const std::exception&) {
        image.error = std::current_exception();
    }
    return image;
}

UpdateRun::Image& UpdateRun::usable(Image& image) {
    if (image.error) std::rethrow_exception(image.error);
    return image;
}

bool UpdateRun::run(const RunSettings& settings) {
    // Loading the stub image happens before the guarded run: its failure touches nothing.
    auto esp = std::make_unique<TEsp>(m_link, m_stub);
    m_record = RunRecord{};
    m_flashTouched = false;
    m_pauses = settings.pauses;
    Plan plan;
    plan.erase = m_host.eraseFirst();
    plan.writeFirmware = !m_host.skipFirmware();
    m_link.debug.B(plan.erase);

    // Each image is read once, now: what is written is what the user started, whatever
    // happens to the files during the run.
    if (plan.writeFirmware) plan.factory = loadFactoryImage(settings);
    if (m_host.selectedUpdateIndex() > 0)
        plan.config = loadConfigImage(settings, m_host.selectedUpdateText());

    bool ok = false;
    try {
        m_host.setStartEnabled(false);
        m_host.processMessages();
        checkImages(settings, plan);
        if (!connectBoard(*esp)) {
            m_host.setProgressVisible(false);
            m_host.setStartEnabled(true);
            return false;
        }
        if (esp->chip().CHANGE_BAUD)
            esp->ChangeBaud(settings.FastBaud, m_link.comIo.cPort().baudRate());
        writeWithFallback(*esp, settings, plan, startFlashPath(*esp, settings));
        m_host.setStatusText("OK");
        esp->HardReset();
        m_link.comIo.DisConnect();
        ok = true;
    } catch (const std::exception& e) {
        fail(e);
    }
    m_host.setProgressVisible(false);
    m_host.setStartEnabled(true);
    esp.reset();
    return ok;
}

void UpdateRun::checkImages(const RunSettings& settings, Plan& plan) {
    // Every image this run writes is checked before the port opens: a file that is missing,
    // damaged or no longer what was shown leaves the board as it is, not in its loader.
    m_record.refused = true;
    if (plan.writeFirmware) usable(plan.factory);
    plan.configFloor = factoryEnd(plan.factory.bytes, settings.FirmwareFile);
    // The flash this run needs: the factory image's header tells the application a 4 MB
    // flash, and each image must lie inside it.
    plan.needed = plan.writeFirmware ? kFlashSize : 0;
    if (m_host.selectedUpdateIndex() > 0) {
        if (plan.config.fileName != m_host.selectedUpdateText())
            plan.config = loadConfigImage(settings, m_host.selectedUpdateText());
        checkConfigPlacement(settings.ConfigAddr, usable(plan.config).bytes.size(),
                             plan.configFloor);
        plan.needed = std::max<std::uint64_t>(plan.needed, std::uint64_t{settings.ConfigAddr} +
                                                               plan.config.bytes.size());
    }
    m_record.refused = false;
}

bool UpdateRun::connectBoard(TEsp& esp) {
    const ChipDescriptor& chip = esp.chip();
    if (!esp.ConnectESP(kConnectBaud, chip.FPGA_SLOW_BOOT))
        throw Error("Can't connect to Controller");
    m_record.answered = true;
    wait(kAfterConnectPause);
    std::uint32_t detected = 0;
    esp.ReadReg(chip.chipDetectReg, detected);
    if (detected != chip.CHIP_DETECT_MAGIC_VALUE_1 && detected != chip.CHIP_DETECT_MAGIC_VALUE_2)
        throw Error("Wrong Controller");
    m_link.debug.H(static_cast<std::int32_t>(detected));
    m_record.chip = chipName(chip.chipType);
    m_host.setStatusText("OK");
    m_record.mac = esp.ReadMac();
    m_link.debug.S(m_record.mac);
    if (m_host.acceptBoard(m_record.mac)) return true;
    // Back into its firmware, untouched.
    m_record.declined = true;
    m_link.debug.S("Board " + m_record.mac + " declined: not written");
    esp.HardReset();
    m_link.comIo.DisConnect();
    return false;
}

void UpdateRun::writeAll(TEsp& esp, const RunSettings& settings, Plan& plan, FlashPath via) {
    checkFlashSize(esp, plan.needed);
    if (plan.erase) {
        m_host.setStatusText("Erasing, please wait...");
        m_host.processMessages();
        m_flashTouched = true;
        if (via == FlashPath::Stub) {
            esp.EraseChip();
        } else {
            esp.RomEraseChip(kFlashSize);
        }
    }
    if (plan.writeFirmware) UploadFirmware(esp, plan.factory, via);
    // The list may have changed while the firmware was written; its state now decides.
    if (m_host.selectedUpdateIndex() > 0) {
        const std::string name = m_host.selectedUpdateText();
        if (name != plan.config.fileName) {
            plan.config = loadConfigImage(settings, name);
            checkConfigPlacement(settings.ConfigAddr, usable(plan.config).bytes.size(),
                                 plan.configFloor);
        }
        requireFlashFor(std::uint64_t{settings.ConfigAddr} + plan.config.bytes.size());
        UploadConfig(esp, plan.config, settings.ConfigAddr, via);
    }
}

void UpdateRun::writeWithFallback(TEsp& esp, const RunSettings& settings, Plan& plan,
                                  FlashPath path) {
    try {
        writeAll(esp, settings, plan, path);
    } catch (const Error& e) {
        // Whatever our stub did, the ROM loader's BEGIN erases each region again and the
        // run writes and checks every image from its start.
        const bool stubFault =
            e.cause() == ErrorCause::NoAnswer || e.cause() == ErrorCause::Refused;
        if (path != FlashPath::Stub || !stubFault) throw;
        path = fallBackToRom(esp, settings, e,
                             std::string(m_flashTouched ? "the stub failed after the flash "
                                                          "changed ("
                                                        : "the stub failed before the first "
                                                          "flash write (") +
                                 firstLine(e.what()) + ")");
        writeAll(esp, settings, plan, path);
    }
}

void UpdateRun::fail(const std::exception& e) {
    try {
        m_link.comIo.DisConnect();
    } catch (const std::exception&) {
        // The port is already gone; the first error is the one to show.
    }
    m_host.setStatusText("ERROR");
    // After a fallback both failures count: the stub's first, then the ROM loader's.
    const std::string stubFirst =
        m_record.fallback ? m_record.fallback->stubError + "\nThen through the ROM loader: "
                          : std::string();
    m_record.error = stubFirst + e.what();
    m_host.showError(stubFirst + userText(e));
}

// The words a windowed routine starts with: ENTRY a1, n (opcode 0x36, stack register a1).
constexpr std::uint32_t kEntryMask = 0xFFF;
constexpr std::uint32_t kEntryA1 = 0x136;

std::string romEntryMismatch(TEsp& esp, const std::vector<std::uint32_t>& entries) {
    for (const std::uint32_t address : entries) {
        std::uint32_t word = 0;
        esp.ReadReg(address, word);
        if ((word & kEntryMask) != kEntryA1) {
            char text[96];
            std::snprintf(text, sizeof text, "no ROM routine entry at 0x%08X (0x%08X)", address,
                          word);
            return text;
        }
    }
    return {};
}

UpdateRun::FlashPath UpdateRun::startFlashPath(TEsp& esp, const RunSettings& settings) {
    // Without reset wiring a stub left running by an earlier run is what answers: it writes,
    // whatever path this run would have chosen.
    if (esp.stubRunning()) {
        std::string why = ", still running";
        if (settings.noStub || m_stub.standIn)
            why += " (the ROM loader cannot be reached without reset wiring)";
        m_link.debug.S("Flash path: stub " + m_stub.source + why);
        m_record.flashPath = "stub";
        return FlashPath::Stub;
    }
    // A development stand-in would never greet on a chip; the ROM loader writes without it.
    if (settings.noStub) return useRomLoader(esp, "NoStub set");
    if (m_stub.standIn) return useRomLoader(esp, m_stub.source + " is a development stand-in");
    std::string mismatch;
    try {
        // The stub calls routines of the ROM it was built against; another ROM revision would
        // crash it where the ROM loader alone still works.
        mismatch = romEntryMismatch(esp, m_stub.romEntries);
        if (mismatch.empty()) {
            m_link.debug.S("Flash path: stub " + m_stub.source);
            m_record.flashPath = "stub";
            esp.InstallStub();
            return FlashPath::Stub;
        }
    } catch (const Error& e) {
        if (e.cause() == ErrorCause::LinkBroken) throw;
        // The chip may run a part of our stub: only a reset brings the loader back.
        return fallBackToRom(esp, settings, e,
                             "the stub did not start (" + firstLine(e.what()) + ")");
    }
    return useRomLoader(esp, "the ROM does not match the stub: " + mismatch);
}

UpdateRun::FlashPath UpdateRun::useRomLoader(TEsp& esp, const std::string& why) {
    m_link.debug.S("Flash path: ROM loader, " + why);
    m_record.flashPath = "ROM";
    m_flashTouched = false;
    esp.RomAttachFlash(kFlashSize);
    return FlashPath::RomLoader;
}

UpdateRun::FlashPath UpdateRun::fallBackToRom(TEsp& esp, const RunSettings& settings,
                                              const Error& stubError, const std::string& why) {
    if (!esp.resetWired())
        throw Error(std::string(stubError.what()) +
                        "\nThe port has no reset wiring, so the board cannot be brought back "
                        "into its ROM loader to write through it.",
                    stubError.cause());
    m_record.fallback = RunRecord::Fallback{firstLine(stubError.what()), m_flashTouched};
    m_host.setStatusText("Going on through the ROM loader: " + why);
    m_host.processMessages();
    restartInLoader(esp, settings);
    // What the stub wrote is written again; the record keeps what the ROM loader writes.
    m_record.images.clear();
    return useRomLoader(esp, why);
}

void UpdateRun::checkFlashSize(TEsp& esp, std::uint64_t needed) {
    const FlashId id = esp.ReadFlashId();
    m_record.flashId = id.text();
    m_record.flashSize = id.size();
    if (id.size() == 0) {
        m_link.debug.S("Flash ID " + id.text() + ": its size is unknown");
        return;
    }
    m_link.debug.S("Flash ID " + id.text() + ": " + sizeText(id.size()));
    requireFlashFor(needed);
}

void UpdateRun::requireFlashFor(std::uint64_t end) const {
    if (m_record.flashSize == 0 || end <= m_record.flashSize) return;
    throw Error("The board's flash is too small: " + sizeText(m_record.flashSize) + " (ID " +
                m_record.flashId + "), the images need " + sizeText(end) +
                "\nA smaller flash ignores the upper address bits: what is written beyond its "
                "end lands at its start. Use a board with a " +
                sizeText(kFlashSize) + " flash.");
}

void UpdateRun::restartInLoader(TEsp& esp, const RunSettings& settings) {
    const ChipDescriptor& chip = esp.chip();
    if (!esp.ConnectESP(kConnectBaud, chip.FPGA_SLOW_BOOT))
        throw Error("Can't connect to Controller");
    wait(kAfterConnectPause);
    if (chip.CHANGE_BAUD) esp.ChangeBaud(settings.FastBaud, m_link.comIo.cPort().baudRate());
}

void UpdateRun::UploadFirmware(TEsp& esp, Image& image, FlashPath path) {
    m_host.setStatusText("Upload firmware...");
    m_host.processMessages();
    m_recordImageName = image.fileName;
    // Flash mode DIO, 4 MB, 40 MHz in the boot loader's header (its bytes 2 and 3); the file on
    // disk stays as it is.
    constexpr std::uint8_t kFlashModeDio = 0x02;
    constexpr std::uint8_t kFlashSize4MbFreq40MHz = 0x20;
    const std::size_t header = esp.chip().BOOTLOADER_FLASH_OFFSET;
    image.bytes.at(header + 2) = kFlashModeDio;
    image.bytes.at(header + 3) = kFlashSize4MbFreq40MHz;
    writeCompressed(esp, image.bytes, 0, path);
}

void UpdateRun::UploadConfig(TEsp& esp, Image& image, std::uint32_t configAddr, FlashPath path) {
    m_host.setStatusText("Upload config...");
    m_host.processMessages();
    m_recordImageName = image.fileName;
    writeCompressed(esp, image.bytes, configAddr, path);
}

void UpdateRun::writeCompressed(TEsp& esp, const std::vector<std::uint8_t>& image,
                                std::uint32_t offset, FlashPath path) {
    std::vector<std::uint8_t> compressed;
    CompressStream(image, compressed);
    const auto imageSize = static_cast<std::uint32_t>(image.size());
    const auto compSize = static_cast<std::uint32_t>(compressed.size());
    const auto expected = md5Of(image);
    m_record.images.push_back({.name = m_recordImageName,
                               .address = offset,
                               .size = imageSize,
                               .md5Written = hexDigest(expected),
                               .md5Verified = {}});
    m_link.debug.F("ORG: %d -> ZIP: %d", {imageSize, compSize});

    std::uint32_t sent = 0;
    m_host.setProgressMax(compSize);
    m_host.setProgressVisible(true);
    m_host.processMessages();
    const bool viaStub = path == FlashPath::Stub;
    const std::uint32_t blockSize = viaStub ? kBlockSize : kRomBlockSize;
    // The ROM writes each block before it answers; its time-out follows what the block yields.
    std::vector<std::uint32_t> inflated;
    if (viaStub) {
        esp.FlashDeflStart(offset, imageSize, compSize, blockSize);
    } else {
        inflated = inflatedBlockSizes(compressed, blockSize);
        esp.RomFlashDeflStart(offset, imageSize, compSize, blockSize);
    }
    std::uint32_t remaining = compSize;
    for (std::size_t block = 0; remaining > 0; ++block) {
        const std::uint32_t n = remaining < blockSize ? remaining : blockSize;
        m_host.setProgressPosition(sent + n);
        m_host.processMessages();
        // A block may be written even when its answer never comes.
        m_flashTouched = true;
        if (viaStub) {
            esp.FlashDeflWrite(compressed.data() + sent, n);
        } else {
            esp.RomFlashDeflWrite(compressed.data() + sent, n, inflated.at(block));
        }
        remaining -= n;
        sent += n;
        // The pause belongs to every 16 KiB of compressed data, whatever the path's block size,
        // so that both paths give the device the same breathing time.
        if (m_pauses && (sent % kBlockSize == 0 || remaining == 0)) wait(kAfterBlockPause);
    }

    // The stub acknowledges a block before writing it; asking for the digest waits for the last
    // write and proves that what the flash holds is what we sent (on either path).
    // Our stub may still be erasing and programming all of the image then.
    const auto actual = esp.FlashMd5(offset, imageSize, viaStub ? imageSize : 0);
    m_record.images.back().md5Verified = hexDigest(actual);
    m_link.debug.S("MD5 file:  " + hexDigest(expected));
    m_link.debug.S("MD5 flash: " + hexDigest(actual));
    if (actual != expected) throw Error("Error Flash Verify", ErrorCause::Refused);

    compressed.clear();
    compressed.shrink_to_fit();
    m_host.processMessages();
    m_host.setStatusText("OK");
    m_host.setProgressPosition(0);
    m_host.setProgressVisible(false);
    m_host.processMessages();
    if (m_pauses) wait(kAfterImagePause);
}

} // namespace brivan
