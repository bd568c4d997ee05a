#pragma once
// Boot-loader packets (the framer TSlip) and the connection to the boot loader (TeMain, TEsp).

#include "link/SlipCodec.h"
#include "link/uComIo.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brivan {

// A request as it goes on the wire before framing: 8 header bytes, then the payload.
struct TRequest {
    static constexpr std::size_t kDataSize = TComIo::kMaxPayload + 16; // room past the payload
    std::array<std::uint8_t, 8 + kDataSize> Raw{};

    std::uint8_t Direction() const { return Raw[0]; }
    std::uint8_t Command() const { return Raw[1]; }
    std::uint16_t Size() const { return static_cast<std::uint16_t>(Raw[2] | Raw[3] << 8); }
    std::uint32_t Chksum() const { return le32(4); }
    const std::uint8_t* Data() const { return Raw.data() + 8; }

private:
    std::uint32_t le32(std::size_t at) const {
        return Raw[at] | Raw[at + 1] << 8 | Raw[at + 2] << 16 | std::uint32_t(Raw[at + 3]) << 24;
    }
};

// A received frame, stored byte by byte from its first byte on.
struct TResponse {
    static constexpr std::size_t kDataSize = 16384;
    std::array<std::uint8_t, 8 + kDataSize> Raw{};

    std::uint8_t Direction() const { return Raw[0]; }
    std::uint8_t Command() const { return Raw[1]; }
    std::uint16_t Size() const { return static_cast<std::uint16_t>(Raw[2] | Raw[3] << 8); }
    std::uint32_t Value() const {
        return Raw[4] | Raw[5] << 8 | Raw[6] << 16 | std::uint32_t(Raw[7]) << 24;
    }
    const std::uint8_t* Data() const { return Raw.data() + 8; }
    std::uint8_t* Data() { return Raw.data() + 8; }
};

class TSlip {
public:
    // getPacket's results below 1.
    static constexpr int kTimeout = -1;        // no byte within the time-out
    static constexpr int kWrongDirection = -2; // direction checked and not 0x01
    static constexpr int kFrameTooLong = -3;   // the frame does not fit the response record
    static constexpr int kBadEscape = -7;      // 0xDB followed by neither 0xDC nor 0xDD

    explicit TSlip(TComIo& comIo) : m_comIo(comIo) {}

    // Frames payload ptr[0..cnt) as a request with command com, purges the port and writes the
    // frame with one write. Returns when the write has completed. Throws PortError.
    void sendPacket(const std::uint8_t* ptr, std::uint16_t cnt, std::uint8_t com);
    // Receives one frame into Response, waiting at most Timeout ms for each byte. Returns the
    // number of bytes stored (header included) or one of the negative results above.
    int getPacket(std::int32_t Timeout, bool ChkDir);

private:
    TComIo& m_comIo;
    std::array<std::uint8_t, slip::maxFrameSize(8 + TComIo::kMaxPayload)> IoBuf{};

public:
    TRequest Request;
    // Last member, so that a write past it leaves the object and a sanitizer sees it.
    TResponse Response;
};

class TDebug;
class TStub;

// What the connection needs from its front end (window, command-line tool, test).
class EspUi {
public:
    virtual ~EspUi() = default;
    virtual std::string portName() const = 0;                // the port list's current text
    virtual void setStatusText(const std::string& text) = 0; // the status line
    virtual std::string statusText() const = 0;
    virtual void processMessages() = 0; // let the window breathe
};

// The long-lived objects a connection works with; all owned by the caller.
struct EspLink {
    TComIo& ComIo;
    TSlip& Slip;
    TDebug& Debug;
    TStub& Stub;
    EspUi& Ui;
};

// Every boot-loader command the program sends, with the protocol's names.
enum class EspCommand : std::uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    MEM_BEGIN = 0x05,
    MEM_END = 0x06,
    MEM_DATA = 0x07,
    SYNC = 0x08,
    WRITE_REG = 0x09,
    READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B,
    SPI_ATTACH = 0x0D,
    CHANGE_BAUDRATE = 0x0F,
    FLASH_DEFL_BEGIN = 0x10,
    FLASH_DEFL_DATA = 0x11,
    FLASH_DEFL_END = 0x12,
    SPI_FLASH_MD5 = 0x13,
    ERASE_FLASH = 0xD0,
};

// The facts of one chip; the connection copies them into its upper-case fields.
struct ChipDescriptor {
    const char* CHIP_NAME;
    std::uint32_t CHIP_DETECT_MAGIC_VALUE_1;
    std::uint32_t CHIP_DETECT_MAGIC_VALUE_2;
    std::uint32_t BOOTLOADER_FLASH_OFFSET;
    std::uint32_t EFUSE_RD_REG_BASE;
    std::uint32_t MAC_EFUSE_REG;
    bool FPGA_SLOW_BOOT;
    bool CHANGE_BAUD;
    std::uint32_t ESP_RAM_BLOCK;
    std::uint8_t stubChipType; // which carried flasher stub image belongs to the chip
};

enum class Chip : std::size_t { Esp32 };

// One row per supported chip, indexed by Chip.
extern const std::array<ChipDescriptor, 1> kChipDescriptors;

// The connection to the ROM boot loader and, once it runs, to the flasher stub. Every command
// blocks until its answer arrives or its per-byte time-out passes (in the clock of ComIo).
// Failures throw brivan::Error with the text the user sees; ErrorCause::Refused when the device
// answered with a failure status, NoAnswer when the answer is missing or broken. Port failures
// propagate as PortError.
class TeMain {
public:
    explicit TeMain(const EspLink& link);
    virtual ~TeMain();
    TeMain(const TeMain&) = delete;
    TeMain& operator=(const TeMain&) = delete;

    // --- Connection (link/uEsp.cpp) ---

    // Opens the port named by the front end at `baud`, resets the chip into its boot loader
    // through DTR (IO0) and RTS (EN) and synchronises: at most two reset cycles of ten attempts.
    // mode true holds EN low 100 ms, then IO0 low for 500 ms while the chip starts; mode false
    // drives the shorter sequence of 100 ms steps. Returns whether the boot loader answered; the
    // port stays open at `baud` either way. Throws PortError when the port cannot be opened.
    bool ConnectESP(std::uint32_t baud, bool mode);
    // Pulses RTS (EN) for 200 ms and waits a further 200 ms; the chip restarts.
    void HardReset();
    // Throws "Read Reg: 0xXXXXXXXX" when the register cannot be read.
    void ReadReg(std::uint32_t adr, std::uint32_t& value);
    // Writes all 32 bits. Throws "Write Reg: 0xXXXXXXXX".
    void WriteReg(std::uint32_t adr, std::uint32_t value);
    // "AA:BB:CC:DD:EE:FF" from the eFuse words at MAC_EFUSE_REG + 4 (high) and MAC_EFUSE_REG.
    virtual std::string ReadMac();
    // Asks the device to switch from oldBaud to newBaud and follows it when it agrees; when it
    // does not, both ends stay at the old rate and nothing is reported.
    void ChangeBaud(std::uint32_t newBaud, std::uint32_t oldBaud);

    // --- Stub upload and flash (flash/uEspFlash.cpp) ---

    // Checks the image in Stub, loads it into RAM, starts it and waits for its greeting. Throws
    // before sending anything when the image cannot run (see TStub::check).
    void InstallStub();
    // Erases the whole flash; the answer may take up to 30 s.
    void EraseChip();
    // Announces an uncompressed write of ImageSize bytes at Offset in BlockSize blocks.
    void FlashStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t BlockSize);
    // Sends one block of at most 16384 bytes; Sequence counts accepted blocks.
    void FlashWrite(const std::uint8_t* ptr, std::uint32_t size);
    // Announces a compressed write: ImageSize bytes of image travelling as CompSize bytes of one
    // zlib stream, in BlockSize blocks.
    void FlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                        std::uint32_t BlockSize);
    // Sends one block of at most 16384 bytes of the zlib stream.
    void FlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size);
    // Ends a compressed write; TimeOut is the answer's time-out per byte in ms.
    void FlashDeflEnd(std::uint32_t TimeOut);
    // MD5 digest of `size` bytes of flash at `offset`, computed by the device. Waits at least
    // 5 s plus 8 s per MiB. Throws "Error Flash MD5".
    std::array<std::uint8_t, 16> FlashMd5(std::uint32_t offset, std::uint32_t size);

    // --- Flash through the ROM loader alone, no stub (flash/RomFlash.cpp) ---
    // The ROM answers with four status bytes; a failure status ends the step as the stub
    // path's refusals do.

    // Attaches the flash on the default pins (SPI_ATTACH) and tells the ROM its geometry for
    // flashSize bytes (SPI_SET_PARAMS). Must come before the first flash command. Throws
    // "Error SPI_ATTACH" or "Error SPI_SET_PARAMS".
    void RomAttachFlash(std::uint32_t flashSize);
    // Erases flashSize bytes from address 0 (FLASH_BEGIN announcing no blocks); waits as long as
    // romEraseTimeoutMs allows for them. Throws "Error ERASE_FLASH".
    void RomEraseChip(std::uint32_t flashSize);
    // Announces a compressed write. The ROM erases ImageSize rounded up to whole sectors at
    // Offset before it answers (waits romEraseTimeoutMs of that). Throws "Error Flash_Defl Start"
    // when the answer is missing or refuses.
    void RomFlashDeflStart(std::uint32_t Offset, std::uint32_t ImageSize, std::uint32_t CompSize,
                           std::uint32_t BlockSize);
    // Sends one block of the zlib stream (at most kRomBlockSize bytes for a real ROM) that
    // inflates to inflatedSize bytes; the ROM writes them before it answers (waits
    // romBlockTimeoutMs of that). Failures as FlashDeflWrite.
    void RomFlashDeflWrite(const std::uint8_t* ptr, std::uint32_t size,
                           std::uint32_t inflatedSize);

    // --- Chip descriptor (see kChipDescriptors) ---
    std::string CHIP_NAME;
    std::uint32_t CHIP_DETECT_MAGIC_VALUE_1 = 0;
    std::uint32_t CHIP_DETECT_MAGIC_VALUE_2 = 0;
    std::uint32_t BOOTLOADER_FLASH_OFFSET = 0;
    std::uint32_t EFUSE_RD_REG_BASE = 0;
    std::uint32_t MAC_EFUSE_REG = 0;
    bool FPGA_SLOW_BOOT = false;
    bool CHANGE_BAUD = false;
    std::uint32_t ESP_RAM_BLOCK = 0;

    // The status byte of the last answer: the first data byte of Slip.Response.
    const std::uint8_t* StatusErr = nullptr;
    // Sequence number of the next flash data block.
    std::int32_t Sequence = 0;

protected:
    void applyDescriptor(const ChipDescriptor& chip);
    // Sends the payload assembled in ComIo as command `cmd` and receives one answer frame.
    // Returns getPacket's result.
    int exchange(EspCommand cmd, std::int32_t timeoutMs, bool chkDir = true);
    // The answer of that getPacket result is long enough to carry a status byte.
    static bool hasStatus(int result) { return result >= 8 + 1; }
    // The answer carries a status byte and that byte is 0.
    bool statusOk(int result) const;
    // Hex dump of the answer's header and its announced data, never past the record.
    void logResponse();
    void sendFlashBlock(EspCommand cmd, const std::uint8_t* ptr, std::uint32_t size,
                        std::int32_t timeoutMs, const char* noAnswerText);

    EspLink m_link;
};

// The ESP32: its descriptor, its MAC layout, its stub image.
class TEsp final : public TeMain {
public:
    // Loads the ESP32 stub image into link.Stub (throws what InitStub throws). aOwner is unused.
    explicit TEsp(const EspLink& link, void* aOwner = nullptr);
    ~TEsp() override;
    std::string ReadMac() override;
};

} // namespace brivan
