// The project's own flasher stub on the simulated board: its portable core, compiled for the
// host, does the work; the board supplies the hardware (flash, registers, UART) and sends the
// core's answers through its usual answer path, so that the answer faults apply.
//
// The core is as strict as on the chip. Bytes from the wire go into a receive FIFO of the
// chip's size, each at its arrival time, and the core takes them only where it reads its UART.
// It runs on a device clock that charges its work (inflating and MD5 at the measured
// instruction counts; programming and erasing at the flash's times), so its reads fall where
// they would on the chip. A byte that finds the FIFO full is lost, and the core sees the stream
// with the hole.
//
// The core runs a stretch of work (a request, the block it acknowledged) at once, ahead of the
// board's time, noting when it reads the UART; what the wire brings meanwhile goes through the
// FIFO against those reads. A request it completes is served when the stretch is over. Erases
// and programs run on in the flash while the core goes on, into the next stretch too; the core
// waits for them where it looks at the busy flash twice without work between.

#include "sim/SimBoard.h"

#include "flash/stubs/src/stub_core.h"
#include "sim/SimDetail.h"

#include <algorithm>
#include <cstring>

namespace brivan::sim {

using namespace detail;

namespace {

// The identification our image carries at the start of its data segment.
constexpr std::string_view kOwnStubIdent = "brivan-stub ";

constexpr OwnStubCore kLinkedCore{stub_init,  stub_greet, stub_rx, stub_poll,
                                  &stub_inflate_bits_read, &stub_inflate_steps};

Nanos scaledTime(Nanos perUnit, std::uint64_t amount, std::uint64_t unit) {
    return Nanos{static_cast<std::int64_t>(static_cast<long double>(perUnit.count()) *
                                           static_cast<long double>(amount) /
                                           static_cast<long double>(unit))};
}

} // namespace

struct SimBoard::OwnStub {
    OwnStub(SimBoard& b, Nanos start)
        : board(b), fns(b.m_options.ownStubCore ? *b.m_options.ownStubCore : kLinkedCore),
          core(std::make_unique<::stub>()), now(start), idleFrom(start) {
        hal.ctx = this;
        hal.tx = [](void* c, const std::uint8_t* p, std::uint32_t n) { self(c).transmit(p, n); };
        hal.rx = [](void* c) { return self(c).read(); };
        hal.erase = [](void* c, std::uint32_t a, std::uint32_t n) { return self(c).erase(a, n); };
        hal.busy = [](void* c) { return self(c).busy(); };
        hal.write = [](void* c, std::uint32_t a, const std::uint8_t* p, std::uint32_t n) {
            return self(c).write(a, p, n);
        };
        hal.read = [](void* c, std::uint32_t a, std::uint8_t* p, std::uint32_t n) {
            return self(c).readFlash(a, p, n);
        };
        hal.read_reg = [](void* c, std::uint32_t a) { return self(c).board.readRegister(a); };
        hal.write_reg = [](void* c, std::uint32_t a, std::uint32_t v) {
            // ROM and eFuse words cannot be written this way.
            if (a == kChipDetectRegister || (a >= kEfuseBase && a < kEfuseEnd)) return;
            self(c).board.m_registers[a] = v;
        };
        hal.delay_us = [](void* c, std::uint32_t us) {
            self(c).settle();
            self(c).now += std::chrono::microseconds(us);
        };
        hal.set_baud = [](void* c, std::uint32_t newBaud, std::uint32_t oldBaud) {
            self(c).baudRequest = {newBaud, oldBaud};
        };
        hal.clock_us = [](void* c) {
            self(c).settle();
            return static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(self(c).now).count());
        };
        fns.init(core.get(), &hal, board.m_flash.size());
        bitsSeen = *fns.inflateBitsRead;
        stepsSeen = *fns.inflateSteps;
    }

    OwnStub(const OwnStub&) = delete;
    OwnStub& operator=(const OwnStub&) = delete;

    static OwnStub& self(void* ctx) { return *static_cast<OwnStub*>(ctx); }
    const DeviceTimes& times() const { return board.m_options.times; }

    // Charges the inflating done since the last call into the board, from the core's counts of
    // its work.
    void settle() {
        const std::uint32_t total = core->inf.total;
        if (total < inflated) inflated = 0; // a new stream
        const std::uint64_t bits = *fns.inflateBitsRead, steps = *fns.inflateSteps;
        now += times().cpuTime((bits - bitsSeen) * times().inflateInstructionsPerBit +
                               (steps - stepsSeen) * times().inflateInstructionsPerStep +
                               std::uint64_t{total - inflated} *
                                   times().inflateInstructionsPerOutputByte);
        inflated = total;
        bitsSeen = bits;
        stepsSeen = steps;
    }

    // The core looks at its UART: within a stretch nothing new is known yet; the read is noted.
    int read() {
        settle();
        noteReading(now, now);
        return -1;
    }

    void noteReading(Nanos from, Nanos to) {
        if (!reading.empty() && reading.back().second >= from) {
            reading.back().second = std::max(reading.back().second, to);
            return;
        }
        reading.push_back({from, to});
    }

    void transmit(const std::uint8_t* p, std::uint32_t n) {
        settle();
        for (std::uint32_t i = 0; i < n; ++i) {
            txFrame.push_back(p[i]);
            if (p[i] != 0xC0) continue;
            if (txFrame.size() > 2) {
                frames.push_back({now, txFrame});
                txFrame.clear();
            } else {
                txFrame.assign(1, 0xC0);
            }
        }
    }

    int erase(std::uint32_t address, std::uint32_t size) {
        settle();
        const bool chip = size == 0;
        if (chip) {
            address = 0;
            size = board.m_flash.size();
        }
        if (!board.m_flash.contains(address, size)) return -1;
        Nanos t = times().sectorErase;
        if (size == NorFlash::kBlockSize) t = times().blockErase;
        if (chip) {
            t = times().chipEraseBase;
            for (std::uint32_t a = 0; a < size; a += NorFlash::kBlockSize)
                if (!board.m_flash.isBlank(a, std::min(NorFlash::kBlockSize, size - a)))
                    t += times().chipErasePerUsedBlock;
        }
        // The erase commands (not the erasing ahead of writes) take the slow-erase fault's time.
        const bool eraseCommand = command == static_cast<std::uint8_t>(SimCommand::EraseFlash) ||
                                  command == static_cast<std::uint8_t>(SimCommand::EraseRegion);
        if (const Fault* f = eraseCommand ? board.hasFault(FaultKind::SlowErase) : nullptr) {
            if (!slowEraseCharged) board.noteFault(*f);
            t = slowEraseCharged ? Nanos{0} : Nanos{f->duration};
            slowEraseCharged = true;
        }
        board.m_flash.erase(address, size);
        flashDone = now + t;
        return 0;
    }

    // A look at the busy flash right after the last one, with no work between, is the core
    // waiting: until the flash is done, reading its UART all along (it polls both in one loop).
    int busy() {
        settle();
        if (now >= flashDone) return 0;
        if (now == lastLook) {
            noteReading(now, flashDone);
            now = flashDone;
        }
        lastLook = now;
        return 1;
    }

    // The program runs on in the flash while the core goes on; it lands when it is done: a
    // reset before then loses it.
    int write(std::uint32_t address, const std::uint8_t* p, std::uint32_t n) {
        settle();
        if (!board.m_flash.contains(address, n)) return -1;
        flashDone = std::max(now, flashDone) + board.programTime(n);
        board.m_pending.push_back({flashDone, address, std::vector<std::uint8_t>(p, p + n)});
        return 0;
    }

    int readFlash(std::uint32_t address, std::uint8_t* p, std::uint32_t n) {
        settle();
        if (!board.m_flash.contains(address, n)) return -1;
        // What the flash has programmed by the core's time is there to read; the board, behind
        // the core, would land it later.
        while (!board.m_pending.empty() && board.m_pending.front().end <= now) {
            board.landWrite(board.m_pending.front());
            board.m_pending.pop_front();
        }
        std::memcpy(p, board.m_flash.bytes().data() + address, n);
        // The chip's MD5 of what it read, at our core's measured cost, or the board's model's
        // when no CPU clock is set.
        now += times().cpuMhz != 0
                   ? times().cpuTime(times().md5InstructionsPerMiB * n / (1024 * 1024))
                   : scaledTime(times().stubMd5PerMiB, n, 1024 * 1024);
        return 0;
    }

    // Sends the frames the core has transmitted, each when it was transmitted; returns the time
    // the last one has left the chip.
    Nanos deliver() {
        Nanos sent = now;
        for (auto& [at, wire] : frames) {
            std::vector<std::uint8_t> packet;
            for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
                if (wire[i] == 0xDB && i + 2 < wire.size()) {
                    ++i;
                    packet.push_back(wire[i] == 0xDC ? 0xC0 : 0xDB);
                } else {
                    packet.push_back(wire[i]);
                }
            }
            if (packet.size() < 10) continue;
            sent =
                board.answer(at, packet[1], le32(packet, 4),
                             std::span(packet).subspan(8, packet.size() - 10), packet.back(), true);
        }
        frames.clear();
        return sent;
    }

    // Hands a byte that came through the FIFO to the core, watching the frames as the board's
    // report counts them; a request that the bad-status fault refuses does nothing.
    void feed(std::uint8_t byte, Nanos at) {
        if (byte == 0xC0) {
            if (frameLen >= 8 && frameHead[0] == 0x00) {
                const std::uint8_t cmd = frameHead[1];
                ++board.m_report.commands[cmd];
                if (const Fault* f = board.answerFault(cmd, FaultKind::BadStatus)) {
                    board.noteFault(*f);
                    const std::uint8_t spoil[2] = {0xDB, 0x00}; // a broken escape: dropped
                    fns.rx(core.get(), spoil[0]);
                    fns.rx(core.get(), spoil[1]);
                    board.answer(std::max(at, idleFrom) + times().stubTurnaround, cmd, 0, {},
                                 stub::kFailed, true);
                }
            }
            frameLen = 0;
            frameEscape = false;
        } else if (frameEscape) {
            frameEscape = false;
            if (frameLen < frameHead.size()) frameHead[frameLen] = byte == 0xDC ? 0xC0 : 0xDB;
            ++frameLen;
        } else if (byte == 0xDB) {
            frameEscape = true;
        } else {
            if (frameLen < frameHead.size()) frameHead[frameLen] = byte;
            ++frameLen;
        }
        fns.rx(core.get(), byte);
    }

    // Runs the core from `start` until it waits for input again.
    void runStretch(Nanos start) {
        now = std::max(now, start);
        command = core->rx_len >= 2 ? core->rx[1] : 0;
        slowEraseCharged = false;
        baudRequest.reset();
        while (fns.poll(core.get()) != 0) {
        }
        settle();
        idleFrom = now;
    }

    SimBoard& board;
    OwnStubCore fns;
    stub_hal hal{};
    std::unique_ptr<::stub> core;
    Nanos now;                // device time of the work in hand
    Nanos idleFrom;           // from then on the core reads its UART all the time
    Nanos flashDone{0};       // the flash is busy erasing or programming until then
    Nanos lastLook{-1};       // the core's last look at the busy flash
    std::uint32_t inflated{}; // output of the stream charged so far
    std::uint64_t bitsSeen{}, stepsSeen{}; // the core's work counts charged so far
    std::uint8_t command = 0; // the request being served
    bool slowEraseCharged = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> baudRequest;
    std::vector<std::uint8_t> txFrame;
    std::vector<std::pair<Nanos, std::vector<std::uint8_t>>> frames;
    // The receive side.
    std::deque<std::pair<Nanos, Nanos>> reading; // the core's UART reads to come, [from, to]
    std::uint32_t inFifo = 0;                    // bytes in the FIFO since the last read
    std::array<std::uint8_t, 8> frameHead{};          // of the request on its way in
    std::size_t frameLen = 0;
    bool frameEscape = false;
};

bool SimBoard::ownStubImage() const {
    return std::any_of(m_ram.begin(), m_ram.end(), [](const RamSegment& s) {
        return s.filled >= kOwnStubIdent.size() &&
               std::equal(kOwnStubIdent.begin(), kOwnStubIdent.end(), s.bytes.begin());
    });
}

std::vector<std::uint8_t> SimBoard::startOwnStub(Nanos at) {
    // The ROM stops reading its UART when it jumps to the stub; the stub reads once it runs.
    m_ownStub = std::make_shared<OwnStub>(*this, at + m_options.times.stubStart);
    m_ownStub->fns.greet(m_ownStub->core.get());
    std::vector<std::uint8_t> greeting;
    for (const auto& frame : m_ownStub->frames)
        greeting.insert(greeting.end(), frame.second.begin(), frame.second.end());
    m_ownStub->frames.clear();
    return greeting;
}

// A byte's fate is settled when it arrives: the core's reads before then are known, since it
// has run every stretch that started earlier. The core takes it at once (for its decoder, the
// order of bytes is all that counts); a request it completes waits until the core is idle.
void SimBoard::ownStubReceive(std::uint8_t byte, Nanos arrival) {
    OwnStub& o = *m_ownStub;
    // Every read that ended before this byte emptied the FIFO; so does waiting idle.
    while (!o.reading.empty() && o.reading.front().second < arrival) {
        o.reading.pop_front();
        o.inFifo = 0;
    }
    const bool idle = arrival >= o.idleFrom;
    if (idle) o.inFifo = 0;
    const bool readAtOnce = idle || (!o.reading.empty() && o.reading.front().first <= arrival);
    if (!readAtOnce) {
        if (m_options.uartRxFifo != 0 && m_options.times.paceWire &&
            o.inFifo >= m_options.uartRxFifo) {
            ++m_report.rxOverflowBytes;
            return;
        }
        ++o.inFifo;
    }
    o.feed(byte, std::max(arrival, o.idleFrom));
    if (idle && o.core->held) ownStubServe(arrival);
}

Nanos SimBoard::ownStubDue() const {
    return m_ownStub && m_ownStub->core->held ? m_ownStub->idleFrom : kNever;
}

// The core serves what it holds from `at` until it waits for input again.
void SimBoard::ownStubServe(Nanos at) {
    OwnStub& o = *m_ownStub;
    o.runStretch(at + m_options.times.stubTurnaround);
    const Nanos sent = o.deliver();
    m_busyUntil = std::max(m_busyUntil, o.now);
    if (o.baudRequest) {
        const auto [newBaud, oldBaud] = *o.baudRequest;
        // The stub derives the UART clock from the rate it is told the line runs at now.
        const std::uint64_t target = std::uint64_t{newBaud} * m_chipBaud / oldBaud;
        if (target >= kMinBaud && target <= kMaxBaud) {
            m_baudSwitchAt = sent + m_options.times.stubBaudSwitch;
            m_baudSwitchTo = static_cast<std::uint32_t>(target);
            m_busyUntil = std::max(m_busyUntil, m_baudSwitchAt);
        }
    }
}

} // namespace brivan::sim
