// The project's own flasher stub on the simulated board: its portable core, compiled for the
// host, does the work; the board supplies the hardware (flash, registers, UART rate) and charges
// device time for it as it does for its own stub model, and sends the core's answers through
// its usual answer path, so that the answer faults apply.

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

Nanos scaledTime(Nanos perUnit, std::uint64_t amount, std::uint64_t unit) {
    return Nanos{static_cast<std::int64_t>(static_cast<long double>(perUnit.count()) *
                                           static_cast<long double>(amount) /
                                           static_cast<long double>(unit))};
}

} // namespace

struct SimBoard::OwnStub {
    explicit OwnStub(SimBoard& b) : board(b), core(std::make_unique<::stub>()) {
        hal.ctx = this;
        hal.tx = [](void* c, const std::uint8_t* p, std::uint32_t n) { self(c).transmit(p, n); };
        hal.rx = [](void*) { return -1; }; // the board hands over whole frames
        hal.erase = [](void* c, std::uint32_t a, std::uint32_t n) { return self(c).erase(a, n); };
        hal.busy = [](void*) { return 0; }; // the erase time is charged when it starts
        hal.write = [](void* c, std::uint32_t a, const std::uint8_t* p, std::uint32_t n) {
            return self(c).write(a, p, n);
        };
        hal.read = [](void* c, std::uint32_t a, std::uint8_t* p, std::uint32_t n) {
            return self(c).read(a, p, n);
        };
        hal.read_reg = [](void* c, std::uint32_t a) { return self(c).board.readRegister(a); };
        hal.write_reg = [](void* c, std::uint32_t a, std::uint32_t v) {
            // ROM and eFuse words cannot be written this way.
            if (a == kChipDetectRegister || (a >= kEfuseBase && a < kEfuseEnd)) return;
            self(c).board.m_registers[a] = v;
        };
        hal.delay_us = [](void* c, std::uint32_t us) {
            self(c).now += std::chrono::microseconds(us);
        };
        hal.set_baud = [](void* c, std::uint32_t newBaud, std::uint32_t oldBaud) {
            self(c).baudRequest = {newBaud, oldBaud};
        };
        stub_init(core.get(), &hal, board.m_flash.size());
    }

    static OwnStub& self(void* ctx) { return *static_cast<OwnStub*>(ctx); }

    void transmit(const std::uint8_t* p, std::uint32_t n) {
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
        const bool chip = size == 0;
        if (chip) {
            address = 0;
            size = board.m_flash.size();
        }
        if (!board.m_flash.contains(address, size)) return -1;
        Nanos t = board.m_options.times.sectorErase;
        if (size == NorFlash::kBlockSize) t = board.m_options.times.blockErase;
        if (chip) {
            t = board.m_options.times.chipEraseBase;
            for (std::uint32_t a = 0; a < size; a += NorFlash::kBlockSize)
                if (!board.m_flash.isBlank(a, std::min(NorFlash::kBlockSize, size - a)))
                    t += board.m_options.times.chipErasePerUsedBlock;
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
        now += t;
        return 0;
    }

    // Lands when the device time spent so far has passed: a reset before then loses it.
    int write(std::uint32_t address, const std::uint8_t* p, std::uint32_t n) {
        if (!board.m_flash.contains(address, n)) return -1;
        if (inflating) now += board.inflateTime(n);
        now += board.programTime(n);
        board.m_pending.push_back({now, address, std::vector<std::uint8_t>(p, p + n)});
        return 0;
    }

    int read(std::uint32_t address, std::uint8_t* p, std::uint32_t n) {
        if (!board.m_flash.contains(address, n)) return -1;
        std::memcpy(p, board.m_flash.bytes().data() + address, n);
        now += scaledTime(board.m_options.times.stubMd5PerMiB, n, 1024 * 1024);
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

    SimBoard& board;
    stub_hal hal{};
    std::unique_ptr<::stub> core;
    Nanos now{0};             // device time of the work in hand
    std::uint8_t command = 0; // the request being served
    bool inflating = false;
    bool slowEraseCharged = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> baudRequest;
    std::vector<std::uint8_t> txFrame;
    std::vector<std::pair<Nanos, std::vector<std::uint8_t>>> frames;
};

bool SimBoard::ownStubImage() const {
    return std::any_of(m_ram.begin(), m_ram.end(), [](const RamSegment& s) {
        return s.filled >= kOwnStubIdent.size() &&
               std::equal(kOwnStubIdent.begin(), kOwnStubIdent.end(), s.bytes.begin());
    });
}

std::vector<std::uint8_t> SimBoard::startOwnStub() {
    m_ownStub = std::make_shared<OwnStub>(*this);
    stub_greet(m_ownStub->core.get());
    std::vector<std::uint8_t> greeting;
    for (const auto& frame : m_ownStub->frames)
        greeting.insert(greeting.end(), frame.second.begin(), frame.second.end());
    m_ownStub->frames.clear();
    return greeting;
}

void SimBoard::ownStubFrame(const Request& r, const std::vector<std::uint8_t>& frame) {
    OwnStub& o = *m_ownStub;
    o.now = r.at + turnaround(true);
    o.command = r.command;
    o.inflating = r.command == static_cast<std::uint8_t>(SimCommand::FlashDeflData);
    o.slowEraseCharged = false;
    o.baudRequest.reset();
    stub_frame(o.core.get(), frame.data(), static_cast<std::uint32_t>(frame.size()));
    const Nanos sent = o.deliver();
    // An acknowledged block is inflated and written while the next request arrives; that request
    // is served only when this work is done.
    stub_finish(o.core.get());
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
