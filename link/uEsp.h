#pragma once
// Boot-loader packets (the framer TSlip) and the connection to the boot loader (TeMain).

#include "link/ChipDescriptor.h"
#include "link/uComIo.h"
#include "platform/Error.h"
#include "platform/SlipCodec.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace brivan {

// Every boot-loader packet starts with this header: direction, command, size (16 bit), and the
// checksum (requests) or value (answers), 32 bit.
inline constexpr std::size_t kPacketHeaderSize = 8;
// The data commands (flash and RAM writes) start their payload with this header: size,
// sequence number and two reserved words.
inline constexpr std::size_t kBlockHeaderSize = 16;
// The largest block one data command carries.
inline constexpr std::size_t kMaxBlockSize = 16384;
// The largest payload the program sends: a block header and the largest block.
inline constexpr std::size_t kMaxPayload = kBlockHeaderSize + kMaxBlockSize;

// The header of the last request as it went on the wire before framing; its payload stays
// where the caller keeps it.
struct TRequest {
    std::array<std::uint8_t, kPacketHeaderSize> raw{};

    std::uint8_t Command() const { return raw[1]; }
    std::uint16_t Size() const { return static_cast<std::uint16_t>(raw[2] | raw[3] << 8); }
};

// The fields of a request that come before its block: 32-bit words, little-endian, in wire
// order. A value, built where the request is made and handed down as bytes.
class TFields {
public:
    static constexpr std::size_t kMaxWords = 8;

    TFields() = default;
    // Throws std::length_error for more than kMaxWords words.
    TFields(std::initializer_list<std::uint32_t> words);
    std::span<const std::uint8_t> bytes() const { return {m_bytes.data(), m_size}; }

private:
    std::array<std::uint8_t, 4 * kMaxWords> m_bytes{};
    std::size_t m_size = 0;
};

// What one exchange brought back: getPacket's result and, from the answer, its value field,
// its data bytes and the first two of them (the status and the error code, 0 where the frame is
// too short).
struct TAnswer {
    int result = 0;
    std::uint32_t value = 0;
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    // The answer's data bytes as received (the frame less its header); they stay valid until
    // the framer reads again.
    std::span<const std::uint8_t> data;

    // getPacket's result is a frame, not one of its negative codes or an empty frame.
    bool answered() const { return result > 0; }
    // The frame is long enough to carry a status byte.
    bool hasStatus() const { return result >= static_cast<int>(kPacketHeaderSize) + 1; }
    // It carries one, and it is 0.
    bool ok() const { return hasStatus() && status == 0; }
};

// A received frame, stored byte by byte from its first byte on.
struct TResponse {
    static constexpr std::size_t kDataSize = kMaxBlockSize;
    std::array<std::uint8_t, kPacketHeaderSize + kDataSize> raw{};

    std::uint8_t Direction() const { return raw[0]; }
    std::uint8_t Command() const { return raw[1]; }
    std::uint16_t Size() const { return static_cast<std::uint16_t>(raw[2] | raw[3] << 8); }
    std::uint32_t Value() const {
        return raw[4] | raw[5] << 8 | raw[6] << 16 | std::uint32_t(raw[7]) << 24;
    }
    const std::uint8_t* Data() const { return raw.data() + kPacketHeaderSize; }
    std::uint8_t* Data() { return raw.data() + kPacketHeaderSize; }
};

class TDebug;

class TSlip {
public:
    // getPacket's results below 1.
    static constexpr int kTimeout = -1;        // no byte within the time-out
    static constexpr int kWrongDirection = -2; // direction checked and not 0x01
    static constexpr int kFrameTooLong = -3;   // the frame does not fit the response record
    static constexpr int kBadEscape = -7;      // 0xDB followed by neither 0xDC nor 0xDD

    // getPacket's `command` when any answer will do.
    static constexpr int kAnyCommand = -1;
    // How much longer than its time-out a whole packet read may take: a frame of an answer
    // arrives in a few ms once its first byte is there.
    static constexpr std::chrono::milliseconds kFrameAllowance{100};
    // The drain before a request that follows a failed or stale read.
    static constexpr std::chrono::milliseconds kDrainQuiet{100};
    static constexpr std::chrono::milliseconds kDrainLimit{1000};

    explicit TSlip(TComIo& comIo) : m_comIo(comIo) {}

    // Frames the payload `fields` followed by `block` (at most kMaxPayload bytes together,
    // else std::length_error) as a request with command com, purges the port and writes the
    // frame with one write: the bytes are escaped straight from the two spans into the frame
    // buffer, and the port takes the frame from there. Returns when the write has completed.
    // After a read that timed out or met a frame for another request, it first discards what
    // arrives until the line has been quiet for kDrainQuiet plus the latency allowance (at
    // most kDrainLimit more), so that late answers cannot pass for this one. Throws PortError.
    void sendPacket(std::uint8_t com, std::span<const std::uint8_t> fields,
                    std::span<const std::uint8_t> block = {});
    // Receives one frame into Response, waiting at most timeoutMs (plus the latency allowance)
    // for each byte; the first wait also covers what remains of the wire time of the request
    // just sent at the port's rate when its write returned (a driver hands the frame on long
    // before its last byte has left), and at most that plus kFrameAllowance for the whole read, so that a board
    // that keeps sending cannot hold it. With chkDir, a frame whose direction byte is not 0x01
    // gives kWrongDirection. With a `command`, a frame that answers another command is skipped
    // and logged, and reading goes on. Returns the number of bytes stored (header included) or
    // one of the negative results above.
    int getPacket(std::int32_t timeoutMs, bool chkDir, int command = kAnyCommand);

    // Added to every time-out: the round trip of a network port. Zero on a serial port.
    void setLatencyAllowance(std::chrono::milliseconds allowance) { m_latency = allowance; }
    std::chrono::milliseconds latencyAllowance() const { return m_latency; }
    // Where skipped answers are logged; none by default.
    void setLog(TDebug* log) { m_log = log; }

private:
    void drainLateAnswers();

    TComIo& m_comIo;
    TDebug* m_log = nullptr;
    std::chrono::milliseconds m_latency{0};
    // Time the last request needs on the wire; the next read's first wait grows by it.
    Nanos m_requestWireTime{0};
    bool m_drainBeforeNext = false;
    std::array<std::uint8_t, slip::maxFrameSize(kPacketHeaderSize + kMaxPayload)> IoBuf{};

public:
    // The header of the request sent last.
    TRequest Request;
    // Last member, so that a write past it leaves the object and a sanitizer sees it.
    TResponse Response;
};

// What the connection needs from its front end (window, command-line tool, test).
class EspUi {
public:
    virtual ~EspUi() = default;
    virtual std::string portName() const = 0;                // the port list's current text
    virtual void setStatusText(const std::string& text) = 0; // the status line
    virtual std::string statusText() const = 0;
    virtual void processMessages() = 0; // let the window breathe
};

// The long-lived objects a connection works with; all owned by the caller (see Uploader).
struct EspLink {
    TComIo& comIo;
    TSlip& slip;
    TDebug& debug;
    EspUi& ui;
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

// The connection to the ROM boot loader of one chip (its facts in a ChipDescriptor). Every
// command blocks until its answer arrives or its per-byte time-out passes (in the clock of
// comIo). Failures throw brivan::Error with the text the user sees; ErrorCause::Refused when the
// device answered with a failure status, NoAnswer when the answer is missing or broken. Port
// failures propagate as PortError. The stub upload and the flash commands build on it in
// flash/EspCommands.h (TEsp).
class TeMain {
public:
    TeMain(const EspLink& link, const ChipDescriptor& chip);
    virtual ~TeMain();
    TeMain(const TeMain&) = delete;
    TeMain& operator=(const TeMain&) = delete;

    const ChipDescriptor& chip() const { return m_chip; }

    // Opens the port named by the front end at `baud`, resets the chip into its boot loader
    // through DTR (IO0) and RTS (EN) and synchronises: at most two reset cycles of ten attempts.
    // mode true holds EN low 100 ms, then IO0 low for 500 ms while the chip starts; mode false
    // drives the shorter sequence of 100 ms steps. Returns whether the boot loader answered; the
    // port stays open at `baud` either way. Throws PortError when the port cannot be opened.
    // A port that has no modem lines at all (a pseudo-terminal) gets no reset pulses: one log
    // line, and the board must already be in its loader. On a network port the round trip,
    // measured by a few register reads after the SYNC, becomes the framer's latency allowance,
    // so every later time-out grows by it.
    bool ConnectESP(std::uint32_t baud, bool mode);
    // Whether the board that answered the SYNC runs our flasher stub rather than the ROM
    // loader (its answers end in two status bytes, not four).
    bool stubRunning() const { return m_stubRunning; }
    // Whether the port can reset the board (false: ConnectESP found no modem lines).
    bool resetWired() const { return !m_noModemLines; }
    // Pulses RTS (EN) for 200 ms and waits a further 200 ms; the chip restarts. Does nothing on
    // a port that ConnectESP found without modem lines.
    void HardReset();
    // Throws "Read Reg: 0xXXXXXXXX" when the register cannot be read.
    void ReadReg(std::uint32_t adr, std::uint32_t& value);
    // Writes all 32 bits. Throws "Write Reg: 0xXXXXXXXX".
    void WriteReg(std::uint32_t adr, std::uint32_t value);
    // "AA:BB:CC:DD:EE:FF" from the chip's two MAC eFuse words, the high one read first.
    std::string ReadMac();
    // Asks the device to switch from oldBaud to newBaud and follows it when it agrees; when it
    // does not, both ends stay at the old rate and nothing is reported.
    void ChangeBaud(std::uint32_t newBaud, std::uint32_t oldBaud);

protected:
    // Drives DTR and RTS through the reset sequence of `mode`.
    void resetIntoLoader(bool mode);
    // Sets the framer's latency allowance to the network's round trip, measured by a few
    // register reads; the SYNC's round trip is the least it can be.
    void measureRoundTrip(std::chrono::milliseconds syncRoundTrip);

    // Sends `fields`, then `block`, as command `cmd` and receives the answer to it, waiting
    // getPacket's way with timeout per byte (answers to other commands are skipped). What it
    // returns is all a caller needs to judge the answer.
    TAnswer exchange(EspCommand cmd, const TFields& fields, std::chrono::milliseconds timeout,
                     std::span<const std::uint8_t> block = {}, bool chkDir = true);
    // The second line of an error for a refused request: the device's status and error code,
    // or that the answer was too short to hold them.
    static std::string refusal(const TAnswer& answer);
    // The second line of an error for a request without a usable answer: what getPacket's
    // result means, and what to check.
    std::string noAnswer(const TAnswer& answer, std::chrono::milliseconds timeout) const;

    // Hex dump of the answer's header and its announced data, never past the record.
    void logResponse();
    // The error of a command whose answer, awaited `timeout` per byte, is not ok: `first` line,
    // then why (refusal or noAnswer).
    Error answerError(const std::string& first, const TAnswer& answer,
                      std::chrono::milliseconds timeout) const;

    EspLink m_link;

private:
    const ChipDescriptor& m_chip;
    bool m_noModemLines = false;
    bool m_stubRunning = false;
    // A baud change whose answer never came: the board may have switched all the same.
    std::uint32_t m_unansweredBaud = 0;
};

} // namespace brivan
