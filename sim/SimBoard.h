#pragma once
// A simulated ESP32 development board at the wire level: the reset wiring (DTR/RTS to IO0/EN),
// the ROM serial boot loader, the flasher stub once it runs, and the NOR flash behind them.
//
// The board is driven by timestamped events and knows nothing of transports: bytes from the
// host (with arrival time and the rate they were sent at), modem-line changes and the host's
// link rate go in; frames and text come out as SimOutput records that start at a given time
// at the chip's rate. Time is whatever the caller says it is (virtual or steady), so the same
// board serves the in-process tests and the real-time transports of brivan-sim.
//
// It follows what the device side does, not what any uploader expects; see DeviceTimes for the
// time it charges for device work.

#include "platform/Clock.h"
#include "sim/NorFlash.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

// Our flasher stub's portable core (flash/stubs/src/stub_core.h).
struct stub;
struct stub_hal;

namespace brivan::sim {

using namespace std::chrono_literals;

// The entry points of one build of our stub's portable core. The simulator links the real one;
// tests plug in other builds of the same sources.
struct OwnStubCore {
    void (*init)(::stub* s, const ::stub_hal* hal, std::uint32_t flashSize);
    void (*greet)(::stub* s);
    void (*rx)(::stub* s, std::uint8_t byte);
    int (*poll)(::stub* s);
    // The build's counts of the inflater's work (input bits read, decoding steps).
    const std::uint64_t* inflateBitsRead;
    const std::uint64_t* inflateSteps;
};

inline constexpr Nanos kNever = Nanos::max();

// Command codes of the serial boot-loader protocol, as the device knows them.
enum class SimCommand : std::uint8_t {
    FlashBegin = 0x02,
    FlashData = 0x03,
    FlashEnd = 0x04,
    MemBegin = 0x05,
    MemEnd = 0x06,
    MemData = 0x07,
    Sync = 0x08,
    WriteReg = 0x09,
    ReadReg = 0x0A,
    SpiSetParams = 0x0B,
    SpiAttach = 0x0D,
    ChangeBaudrate = 0x0F,
    FlashDeflBegin = 0x10,
    FlashDeflData = 0x11,
    FlashDeflEnd = 0x12,
    SpiFlashMd5 = 0x13,
    EraseFlash = 0xD0,
    EraseRegion = 0xD1,
};

// The protocol name of a code ("FLASH_DEFL_DATA"), or nullptr for a code the device does not know.
const char* commandName(std::uint8_t code);
// A command given as a number ("0x11", "17") or a protocol name ("FLASH_DEFL_DATA", any case).
std::optional<std::uint8_t> parseCommand(std::string_view text);

enum class FaultKind {
    Silent,         // the board never transmits
    NoDownloadMode, // IO0 is not wired: every reset boots from flash
    NoGreeting,     // the stub starts but does not send its greeting
    BadGreeting,    // the stub greets with "OHAJ"
    RefuseBaud,     // CHANGE_BAUDRATE answers with a failure and the rate stays
    BadStatus,      // answer `index` to `command` reports a failure; the command does nothing
    WrongDirection, // answer `index` to `command` carries direction byte 0x00
    BadEscape,      // answer `index` to `command` contains an escape byte followed by 0x41
    DropResponse,   // answer `index` to `command` is never sent (the command still acts)
    Disconnect,     // the link closes instead of answer `index` to `command`
    SlowErase,      // ERASE_FLASH, ERASE_REGION and the ROM's erase at a BEGIN take `duration`
    RomMismatch,    // another ROM revision: no routine starts where the documented ones do
    GarbleRequest,  // request `index` to `command` reaches the chip with one data byte changed
};

struct Fault {
    FaultKind kind = FaultKind::Silent;
    std::uint8_t command = 0;
    std::uint32_t index = 0;
    std::chrono::milliseconds duration{0};
    // The option text in canonical form ("bad-status=0x11:3"), as the report names it.
    std::string text() const;
};

// Parses one --fault option: NAME, NAME=CMD:N or slow-erase=MS. Returns nothing for text that
// is not a fault.
std::optional<Fault> parseFault(std::string_view text);
// Parses "AA:BB:CC:DD:EE:FF".
std::optional<std::array<std::uint8_t, 6>> parseMac(std::string_view text);

// How long device work takes: the one place for the simulator's device timings (brivan-sim's
// --help is made from these values). The defaults are typical figures of an ESP32 with a 4 MB
// SPI NOR flash, erase and page-program times from the data sheets of common 32 Mbit parts.
struct DeviceTimes {
    Nanos minResetPulse = 100us; // EN low this long resets the chip; a shorter glitch does not
    Nanos enRise = 5ms;          // EN released -> IO0 sampled (the EN RC delay lets IO0 settle)
    Nanos bootText = 1ms;        // IO0 sampled -> boot text
    Nanos romTurnaround = 100us; // end of a request -> its answer, ROM
    Nanos stubTurnaround = 30us; // the same, stub
    Nanos stubStart = 2ms;       // MEM_END answer -> the stub's greeting
    Nanos stubBaudSwitch = 12ms; // the stub's CHANGE_BAUDRATE answer -> the new rate
    Nanos sectorErase = 45ms;    // one 4 KiB sector
    Nanos blockErase = 150ms;    // one 64 KiB block
    Nanos chipEraseBase = 2s;    // ERASE_FLASH, plus chipErasePerUsedBlock per block not blank
    Nanos chipErasePerUsedBlock = 350ms;
    Nanos programPerKiB = 2800us; // 0.7 ms per 256-byte page
    Nanos inflatePerKiB = 60us;   // per KiB of inflated output
    Nanos romMd5PerMiB = 2s;
    Nanos stubMd5PerMiB = 600ms;
    // Our own stub's work on the chip's CPU, in instructions, measured under QEMU with
    // instruction counting (flash/stubs/src/testboard/xtensa_calibrate_main.c), at this clock;
    // 0 MHz: no time. Program and erase times are the flash's, above. Inflating is charged per
    // input bit decoded, per decoding step (a symbol, a header) and per byte of output: fitted
    // to three 1 MiB streams (a sample firmware image, 74 K instructions per KiB of output in
    // all; long repeats; literals only), each within 6 % and none below its measurement.
    std::uint32_t cpuMhz = 40; // the crystal's clock, as the ROM loader leaves it
    std::uint64_t inflateInstructionsPerBit = 3;
    std::uint64_t inflateInstructionsPerStep = 72;
    std::uint64_t inflateInstructionsPerOutputByte = 19;
    std::uint64_t md5InstructionsPerMiB = 19'600'000;
    // Whether a transmission occupies the chip's line for 10 bits per byte at its rate.
    bool paceWire = true;

    // `instructions` of our stub's work at cpuMhz.
    Nanos cpuTime(std::uint64_t instructions) const {
        return cpuMhz == 0 ? Nanos{0} : Nanos{static_cast<std::int64_t>(instructions * 1000 / cpuMhz)};
    }

    // Device work takes no time and the line is infinitely fast; only the reset pulse and EN
    // delays stay, since the reset wiring depends on them.
    static DeviceTimes instant();
    // The timings in words, for --help.
    std::string describe() const;
};

struct SimOptions {
    std::uint32_t flashSize = 4 * 1024 * 1024;
    std::array<std::uint8_t, 6> mac{0x24, 0x0A, 0xC4, 0x12, 0x34, 0x56};
    std::uint32_t chipDetect = 0x00F01D83;
    // Set by brivan-sim's --realtime; the board itself only looks at `times`.
    bool realtime = false;
    std::vector<Fault> faults;
    // Flash content at power-up from offset 0, the rest blank (for in-process use).
    std::vector<std::uint8_t> initialFlash;
    // Flash image loaded at start when it exists (then it replaces initialFlash), and written at
    // every reset and at finish().
    std::string flashFile;
    // JSON report rewritten at every reset and at finish().
    std::string reportFile;
    // IO0 is strapped low, for a link without modem lines (a pty): the board powers up in the
    // ROM loader at once, and every reset enters it again.
    bool startInLoader = false;
    // The ROM ignores every frame until it has seen a SYNC (it needs one to lock onto the host).
    bool romNeedsSync = true;
    // Identical answers the ROM sends to one SYNC, back to back.
    unsigned syncReplies = 8;
    // The stub's Size field counts its output only, not its two status bytes.
    bool stubSizeOmitsStatus = true;
    // Largest FLASH_DATA or FLASH_DEFL_DATA block the ROM takes (its receive buffer is small);
    // a bigger one is refused with 0x05. 0: no limit. Unconfirmed on a board.
    std::uint32_t romMaxDataBlock = 0x400;
    // Flash size the ROM assumes until SPI_SET_PARAMS tells it the geometry: a write that
    // reaches beyond it fails with 0x06. 0: no limit. Unconfirmed on a board.
    std::uint32_t romDefaultFlashSize = 2 * 1024 * 1024;
    // The chip's UART receive FIFO in front of our own stub's core: bytes that arrive while it
    // holds this many are lost (rx_overflow_bytes). 0: unbounded. Only on a paced wire, where
    // bytes have arrival times.
    std::uint32_t uartRxFifo = 128;
    // The build of our stub's core the board runs; nullptr: the one linked in.
    const OwnStubCore* ownStubCore = nullptr;
    DeviceTimes times;
};

struct SimReport {
    unsigned resets = 0;              // times EN was held low long enough to reset
    unsigned loaderEntries = 0;       // boots into the ROM serial loader
    unsigned appBoots = 0;            // boots from flash with a valid image header
    unsigned invalidBoots = 0;        // boots from flash that found no valid image header
    unsigned stubStarts = 0;          // stubs started from RAM
    unsigned crashes = 0;             // jumps to an entry outside loaded code
    std::uint64_t lostWriteBytes = 0; // acknowledged, not yet programmed when a reset came
    std::uint64_t programmedBytes = 0;
    std::uint64_t romProgrammedBytes = 0;      // of those, programmed by the ROM loader itself
    std::uint64_t rxOverflowBytes = 0;         // met our stub's UART receive FIFO full: lost
    std::uint32_t baud = 115200;               // the chip's UART rate
    std::uint32_t linkBaud = 115200;           // the rate the host set on its end
    std::map<std::uint8_t, unsigned> commands; // requests received, by code
    std::map<std::string, unsigned> faultsTriggered;
    std::string lastCrash;

    std::string toJson() const;
};

struct SimOutput {
    Nanos start{0};         // when the first bit leaves the chip
    std::uint32_t baud = 0; // the chip's rate for these bytes
    std::vector<std::uint8_t> bytes;
    bool closeLink = false; // the disconnect fault: close the link instead of sending
};

class SimBoard {
public:
    enum class Mode { Reset, Booting, Loader, Stub, App, Halted };

    // Powers the board up at `start` with DTR and RTS released. Throws std::runtime_error when
    // the flash file cannot be loaded.
    explicit SimBoard(SimOptions options, Nanos start = Nanos{0});
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;
    ~SimBoard();

    // --- Inputs, in time order (an earlier time than the board's is taken as the board's) ---

    // One byte from the host, fully received at `arrival`, sent at `baud`; a byte sent at a
    // rate other than the chip's arrives garbled. baud 0: a perfect wire, always the right rate.
    void receive(std::uint8_t byte, Nanos arrival, std::uint32_t baud);
    // The host's modem lines (true = asserted) from `at` on.
    void setLines(Nanos at, bool dtr, bool rts);
    // The rate the host's end of the link runs at (reported; bytes carry their own rate).
    void setLinkBaud(Nanos at, std::uint32_t baud);
    // Lets time pass: runs the device work due up to `t`.
    void advanceTo(Nanos t);
    // Completes pending device work, then writes the flash file and the report.
    void finish(Nanos at);

    // --- Outputs ---

    // The earliest time at which the board has something to do or to send; kNever when idle.
    Nanos nextEventTime() const;
    // Removes and returns the outputs that start at or before `upTo`, in order.
    std::vector<SimOutput> takeOutputs(Nanos upTo);

    // --- State ---
    const std::vector<std::uint8_t>& flash() const { return m_flash.bytes(); }
    const SimReport& report() const { return m_report; }
    Mode mode() const { return m_mode; }
    std::uint32_t chipBaud() const { return m_chipBaud; }
    const SimOptions& options() const { return m_options; }
    // The last failure to write the flash file or the report; empty when none.
    const std::string& ioError() const { return m_ioError; }

    // What a UART reading at `readBaud` makes of a byte sent at `sentBaud`.
    static std::uint8_t garble(std::uint8_t value, std::uint32_t sentBaud, std::uint32_t readBaud);

private:
    struct RxFrame {
        Nanos arrival;
        std::vector<std::uint8_t> bytes;
    };
    struct PendingWrite {
        Nanos end;
        std::uint32_t address;
        std::vector<std::uint8_t> data;
        bool byRom = false;
    };
    struct RamSegment {
        std::uint32_t address;
        std::vector<std::uint8_t> bytes;
        std::uint32_t filled = 0;
    };
    struct MemLoad {
        bool active = false;
        std::uint32_t size = 0;
        std::uint32_t blocks = 0;
        std::uint32_t blockSize = 0;
        std::uint32_t nextSeq = 0;
        std::size_t segment = 0;
    };
    struct WriteSession {
        bool active = false;
        bool compressed = false;
        std::uint32_t offset = 0;
        std::uint32_t size = 0; // uncompressed size (stub, compressed) or erase size
        std::uint32_t blocks = 0;
        std::uint32_t blockSize = 0;
        std::uint32_t nextSeq = 0;
        std::uint32_t produced = 0; // bytes written (or queued for writing) so far
        std::uint32_t erasedTo = 0; // the stub erases just ahead of what it writes
        bool streamEnded = false;
        std::uint8_t failure = 0; // an error found after the block was acknowledged
        bool zlibReady = false;
        z_stream zs{};
    };
    struct Request {
        Nanos at; // when the device starts on it
        std::uint8_t command;
        std::span<const std::uint8_t> data;
        std::uint32_t checksum;
    };

    bool loaderPinLow() const;
    bool enHigh() const { return !(m_rts && !m_dtr); }
    Nanos frameProcessTime() const;
    Nanos nextInternalEvent() const;
    void fireNext(Nanos t);

    void enterReset(Nanos at);
    void sampleBootPin(Nanos at);
    void bootFromFlash(Nanos at);
    std::string bannerText(bool download) const;
    void saveState();

    void handleFrame(Nanos at, const std::vector<std::uint8_t>& frame);
    void handleRom(const Request& r);
    void handleStub(const Request& r);
    void handleCommon(const Request& r, bool stub);

    void cmdSync(const Request& r, bool stub);
    void cmdReadReg(const Request& r, bool stub);
    void cmdWriteReg(const Request& r, bool stub);
    void cmdMemBegin(const Request& r, bool stub);
    void cmdMemData(const Request& r, bool stub);
    void cmdMemEnd(const Request& r, bool stub);
    void cmdChangeBaud(const Request& r, bool stub);
    void cmdMd5(const Request& r, bool stub);
    void cmdFlashBegin(const Request& r, bool stub, bool compressed);
    void cmdFlashData(const Request& r, bool stub, bool compressed);
    void cmdFlashEnd(const Request& r, bool stub, bool compressed);
    void cmdEraseFlash(const Request& r);
    void cmdEraseRegion(const Request& r);
    void cmdRomSpiAttach(const Request& r);
    void cmdRomSpiSetParams(const Request& r);

    void startStub(Nanos at);

    // The project's own flasher stub: when the uploaded image is ours, its portable core, built
    // for the host, answers in place of the stub model above (SimOwnStub.cpp).
    struct OwnStub;
    bool ownStubImage() const;
    std::vector<std::uint8_t> startOwnStub(Nanos at); // returns the core's greeting bytes
    // A byte from the wire, after the line, for our stub's UART.
    void ownStubReceive(std::uint8_t byte, Nanos arrival);
    // When our stub serves a request that came in while it was busy; kNever when none waits.
    Nanos ownStubDue() const;
    void ownStubServe(Nanos at);

    void endWriteSession();
    // Produces the flash bytes of one data block; false with `error` set on a deflate failure or
    // more data than announced.
    bool blockBytes(const Request& r, bool stub, std::vector<std::uint8_t>& out,
                    std::uint8_t& error);
    Nanos eraseTime(std::uint32_t address, std::uint32_t length) const;
    Nanos stubEraseAhead(std::uint32_t upTo);
    Nanos programTime(std::size_t bytes) const;
    // The end of the flash the ROM will write to: the size it knows, within the real chip.
    std::uint64_t romWriteLimit() const;
    void landWrite(const PendingWrite& w);
    Nanos inflateTime(std::size_t bytes) const;

    // Answers at `at` (or when the line is free), in the ROM's or the stub's format, applying
    // the answer faults. Returns the time the answer has left the chip.
    Nanos answer(Nanos at, std::uint8_t command, std::uint32_t value,
                 std::span<const std::uint8_t> output, std::uint8_t error, bool stub,
                 unsigned copies = 1);
    Nanos fail(const Request& r, std::uint8_t error, bool stub) {
        return answer(r.at + turnaround(stub), r.command, stub ? 0 : junk(), {}, error, stub);
    }
    Nanos ok(const Request& r, bool stub, Nanos extra = Nanos{0}) {
        return answer(r.at + turnaround(stub) + extra, r.command, stub ? 0 : junk(), {}, 0, stub);
    }
    Nanos turnaround(bool stub) const {
        return stub ? m_options.times.stubTurnaround : m_options.times.romTurnaround;
    }
    std::uint32_t junk();
    // Sends raw bytes (a SLIP frame or text) from `at`; returns when they have left.
    Nanos emit(Nanos at, std::vector<std::uint8_t> bytes, bool closeLink = false);
    std::uint32_t baudAt(Nanos t) const;
    const Fault* answerFault(std::uint8_t command, FaultKind kind) const;
    const Fault* hasFault(FaultKind kind) const;
    void noteFault(const Fault& f);
    std::uint32_t readRegister(std::uint32_t address) const;

    SimOptions m_options;
    NorFlash m_flash;
    SimReport m_report;
    std::string m_ioError;

    Nanos m_now;
    Mode m_mode = Mode::Reset;
    bool m_dtr = false;
    bool m_rts = false;
    Nanos m_resetAt = kNever;  // EN went low; the chip resets if it stays low until then
    Nanos m_sampleAt = kNever; // EN went high; IO0 decides the boot then
    std::uint32_t m_chipBaud = 115200;
    Nanos m_baudSwitchAt = kNever;
    std::uint32_t m_baudSwitchTo = 0;
    Nanos m_busyUntil{0};
    Nanos m_lineFreeAt{0};
    std::deque<SimOutput> m_outputs;

    bool m_inFrame = false;
    bool m_escape = false;
    bool m_frameBad = false;
    std::vector<std::uint8_t> m_frame;
    std::deque<RxFrame> m_rxFrames;

    std::deque<PendingWrite> m_pending;
    bool m_synced = false;
    std::vector<RamSegment> m_ram;
    MemLoad m_memLoad;
    WriteSession m_write;
    std::map<std::uint32_t, std::uint32_t> m_registers;
    bool m_spiAttached = false;     // the ROM has attached the SPI flash
    std::uint32_t m_romFlashSize{}; // the flash size the ROM believes in (0: no limit)
    std::map<std::uint8_t, std::uint32_t> m_answers; // answers given so far, by command
    // The request arriving, as garble-request follows it: wire bytes since its frame start,
    // requests seen so far by command, and whether this one is to be garbled.
    std::uint32_t m_requestWirePos = 0;
    bool m_requestEscape = false;
    bool m_garbleThisRequest = false;
    std::map<std::uint8_t, std::uint32_t> m_requestsSeen;
    std::uint8_t garbleRequest(std::uint8_t byte);
    std::uint32_t m_junkState = 0x20120707;
    std::shared_ptr<OwnStub> m_ownStub; // shared_ptr: the type is complete only in its own file
};

} // namespace brivan::sim
