#include "app/UpdateRun.h"

#include "app/FileIo.h"
#include "app/FirmwareDiscovery.h"
#include "diag/uDebug.h"
#include "flash/EspCommands.h"
#include "flash/RomCommands.h"
#include "platform/Error.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace brivan {

namespace {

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
    constexpr std::uint32_t kSectorSize = 0x1000;
    if (address % kSectorSize != 0)
        throw Error("Configuration address " + hexAddress(address) +
                    " is not on a 4 KiB sector boundary");
    const std::uint64_t end = std::uint64_t{address} + size;
    if (address < factoryEndAt)
        throw Error("Configuration image at " + region(address, end) +
                    " overlaps the factory image at " + region(0, factoryEndAt));
    if (end > kFlashSize)
        throw Error("Configuration image at " + region(address, end) +
                    " does not fit the 4 MB flash");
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

std::array<std::uint8_t, 16> md5Of(const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 ||
        len != digest.size())
        throw Error("MD5 failed");
    return digest;
}

void UpdateRun::wait(std::chrono::milliseconds pause) {
    m_link.comIo.clock().sleep(pause);
}

UpdateRun::Image UpdateRun::loadFactoryImage(const RunSettings& settings) {
    Image image{settings.FirmwareFile, readWholeFile(settings.FirmwareFile, kFlashSize)};
    const std::string version = requireFlashableFactoryImage(image.bytes);
    if (!settings.FirmwareVersion.empty() && version != settings.FirmwareVersion)
        throw Error("Firmware file changed since it was found: " + version + " instead of " +
                    settings.FirmwareVersion + " (" + image.fileName + ")");
    return image;
}

UpdateRun::Image UpdateRun::loadConfigImage(const std::string& fileName) {
    return Image{fileName, readWholeFile(fileName, kFlashSize)};
}

bool UpdateRun::run(const RunSettings& settings) {
    // Loading the stub image happens before the guarded run: its failure touches nothing.
    auto esp = std::make_unique<TEsp>(m_link, m_stub);
    const ChipDescriptor& chip = esp->chip();
    m_record = RunRecord{};
    m_pauses = settings.pauses;
    const bool erase = m_host.eraseFirst();
    const bool writeFirmware = !m_host.skipFirmware();
    m_link.debug.B(erase);

    bool ok = false;
    try {
        m_host.setStartEnabled(false);
        m_host.processMessages();
        if (!esp->ConnectESP(kConnectBaud, chip.FPGA_SLOW_BOOT))
            throw Error("Can't connect to Controller");
        m_record.answered = true;
        wait(kAfterConnectPause);
        std::uint32_t detected = 0;
        esp->ReadReg(chip.chipDetectReg, detected);
        if (detected != chip.CHIP_DETECT_MAGIC_VALUE_1 &&
            detected != chip.CHIP_DETECT_MAGIC_VALUE_2)
            throw Error("Wrong Controller");
        m_link.debug.H(static_cast<std::int32_t>(detected));
        m_record.chip = chipName(chip.chipType);
        m_host.setStatusText("OK");
        m_record.mac = esp->ReadMac();
        m_link.debug.S(m_record.mac);
        if (!m_host.acceptBoard(m_record.mac)) {
            // Back into its firmware, untouched.
            m_record.declined = true;
            m_link.debug.S("Board " + m_record.mac + " declined: not written");
            esp->HardReset();
            m_link.comIo.DisConnect();
            m_host.setProgressVisible(false);
            m_host.setStartEnabled(true);
            return false;
        }
        if (chip.CHANGE_BAUD) esp->ChangeBaud(settings.FastBaud, m_link.comIo.cPort().baudRate());
        // A development stand-in would never greet on a chip; the ROM loader writes without it.
        const FlashPath path =
            settings.noStub || m_stub.standIn ? FlashPath::RomLoader : FlashPath::Stub;
        m_record.flashPath = path == FlashPath::Stub ? "stub" : "ROM";
        if (path == FlashPath::Stub) {
            m_link.debug.S("Flash path: stub " + m_stub.source);
            esp->InstallStub();
        } else {
            m_link.debug.S("Flash path: ROM loader, " +
                           (settings.noStub ? std::string("NoStub set")
                                            : m_stub.source + " is a development stand-in"));
            esp->RomAttachFlash(kFlashSize);
        }

        // Every image this run writes is read and checked before the first flash operation, so
        // a missing or damaged file never leaves an erased device behind.
        Image factory;
        if (writeFirmware) factory = loadFactoryImage(settings);
        const std::uint64_t configFloor = factoryEnd(factory.bytes, settings.FirmwareFile);
        Image config;
        if (m_host.selectedUpdateIndex() > 0) {
            config = loadConfigImage(m_host.selectedUpdateText());
            checkConfigPlacement(settings.ConfigAddr, config.bytes.size(), configFloor);
        }

        if (erase) {
            m_host.setStatusText("Erasing, please wait...");
            m_host.processMessages();
            if (path == FlashPath::Stub) {
                esp->EraseChip();
            } else {
                esp->RomEraseChip(kFlashSize);
            }
        }
        if (writeFirmware) UploadFirmware(*esp, factory, path);
        // The list may have changed while the firmware was written; its state now decides.
        if (m_host.selectedUpdateIndex() > 0) {
            const std::string name = m_host.selectedUpdateText();
            if (name != config.fileName) {
                config = loadConfigImage(name);
                checkConfigPlacement(settings.ConfigAddr, config.bytes.size(), configFloor);
            }
            UploadConfig(*esp, config, settings.ConfigAddr, path);
        }
        m_host.setStatusText("OK");
        esp->HardReset();
        m_link.comIo.DisConnect();
        ok = true;
    } catch (const std::exception& e) {
        try {
            m_link.comIo.DisConnect();
        } catch (const std::exception&) {
            // The port is already gone; the first error is the one to show.
        }
        m_host.setStatusText("ERROR");
        m_record.error = e.what();
        m_host.showError(e.what());
    }
    m_host.setProgressVisible(false);
    m_host.setStartEnabled(true);
    esp.reset();
    return ok;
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
    const auto actual = esp.FlashMd5(offset, imageSize);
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
