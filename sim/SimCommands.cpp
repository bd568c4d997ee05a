// What the ROM loader and the flasher stub do with each request.

#include "sim/SimBoard.h"

#include "sim/SimDetail.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace brivan::sim {

using namespace detail;

namespace {

// The size test comes first, so the four indexed reads stay in bounds. What follows the four fixed
// bytes is 32 bytes of 0x55, which makes up the 36.
bool isSyncPayload(std::span<const std::uint8_t> d) {
    if (d.size() != 36 || d[0] != 0x07 || d[1] != 0x07 || d[2] != 0x12 || d[3] != 0x20)
        return false;
    return std::all_of(d.begin() + 4, d.end(), [](std::uint8_t b) { return b == 0x55; });
}

// The whole range has to lie in one of the two memories; a range that starts in one and ends in
// the other is refused. The end is computed in 64 bits, so an address near 4 GiB plus a large size
// cannot wrap round to a small value and pass.
bool insideRam(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t end = std::uint64_t{address} + size;
    return (address >= kDramStart && end <= kDramEnd) || (address >= kIramStart && end <= kIramEnd);
}

// Multiplies before dividing, so a fraction of a unit is still charged: 256 bytes at 2.8 ms per
// KiB gives 0.7 ms.
Nanos scaled(Nanos perUnit, std::uint64_t amount, std::uint64_t unit) {
    return Nanos{static_cast<std::int64_t>(static_cast<long double>(perUnit.count()) *
                                           static_cast<long double>(amount) /
                                           static_cast<long double>(unit))};
}

} // namespace

// Takes a frame as an 8-byte header (direction 0x00, command, 16-bit length, 32-bit checksum, low
// bytes first) followed by the data. The checks that hold for all commands are made here, then the
// ROM's or the stub's handler runs. A frame that fails the first test gets no answer at all.
void SimBoard::handleFrame(Nanos at, const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 8 || frame[0] != 0x00) return; // not a request: the device ignores it
    const std::uint8_t command = frame[1];
    // Low byte first: 0x10 0x04 means 0x0410, or 1040 bytes, which is a 1 KiB data block behind
    // its 16-byte block header.
    const std::uint16_t size = static_cast<std::uint16_t>(frame[2] | frame[3] << 8);
    const bool stubRuns = m_mode == Mode::Stub;
    // Counted before the SYNC gate and the checks below, so the report includes requests that are
    // then ignored or refused.
    ++m_report.commands[command];
    // The ROM locks onto the host with the SYNC pattern; until then it does not listen.
    if (!stubRuns && m_options.romNeedsSync && !m_synced && command != 0x08) return;

    // Taking the maximum keeps time charged by earlier work from being cut short.
    m_busyUntil = std::max(m_busyUntil, at);
    // The data is a view into `frame` and is valid during this call alone; whatever outlives the
    // call, such as a queued flash write, needs its own copy. The checksum is passed on unchecked,
    // because just the MEM_DATA and FLASH_DATA handlers compare it.
    const Request r{at, command, std::span(frame).subspan(8), le32(frame, 4)};
    // Our own stub takes its bytes through its UART (SimOwnStub.cpp), not as frames.
    if (stubRuns && m_ownStub) return;
    // Past this test the handlers can take r.data.size() as the length the host declared.
    if (size != r.data.size()) {
        fail(r, stubRuns ? stub::kBadLength : rom::kInvalidMessage, stubRuns);
        return;
    }
    // Answered before the dispatch, so the refused command changes no flash, RAM or session state.
    if (const Fault* f = answerFault(command, FaultKind::BadStatus)) {
        noteFault(*f);
        fail(r, stubRuns ? stub::kFailed : rom::kFailed, stubRuns);
        return;
    }
    stubRuns ? handleStub(r) : handleRom(r);
}

// Deals with what is particular to the ROM, then shares handleCommon with the stub. The flash
// commands, MD5 included, fail until cmdRomSpiAttach has set m_spiAttached.
void SimBoard::handleRom(const Request& r) {
    switch (static_cast<SimCommand>(r.command)) {
    case SimCommand::EraseFlash:
    case SimCommand::EraseRegion:
        fail(r, rom::kInvalidMessage, false); // stub-only commands
        return;
    case SimCommand::SpiAttach:
        cmdRomSpiAttach(r);
        return;
    case SimCommand::SpiSetParams:
        cmdRomSpiSetParams(r);
        return;
    case SimCommand::FlashBegin:
    case SimCommand::FlashData:
    case SimCommand::FlashEnd:
    case SimCommand::FlashDeflBegin:
    case SimCommand::FlashDeflData:
    case SimCommand::FlashDeflEnd:
    case SimCommand::SpiFlashMd5:
        // The ROM reaches the flash only once SPI_ATTACH has configured the SPI pins.
        if (!m_spiAttached) {
            fail(r, rom::kFailed, false);
            return;
        }
        handleCommon(r, false);
        return;
    default:
        handleCommon(r, false);
        return;
    }
}

void SimBoard::handleStub(const Request& r) {
    switch (static_cast<SimCommand>(r.command)) {
    case SimCommand::EraseFlash:
        cmdEraseFlash(r);
        return;
    case SimCommand::EraseRegion:
        cmdEraseRegion(r);
        return;
    default:
        handleCommon(r, true);
        return;
    }
}

// Behaviour shared by both loaders. The `stub` flag selects the error codes, the answer format and
// the timing, and in the flash handlers also when erasing and programming happen relative to the
// answer.
void SimBoard::handleCommon(const Request& r, bool stub) {
    switch (static_cast<SimCommand>(r.command)) {
    case SimCommand::Sync:
        cmdSync(r, stub);
        return;
    case SimCommand::ReadReg:
        cmdReadReg(r, stub);
        return;
    case SimCommand::WriteReg:
        cmdWriteReg(r, stub);
        return;
    case SimCommand::MemBegin:
        cmdMemBegin(r, stub);
        return;
    case SimCommand::MemData:
        cmdMemData(r, stub);
        return;
    case SimCommand::MemEnd:
        cmdMemEnd(r, stub);
        return;
    case SimCommand::ChangeBaudrate:
        cmdChangeBaud(r, stub);
        return;
    case SimCommand::SpiFlashMd5:
        cmdMd5(r, stub);
        return;
    case SimCommand::FlashBegin:
        cmdFlashBegin(r, stub, false);
        return;
    case SimCommand::FlashData:
        cmdFlashData(r, stub, false);
        return;
    case SimCommand::FlashEnd:
        cmdFlashEnd(r, stub, false);
        return;
    case SimCommand::FlashDeflBegin:
        cmdFlashBegin(r, stub, true);
        return;
    case SimCommand::FlashDeflData:
        cmdFlashData(r, stub, true);
        return;
    case SimCommand::FlashDeflEnd:
        cmdFlashEnd(r, stub, true);
        return;
    case SimCommand::SpiAttach:
    case SimCommand::SpiSetParams:
        // Reached for the stub alone, since handleRom sends both commands to its own handlers. The
        // payload is not looked at.
        ok(r, stub);
        return;
    case SimCommand::EraseFlash:
    case SimCommand::EraseRegion:
        break;
    }
    // Codes that match no enumerator skip the whole switch and are refused here as well.
    fail(r, stub ? stub::kNotImplemented : rom::kInvalidMessage, stub);
}

// --- Connection ---

void SimBoard::cmdSync(const Request& r, bool stub) {
    if (!isSyncPayload(r.data)) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    // The stub answers once and leaves m_synced alone; the gate in handleFrame applies to the ROM.
    if (stub) {
        ok(r, true);
        return;
    }
    // Opens the gate in handleFrame, so commands other than SYNC are heard from now on.
    m_synced = true;
    answer(r.at + turnaround(false), r.command, junk(), {}, 0, false, m_options.syncReplies);
}

// Registers with simulated contents are computed first, then the ROM's address window; anything
// else reads back what cmdWriteReg stored, or 0 if it was not written.
std::uint32_t SimBoard::readRegister(std::uint32_t address) const {
    const auto& mac = m_options.mac;
    switch (address) {
    case kChipDetectRegister:
        return m_options.chipDetect;
    case kMacWord1:
        // The last four MAC bytes, first of them on top: 24:0A:C4:12:34:56 gives 0xC4123456. The
        // other word holds 0x240A in its low half, with the CRC above it.
        return std::uint32_t{mac[2]} << 24 | std::uint32_t{mac[3]} << 16 |
               std::uint32_t{mac[4]} << 8 | mac[5];
    case kMacWord2:
        return std::uint32_t{macCrc8(mac)} << 16 | std::uint32_t{mac[0]} << 8 | mac[1];
    case kUart0ClockDivider: {
        // The divider is a fixed-point number with four fractional bits, whole part at bit 0 and
        // sixteenths at bit 20. A value of 11111 sixteenths becomes 694 with a fraction of 7. It
        // is worked out from the current m_chipBaud, so it follows a rate change.
        const std::uint64_t sixteenths = std::uint64_t{kRomUartClockHz} * 16 / m_chipBaud;
        return static_cast<std::uint32_t>((sixteenths & 15) << 20 | sixteenths >> 4);
    }
    case kSpi1Cmd: {
        // Every operation is done by the time the next request can ask.
        const auto it = m_registers.find(kSpi1Cmd);
        return it == m_registers.end() ? 0 : it->second & ~kSpiCmdOperations;
    }
    case kSpi1W0: {
        const auto cmd = m_registers.find(kSpi1Cmd);
        // The flash id shows up only while the last command word written has the RDID bit. The
        // test uses the stored word, because a read of kSpi1Cmd has the operation bits masked off.
        // Otherwise the register returns its stored value.
        if (cmd != m_registers.end() && (cmd->second & kSpiCmdRdid) != 0) {
            // The capacity byte is the base-2 logarithm of the size: 4 MiB is 1 << 22, so the byte
            // is 22 (0x16), placed above the type and manufacturer bytes.
            std::uint32_t capacity = 0;
            while ((1u << capacity) < m_flash.physicalSize()) ++capacity;
            return capacity << 16 | kFlashMemoryType << 8 | kFlashManufacturer;
        }
        break;
    }
    default:
        break;
    }
    if (address >= kRomStart && address < kRomEnd) {
        // ENTRY a1, 32 where a documented routine starts; elsewhere code that is not an entry.
        const bool entry = std::find(std::begin(kRomEntries), std::end(kRomEntries), address) !=
                           std::end(kRomEntries);
        // Under the RomMismatch fault the documented addresses fall through to the filler word
        // like the rest of the ROM.
        if (entry && !hasFault(FaultKind::RomMismatch)) return 0x00004136;
        // The filler varies by 4 KiB page, but the mask leaves its low 12 bits at 0x0C0, so it
        // cannot equal the entry instruction word above.
        return 0x0020C0 ^ (address & 0xFF000);
    }
    const auto it = m_registers.find(address);
    return it == m_registers.end() ? 0 : it->second;
}

void SimBoard::cmdReadReg(const Request& r, bool stub) {
    if (r.data.size() != 4) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    answer(r.at + turnaround(stub), r.command, readRegister(le32(r.data, 0)), {}, 0, stub);
}

// The payload is a list of 16-byte records (address, value, mask, delay in microseconds), applied
// in order, so a later record sees the effect of an earlier one. The size test keeps the four
// reads per record in bounds.
void SimBoard::cmdWriteReg(const Request& r, bool stub) {
    if (r.data.empty() || r.data.size() % 16 != 0) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    Nanos delay{0};
    for (std::size_t at = 0; at < r.data.size(); at += 16) {
        const std::uint32_t address = le32(r.data, at);
        const std::uint32_t value = le32(r.data, at + 4);
        const std::uint32_t mask = le32(r.data, at + 8);
        // The delays add up and postpone the answer as a whole. A record whose write is skipped
        // below still contributes its delay.
        delay += std::chrono::microseconds(le32(r.data, at + 12));
        // ROM and eFuse words cannot be written this way.
        if (address == kChipDetectRegister || (address >= kEfuseBase && address < kEfuseEnd))
            continue;
        // Bits outside the mask keep what a read would show: old 0xFF00, value 0x12 and mask 0xFF
        // store 0xFF12. For registers that readRegister computes, such as the UART divider, the
        // stored word does not change later reads.
        const std::uint32_t old = readRegister(address);
        m_registers[address] = (old & ~mask) | (value & mask);
    }
    ok(r, stub, delay);
}

void SimBoard::cmdChangeBaud(const Request& r, bool stub) {
    if (r.data.size() != 8) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    if (const Fault* f = hasFault(FaultKind::RefuseBaud)) {
        noteFault(*f);
        fail(r, stub ? stub::kFailed : rom::kFailed, stub);
        return;
    }
    const std::uint32_t newBaud = le32(r.data, 0);
    const std::uint32_t oldBaud = le32(r.data, 4);
    // With the chip at 115200, a request for 921600 that names 115200 as the old rate gives
    // 921600, while naming 57600 gives 1843200. The product needs 64 bits. An old rate of 0 would
    // divide by zero, so it becomes target 0 and is left to the range check.
    std::uint64_t target = newBaud;
    // The stub derives the UART clock from the rate it is told the line runs at now; a wrong
    // second word gives a wrong new rate.
    if (stub) target = oldBaud == 0 ? 0 : std::uint64_t{newBaud} * m_chipBaud / oldBaud;
    // Both the rate asked for and the rate the stub would really reach have to be in range.
    if (newBaud < kMinBaud || newBaud > kMaxBaud || target < kMinBaud || target > kMaxBaud) {
        fail(r, stub ? stub::kFailed : rom::kInvalidMessage, stub);
        return;
    }
    const Nanos sent = ok(r, stub); // at the old rate
    // The switch counts from the moment the answer has left the chip; switching earlier would send
    // part of the answer at the new rate. The ROM switches at once, the stub after its delay.
    m_baudSwitchAt = sent + (stub ? m_options.times.stubBaudSwitch : Nanos{0});
    m_baudSwitchTo = static_cast<std::uint32_t>(target);
    // Keeps the chip busy until the new rate is in force.
    m_busyUntil = std::max(m_busyUntil, m_baudSwitchAt);
}

// --- SPI flash set-up (ROM; the stub attaches the flash by itself) ---

void SimBoard::cmdRomSpiAttach(const Request& r) {
    if (r.data.size() != 8) {
        fail(r, rom::kInvalidMessage, false);
        return;
    }
    m_spiAttached = true;
    ok(r, false);
}

void SimBoard::cmdRomSpiSetParams(const Request& r) {
    // Flash id, total size, block size, sector size, page size, status mask.
    if (r.data.size() != 24 || le32(r.data, 4) == 0) {
        fail(r, rom::kInvalidMessage, false);
        return;
    }
    // Of the six words just the total size is used. Zero was refused above because here 0 would
    // mean "no limit".
    m_romFlashSize = le32(r.data, 4);
    ok(r, false);
}

// The smaller of the size the ROM believes in and the real chip: 2 MiB believed on a 4 MiB chip
// gives 2 MiB, 8 MiB believed gives 4 MiB.
std::uint64_t SimBoard::romWriteLimit() const {
    const std::uint64_t known = m_romFlashSize == 0 ? UINT64_MAX : m_romFlashSize;
    return std::min<std::uint64_t>(known, m_flash.size());
}

// --- RAM upload ---

void SimBoard::cmdMemBegin(const Request& r, bool stub) {
    const std::uint8_t invalid = stub ? stub::kBadLength : rom::kInvalidMessage;
    if (r.data.size() != 16) {
        fail(r, invalid, stub);
        return;
    }
    const std::uint32_t size = le32(r.data, 0);
    const std::uint32_t blocks = le32(r.data, 4);
    const std::uint32_t blockSize = le32(r.data, 8);
    const std::uint32_t address = le32(r.data, 12);
    // The announced blocks must be able to hold the announced size: 0x1800 bytes in blocks of
    // 0x400 need at least 6. The product is taken in 64 bits so that large counts do not wrap and
    // pass or fail wrongly.
    if (blockSize == 0 || std::uint64_t{blocks} * blockSize < size || !insideRam(address, size)) {
        fail(r, invalid, stub);
        return;
    }
    const std::uint64_t end = std::uint64_t{address} + size;
    // A new upload replaces older segments it overlaps, so cmdMemEnd cannot find an entry in stale
    // code. Segments that merely touch, one ending where the other starts, are both kept, which
    // lets an image be built from several uploads.
    std::erase_if(m_ram, [&](const RamSegment& s) {
        return s.address < end && address < s.address + s.bytes.size();
    });
    m_ram.push_back({address, std::vector<std::uint8_t>(size, 0), 0});
    // The segment is remembered by index, since growing the vector may move its elements. The
    // index is taken after the erase above, which shifts positions.
    m_memLoad = {true, size, blocks, blockSize, 0, m_ram.size() - 1};
    ok(r, stub);
}

void SimBoard::cmdMemData(const Request& r, bool stub) {
    const std::uint8_t invalid = stub ? stub::kBadLength : rom::kInvalidMessage;
    // Each data request starts with a 16-byte header: block length, sequence number and two words
    // that are not read here. Testing for 16 bytes first keeps the subtraction from wrapping.
    if (r.data.size() < 16 || le32(r.data, 0) != r.data.size() - 16) {
        fail(r, invalid, stub);
        return;
    }
    const auto block = r.data.subspan(16);
    if (r.checksum != blockChecksum(block)) {
        fail(r, stub ? stub::kBadChecksum : rom::kBadChecksum, stub);
        return;
    }
    const std::uint32_t seq = le32(r.data, 4);
    // Blocks have to come in exact order; a repeated or skipped number is refused and leaves the
    // load as it was.
    if (!m_memLoad.active || seq != m_memLoad.nextSeq || block.size() > m_memLoad.blockSize) {
        fail(r, invalid, stub);
        return;
    }
    RamSegment& segment = m_ram[m_memLoad.segment];
    // Guards the copy below: the blocks together may not exceed the size given at MEM_BEGIN, even
    // if each one is within the block size.
    if (segment.filled + block.size() > segment.bytes.size()) {
        fail(r, invalid, stub);
        return;
    }
    std::copy(block.begin(), block.end(), segment.bytes.begin() + segment.filled);
    // Marks how far real code reaches; cmdMemEnd accepts an entry point below this mark and not in
    // the zero-filled rest.
    segment.filled += static_cast<std::uint32_t>(block.size());
    ++m_memLoad.nextSeq;
    ok(r, stub);
}

void SimBoard::cmdMemEnd(const Request& r, bool stub) {
    if (r.data.size() != 8) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    const std::uint32_t stay = le32(r.data, 0);
    const std::uint32_t entry = le32(r.data, 4);
    m_memLoad.active = false;
    // The request is acknowledged before the jump, so the host sees success even when the entry
    // point then crashes the chip.
    const Nanos sent = ok(r, stub);
    // A non-zero first word just closes the upload and stays in the running loader.
    if (stay != 0) return;

    // The entry must fall in the filled part of a segment that starts in instruction RAM. With
    // 0x200 bytes filled, offset 0x1FF is accepted and 0x200 is not. Testing entry >= s.address
    // first keeps the unsigned subtraction from wrapping.
    const bool inCode = std::any_of(m_ram.begin(), m_ram.end(), [&](const RamSegment& s) {
        return s.address >= kIramStart && s.address < kIramEnd && entry >= s.address &&
               entry - s.address < s.filled;
    });
    if (inCode) {
        startStub(sent);
        return;
    }
    // The jump lands on no loaded code: the chip takes an exception and stops.
    char text[200];
    std::snprintf(text, sizeof text,
                  "Guru Meditation Error: Core  0 panic'ed (InstrFetchProhibited). "
                  "Exception was unhandled.\r\nPC      : 0x%08x\r\n",
                  static_cast<unsigned>(entry));
    char crash[64];
    std::snprintf(crash, sizeof crash, "entry 0x%08X is outside loaded code",
                  static_cast<unsigned>(entry));
    m_report.lastCrash = crash;
    ++m_report.crashes;
    m_mode = Mode::Halted;
    // Going through a string cuts the text at its terminator, so the unused tail of the buffer is
    // not sent.
    const std::string s = text;
    emit(sent + m_options.times.stubStart, {s.begin(), s.end()});
}

// `at` is when the MEM_END answer has left the chip. The mode changes right away, while the
// greeting follows after stubStart and the chip counts as busy until then.
void SimBoard::startStub(Nanos at) {
    m_mode = Mode::Stub;
    ++m_report.stubStarts;
    // A write begun under the ROM does not carry over to the stub; this also frees its inflater.
    // Writes already queued in m_pending are not touched.
    endWriteSession();
    std::vector<std::uint8_t> frame{0xC0, 'O', 'H', 'A', 'I', 0xC0};
    if (ownStubImage())
        frame = startOwnStub(at);
    else
        m_ownStub.reset();
    const Nanos greet = at + m_options.times.stubStart;
    m_busyUntil = std::max(m_busyUntil, greet);
    // The stub is running at this point and just stays quiet; requests are still handled as usual.
    if (const Fault* f = hasFault(FaultKind::NoGreeting)) {
        noteFault(*f);
        return;
    }
    if (const Fault* f = hasFault(FaultKind::BadGreeting)) {
        noteFault(*f);
        // Index 4 is the last letter, after the 0xC0 delimiter and "OHA".
        frame[4] = 'J';
    }
    emit(greet, std::move(frame));
}

// --- Flash ---

Nanos SimBoard::eraseTime(std::uint32_t address, std::uint32_t length) const {
    // Rounds the range out to whole sectors and uses the block time where an aligned 64 KiB fits.
    // With the default times, 0x12000 bytes at 0xF000 take one sector, one block and one sector:
    // 45 + 150 + 45 = 240 ms.
    Nanos t{0};
    std::uint64_t a = alignDown(address, NorFlash::kSectorSize);
    const std::uint64_t end = alignUp(std::uint64_t{address} + length, NorFlash::kSectorSize);
    while (a < end) {
        if (a % NorFlash::kBlockSize == 0 && a + NorFlash::kBlockSize <= end) {
            t += m_options.times.blockErase;
            a += NorFlash::kBlockSize;
        } else {
            t += m_options.times.sectorErase;
            a += NorFlash::kSectorSize;
        }
    }
    return t;
}

// The stub erases just ahead of what it writes: whole 64 KiB blocks where the announced region
// covers them, 4 KiB sectors elsewhere.
Nanos SimBoard::stubEraseAhead(std::uint32_t upTo) {
    // Two limits are in play: regionEnd, the end of the announced write, decides whether a whole
    // block may be erased, while `end` below is how far this data needs the flash erased.
    const std::uint64_t regionEnd = std::min<std::uint64_t>(
        alignUp(std::uint64_t{m_write.offset} + m_write.size, NorFlash::kSectorSize),
        m_flash.size());
    const std::uint64_t end =
        std::min<std::uint64_t>(alignUp(upTo, NorFlash::kSectorSize), m_flash.size());
    Nanos t{0};
    while (m_write.erasedTo < end) {
        std::uint32_t step = NorFlash::kSectorSize;
        // A block erase can run well past the current data, and the blocks that follow then cost
        // no erase time. For 0x20000 bytes at 0x10000, the first 16 KiB erase all 64 KiB up to
        // 0x20000 and the next three pieces erase nothing.
        if (m_write.erasedTo % NorFlash::kBlockSize == 0 &&
            std::uint64_t{m_write.erasedTo} + NorFlash::kBlockSize <= regionEnd)
            step = NorFlash::kBlockSize;
        // The flash content changes at once and the caller charges the time. Erasing starts at
        // erasedTo, beyond the data of earlier blocks, so it does not wipe what this write has
        // already queued.
        m_flash.erase(m_write.erasedTo, step);
        t +=
            step == NorFlash::kBlockSize ? m_options.times.blockErase : m_options.times.sectorErase;
        m_write.erasedTo += step;
    }
    return t;
}

Nanos SimBoard::programTime(std::size_t bytes) const {
    return scaled(m_options.times.programPerKiB, bytes, 1024);
}

Nanos SimBoard::inflateTime(std::size_t bytes) const {
    return scaled(m_options.times.inflatePerKiB, bytes, 1024);
}

void SimBoard::endWriteSession() {
    // The inflater's memory has to be released before the session is overwritten, or its pointer
    // is lost. zlibReady records whether there is something to free, so calling this without a
    // session is harmless.
    if (m_write.zlibReady) inflateEnd(&m_write.zs);
    m_write = WriteSession{};
}

void SimBoard::cmdFlashBegin(const Request& r, bool stub, bool compressed) {
    const std::uint8_t invalid = stub ? stub::kBadLength : rom::kInvalidMessage;
    // 16 bytes on the ESP32; later chips add a fifth word.
    if (r.data.size() != 16 && r.data.size() != 20) {
        fail(r, invalid, stub);
        return;
    }
    const std::uint32_t size = le32(r.data, 0);
    const std::uint32_t blocks = le32(r.data, 4);
    const std::uint32_t blockSize = le32(r.data, 8);
    const std::uint32_t offset = le32(r.data, 12);
    if (blockSize == 0) {
        fail(r, invalid, stub);
        return;
    }
    // The range checks come before endWriteSession, so a BEGIN refused up to here leaves an
    // earlier write session open.
    if (!m_flash.contains(offset, size)) {
        fail(r, stub ? stub::kOutOfRange : rom::kInvalidMessage, stub);
        return;
    }
    if (!stub && std::uint64_t{offset} + size > romWriteLimit()) {
        fail(r, rom::kFailed, false);
        return;
    }
    endWriteSession();
    m_write.active = true;
    m_write.compressed = compressed;
    m_write.offset = offset;
    m_write.size = size;
    m_write.blocks = blocks;
    m_write.blockSize = blockSize;
    // Erasing works in whole sectors, so it starts at or before the offset: 0x1100 starts at
    // 0x1000, and the bytes from 0x1000 up to the offset are lost too.
    m_write.erasedTo = alignDown(offset, NorFlash::kSectorSize);
    if (compressed) {
        // The stream is initialised in place inside m_write and stays there, because zlib's state
        // refers back to its z_stream and would not survive a copy.
        m_write.zlibReady = inflateInit(&m_write.zs) == Z_OK;
        if (!m_write.zlibReady) {
            endWriteSession();
            fail(r, stub ? stub::kFailed : rom::kFailed, stub);
            return;
        }
    }
    // The stub answers without erasing; stubEraseAhead does that as data arrives.
    if (stub) {
        ok(r, true);
        return;
    }
    // The ROM erases the whole announced region before it answers.
    Nanos erase = eraseTime(offset, size);
    // The fault's duration replaces the computed time instead of adding to it. An empty region
    // does not trigger it.
    if (const Fault* f = hasFault(FaultKind::SlowErase); f && size != 0) {
        noteFault(*f);
        erase = f->duration;
    }
    const std::uint64_t end = std::min<std::uint64_t>(
        alignUp(std::uint64_t{offset} + size, NorFlash::kSectorSize), m_flash.size());
    // The content is erased now, and the time it takes is charged by delaying the answer.
    m_flash.erase(m_write.erasedTo, static_cast<std::uint32_t>(end - m_write.erasedTo));
    m_write.erasedTo = static_cast<std::uint32_t>(end);
    ok(r, false, erase);
}

bool SimBoard::blockBytes(const Request& r, bool stub, std::vector<std::uint8_t>& out,
                          std::uint8_t& error) {
    const auto block = r.data.subspan(16);
    // The stub writes no more than announced; the ROM no further than the flash goes.
    const std::uint64_t start = std::uint64_t{m_write.offset} + m_write.produced;
    const std::uint64_t romLimit = romWriteLimit();
    // For the stub, 1000 bytes announced and 900 produced leave 100; `produced` cannot pass
    // `size`, since accepted blocks fit the room. The ROM's limit can shrink through a
    // SPI_SET_PARAMS in the middle of a write, hence the comparison before subtracting.
    const std::uint64_t room =
        stub ? m_write.size - m_write.produced : (start < romLimit ? romLimit - start : 0);
    // The ROM's error depends on what stops it: the flash size it believes in, or the end of the
    // real chip.
    const std::uint8_t tooMuch = stub                        ? stub::kTooMuchData
                                 : romLimit < m_flash.size() ? rom::kFailed
                                                             : rom::kInvalidMessage;
    if (!m_write.compressed) {
        if (block.size() > room) {
            error = tooMuch;
            return false;
        }
        out.assign(block.begin(), block.end());
        return true;
    }
    const std::uint8_t badStream = stub ? stub::kInflateError : rom::kDeflateError;
    // Once the stream has ended, an empty block is still accepted, but a block with data is an
    // error.
    if (m_write.streamEnded) {
        error = block.empty() ? 0 : badStream;
        return block.empty();
    }
    z_stream& zs = m_write.zs;
    // zlib declares next_in without const but does not write to the input.
    zs.next_in = const_cast<Bytef*>(block.data());
    zs.avail_in = static_cast<uInt>(block.size());
    std::array<std::uint8_t, 16384> chunk;
    for (;;) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), chunk.begin(), chunk.end() - zs.avail_out);
        // Checked after every 16 KiB chunk, so a small block that expands enormously is stopped at
        // most one chunk past the room.
        if (out.size() > room) {
            error = tooMuch;
            return false;
        }
        if (rc == Z_STREAM_END) {
            m_write.streamEnded = true;
            // Bytes left over behind the end of the stream in the same block count as a broken
            // stream.
            if (zs.avail_in != 0) {
                error = badStream;
                return false;
            }
            return true;
        }
        if (rc == Z_BUF_ERROR) return true; // all input taken, waiting for the next block
        if (rc != Z_OK) {
            error = badStream;
            return false;
        }
        // Spare room in the chunk means the inflater has nothing held back. If the chunk was
        // filled exactly, output may still be waiting, so the loop goes round again even without
        // input.
        if (zs.avail_in == 0 && zs.avail_out != 0) return true;
    }
}

// The two loaders differ in order. The stub acknowledges a checked block first and then inflates,
// erases and programs it; the ROM does its work first and answers when the bytes are in flash.
void SimBoard::cmdFlashData(const Request& r, bool stub, bool compressed) {
    const std::uint8_t invalid = stub ? stub::kBadLength : rom::kInvalidMessage;
    if (r.data.size() < 16 || le32(r.data, 0) != r.data.size() - 16) {
        fail(r, invalid, stub);
        return;
    }
    const auto block = r.data.subspan(16);
    if (!stub && m_options.romMaxDataBlock != 0 && block.size() > m_options.romMaxDataBlock) {
        fail(r, rom::kInvalidMessage, false);
        return;
    }
    if (r.checksum != blockChecksum(block)) {
        fail(r, stub ? stub::kBadChecksum : rom::kBadChecksum, stub);
        return;
    }
    if (!m_write.active || m_write.compressed != compressed) {
        fail(r, stub ? stub::kNotWriting : rom::kInvalidMessage, stub);
        return;
    }
    // A stored failure answers every further data block of this session, until an END or a new
    // BEGIN closes it.
    if (m_write.failure != 0) {
        fail(r, m_write.failure, stub);
        return;
    }
    const std::uint32_t seq = le32(r.data, 4);
    // Numbers run from 0 to blocks - 1 without gaps or repeats. For a compressed write the block
    // size limits the compressed bytes, not what they inflate to.
    if (seq != m_write.nextSeq || seq >= m_write.blocks || block.size() > m_write.blockSize) {
        fail(r, stub ? stub::kBadSequence : rom::kInvalidMessage, stub);
        return;
    }

    std::vector<std::uint8_t> bytes;
    std::uint8_t error = 0;
    const std::uint32_t address = m_write.offset + m_write.produced;
    if (stub) {
        // Acknowledged as soon as it is checked; inflated and written while the next arrives.
        const Nanos ack = r.at + turnaround(true);
        answer(ack, r.command, 0, {}, 0, true);
        // Advanced before inflating, since the host has already been told the block was accepted.
        ++m_write.nextSeq;
        if (!blockBytes(r, true, bytes, error)) {
            m_write.failure = error; // reported with the next request of this write
            return;
        }
        // With the default times, an uncompressed 16 KiB block that opens a fresh 64 KiB block
        // costs 150 ms of erase and 44.8 ms of programming; the next one costs just the 44.8 ms.
        const Nanos work = inflateTime(compressed ? bytes.size() : 0) +
                           stubEraseAhead(address + static_cast<std::uint32_t>(bytes.size())) +
                           programTime(bytes.size());
        // Has to come before the push below, which moves the bytes out and with them their size.
        m_write.produced += static_cast<std::uint32_t>(bytes.size());
        if (!bytes.empty()) m_pending.push_back({ack + work, address, std::move(bytes)});
        // The chip is busy until the bytes land, so the next request is held back although this
        // one is already acknowledged.
        m_busyUntil = std::max(m_busyUntil, ack + work);
        return;
    }
    if (!blockBytes(r, false, bytes, error)) {
        fail(r, error, false);
        return;
    }
    // No erase time here, as the ROM erased the region at BEGIN.
    const Nanos work = inflateTime(compressed ? bytes.size() : 0) + programTime(bytes.size());
    const Nanos done = r.at + turnaround(false) + work;
    m_write.produced += static_cast<std::uint32_t>(bytes.size());
    ++m_write.nextSeq;
    // The write lands at `done`, the same time from which ok() below sends the answer. The last
    // field marks it as programmed by the ROM.
    if (!bytes.empty()) m_pending.push_back({done, address, std::move(bytes), true});
    ok(r, false, work);
}

void SimBoard::cmdFlashEnd(const Request& r, bool stub, bool compressed) {
    if (r.data.size() != 4) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    // Pending writes are done by now: the request waited for them like every other.
    if (!m_write.active) {
        // An END without an open write succeeds and does nothing.
        ok(r, stub);
        return;
    }
    // The first matching error wins: wrong kind of END, then a failure kept from an acknowledged
    // block, then missing data. Completeness is checked for the stub's compressed writes alone:
    // 4096 bytes announced and 4000 produced is an error.
    std::uint8_t error = 0;
    if (m_write.compressed != compressed)
        error = stub ? stub::kNotWriting : rom::kInvalidMessage;
    else if (m_write.failure != 0)
        error = m_write.failure;
    else if (stub && compressed && (!m_write.streamEnded || m_write.produced != m_write.size))
        error = stub::kNotEnoughData;
    // Closed on failure too, so a stored error is reported by this END and a second END succeeds.
    endWriteSession();
    if (error != 0)
        fail(r, error, stub);
    else
        ok(r, stub);
}

void SimBoard::cmdEraseFlash(const Request& r) {
    if (!r.data.empty()) {
        fail(r, stub::kBadLength, true);
        return;
    }
    Nanos t = m_options.times.chipEraseBase;
    // The blocks in use have to be counted before the erase below blanks them. Three used blocks
    // take 2 s + 3 * 350 ms = 3.05 s by default. The minimum covers a last block shorter than 64
    // KiB.
    for (std::uint32_t a = 0; a < m_flash.size(); a += NorFlash::kBlockSize)
        if (!m_flash.isBlank(a, std::min(NorFlash::kBlockSize, m_flash.size() - a)))
            t += m_options.times.chipErasePerUsedBlock;
    if (const Fault* f = hasFault(FaultKind::SlowErase)) {
        noteFault(*f);
        t = f->duration;
    }
    m_flash.erase(0, m_flash.size());
    ok(r, true, t);
}

void SimBoard::cmdEraseRegion(const Request& r) {
    if (r.data.size() != 8) {
        fail(r, stub::kBadLength, true);
        return;
    }
    const std::uint32_t offset = le32(r.data, 0);
    const std::uint32_t size = le32(r.data, 4);
    // Both values must be whole sectors, so the rounding in eraseTime adds nothing and no
    // neighbouring data is erased.
    if (offset % NorFlash::kSectorSize != 0 || size % NorFlash::kSectorSize != 0) {
        fail(r, stub::kBadLength, true);
        return;
    }
    if (!m_flash.contains(offset, size)) {
        fail(r, stub::kOutOfRange, true);
        return;
    }
    Nanos t = eraseTime(offset, size);
    // Unlike at FLASH_BEGIN, the fault applies here even to a size of 0.
    if (const Fault* f = hasFault(FaultKind::SlowErase)) {
        noteFault(*f);
        t = f->duration;
    }
    m_flash.erase(offset, size);
    ok(r, true, t);
}

void SimBoard::cmdMd5(const Request& r, bool stub) {
    if (r.data.size() != 16) {
        fail(r, stub ? stub::kBadLength : rom::kInvalidMessage, stub);
        return;
    }
    const std::uint32_t address = le32(r.data, 0);
    const std::uint32_t size = le32(r.data, 4);
    if (!m_flash.contains(address, size)) {
        fail(r, stub ? stub::kOutOfRange : rom::kInvalidMessage, stub);
        return;
    }
    const auto digest = m_flash.md5(address, size);
    std::vector<std::uint8_t> out;
    // The stub returns the 16 raw digest bytes, the ROM 32 lower-case hex characters: 0x3F becomes
    // '3' and 'f'.
    if (stub) {
        out.assign(digest.begin(), digest.end());
    } else {
        static const char* digits = "0123456789abcdef";
        for (std::uint8_t b : digest) {
            out.push_back(static_cast<std::uint8_t>(digits[b >> 4]));
            out.push_back(static_cast<std::uint8_t>(digits[b & 0xF]));
        }
    }
    // Time grows with the size: by default 4 MiB take 8 s in the ROM and 2.4 s in the stub.
    const Nanos t = scaled(stub ? m_options.times.stubMd5PerMiB : m_options.times.romMd5PerMiB,
                           size, 1024 * 1024);
    answer(r.at + turnaround(stub) + t, r.command, stub ? 0 : junk(), out, 0, stub);
}

} // namespace brivan::sim
