#pragma once
// A board for the stub's portable core: NOR flash in memory, a UART whose receive side the test
// fills (also in the middle of flash work), and a record of what the core did in which order.

#include "stub_core.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace stubtest {

using Bytes = std::vector<std::uint8_t>;

struct Answer {
    std::uint8_t direction = 0;
    std::uint8_t command = 0;
    std::uint16_t size = 0;
    std::uint32_t value = 0;
    Bytes output; // before the two status bytes
    std::uint8_t status = 0;
    std::uint8_t error = 0;
};

// An answer packet (at least header and status bytes), unescaped.
inline Answer parseAnswer(const Bytes& frame) {
    Answer a;
    a.direction = frame[0];
    a.command = frame[1];
    a.size = static_cast<std::uint16_t>(frame[2] | frame[3] << 8);
    a.value = std::uint32_t{frame[4]} | std::uint32_t{frame[5]} << 8 |
              std::uint32_t{frame[6]} << 16 | std::uint32_t{frame[7]} << 24;
    a.output.assign(frame.begin() + 8, frame.end() - 2);
    a.status = frame[frame.size() - 2];
    a.error = frame.back();
    return a;
}

inline Bytes slipEncode(const Bytes& packet) {
    Bytes out{0xC0};
    for (std::uint8_t b : packet) {
        if (b == 0xC0) {
            out.insert(out.end(), {0xDB, 0xDC});
        } else if (b == 0xDB) {
            out.insert(out.end(), {0xDB, 0xDD});
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

inline void putLe32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The data of FLASH_DATA / FLASH_DEFL_DATA: its 16-byte header, then the block.
inline Bytes withHeader(std::uint32_t seq, const Bytes& block);

inline Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes out;
    for (std::uint32_t w : ws)
        putLe32(out, w);
    return out;
}

inline std::uint32_t checksum(const Bytes& block) {
    std::uint8_t c = 0xEF;
    for (std::uint8_t b : block)
        c ^= b;
    return c;
}

// A request packet (not yet SLIP-framed). The checksum field is given or, for data commands,
// computed over the data block.
inline Bytes request(std::uint8_t command, const Bytes& data, std::uint32_t sum = 0) {
    Bytes p{0x00, command, static_cast<std::uint8_t>(data.size()),
            static_cast<std::uint8_t>(data.size() >> 8)};
    putLe32(p, sum);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

inline Bytes withHeader(std::uint32_t seq, const Bytes& block) {
    Bytes d = words({static_cast<std::uint32_t>(block.size()), seq, 0, 0});
    d.insert(d.end(), block.begin(), block.end());
    return d;
}

// FLASH_DATA / FLASH_DEFL_DATA with its data header and the right checksum.
inline Bytes dataRequest(std::uint8_t command, std::uint32_t seq, const Bytes& block) {
    return request(command, withHeader(seq, block), checksum(block));
}

class FakeBoard {
public:
    enum class Kind { Answer, Erase, Write, Baud, Delay, RegWrite };
    struct Event {
        Kind kind;
        std::uint32_t a = 0; // command, address or rate
        std::uint32_t b = 0; // size, value or old rate
    };

    explicit FakeBoard(std::uint32_t flashSize = 0x100000)
        : flash(flashSize, 0x00), m_stub(std::make_unique<stub>()) {
        m_hal.ctx = this;
        m_hal.tx = [](void* c, const std::uint8_t* p, std::uint32_t n) {
            static_cast<FakeBoard*>(c)->onTx(p, n);
        };
        m_hal.rx = [](void* c) { return static_cast<FakeBoard*>(c)->onRx(); };
        m_hal.erase = [](void* c, std::uint32_t a, std::uint32_t n) {
            return static_cast<FakeBoard*>(c)->onErase(a, n);
        };
        m_hal.busy = [](void* c) { return static_cast<FakeBoard*>(c)->onBusy(); };
        m_hal.write = [](void* c, std::uint32_t a, const std::uint8_t* p, std::uint32_t n) {
            return static_cast<FakeBoard*>(c)->onWrite(a, p, n);
        };
        m_hal.read = [](void* c, std::uint32_t a, std::uint8_t* p, std::uint32_t n) {
            auto* self = static_cast<FakeBoard*>(c);
            for (std::uint32_t i = 0; i < n; ++i)
                p[i] = self->flash.at(a + i);
            return 0;
        };
        m_hal.read_reg = [](void* c, std::uint32_t a) {
            auto* self = static_cast<FakeBoard*>(c);
            ++self->regReads;
            return self->registers[a];
        };
        m_hal.write_reg = [](void* c, std::uint32_t a, std::uint32_t v) {
            auto* self = static_cast<FakeBoard*>(c);
            self->registers[a] = v;
            self->record({Kind::RegWrite, a, v});
        };
        m_hal.delay_us = [](void* c, std::uint32_t us) {
            static_cast<FakeBoard*>(c)->record({Kind::Delay, us, 0});
        };
        m_hal.set_baud = [](void* c, std::uint32_t n, std::uint32_t o) {
            static_cast<FakeBoard*>(c)->record({Kind::Baud, n, o});
        };
        m_hal.clock_us = [](void* c) { return static_cast<FakeBoard*>(c)->clockUs; };
        stub_init(m_stub.get(), &m_hal, flashSize);
    }

    stub* core() { return m_stub.get(); }

    // Bytes on the wire to the stub, its loop running between them as on a chip that keeps up
    // with the line.
    void send(const Bytes& wire) {
        for (std::uint8_t b : wire) {
            stub_rx(m_stub.get(), b);
            while (stub_poll(m_stub.get()) != 0) {
            }
        }
    }
    void sendPacket(const Bytes& packet) { send(slipEncode(packet)); }

    // One request, its answers (normally one).
    std::vector<Answer> exchange(const Bytes& packet) {
        const std::size_t before = answers.size();
        sendPacket(packet);
        return {answers.begin() + static_cast<std::ptrdiff_t>(before), answers.end()};
    }
    Answer only(const Bytes& packet);

    std::vector<std::uint8_t> flash;
    Bytes txBytes;
    std::vector<Answer> answers;
    std::vector<Event> events;
    std::deque<std::uint8_t> uart; // what the UART holds for the stub
    std::map<std::uint32_t, std::uint32_t> registers;
    unsigned regReads = 0;
    unsigned busyPolls = 3; // polls an erase stays busy
    unsigned busyAfterWrite = 0; // polls a program stays busy
    std::uint32_t clockUs = 0;   // the board's clock: each busy poll takes usPerBusyPoll
    std::uint32_t usPerBusyPoll = 1000;
    // Erases and programs started before the flash reported the last one done.
    unsigned startedWhileBusy = 0;
    bool failErase = false;
    bool failWrite = false;
    // A byte that keeps its content through every erase (a protected or worn spot), or none.
    std::uint32_t keepsThroughErase = 0xFFFFFFFFu;
    // Called as each event is recorded, e.g. to let the host's next request arrive once an
    // answer has gone out.
    std::function<void(const Event&)> onEvent;
    std::vector<Bytes> greetings;

private:
    void record(const Event& e) {
        events.push_back(e);
        if (onEvent) onEvent(e);
    }
    void onTx(const std::uint8_t* p, std::uint32_t n);
    int onRx() {
        if (uart.empty()) return -1;
        const int b = uart.front();
        uart.pop_front();
        return b;
    }
    int onErase(std::uint32_t address, std::uint32_t size) {
        record({Kind::Erase, address, size});
        if (m_busy != 0) ++startedWhileBusy;
        if (failErase) return -1;
        const std::uint32_t from = size == 0 ? 0 : address;
        const std::uint32_t to = size == 0 ? static_cast<std::uint32_t>(flash.size()) : address + size;
        for (std::uint32_t a = from; a < to; ++a)
            if (a != keepsThroughErase) flash.at(a) = 0xFF;
        m_busy = busyPolls;
        return 0;
    }
    int onBusy() {
        clockUs += usPerBusyPoll;
        if (m_busy == 0) return 0;
        --m_busy;
        return 1;
    }
    int onWrite(std::uint32_t address, const std::uint8_t* p, std::uint32_t n) {
        record({Kind::Write, address, n});
        if (m_busy != 0) ++startedWhileBusy;
        if (failWrite) return -1;
        for (std::uint32_t i = 0; i < n; ++i)
            flash.at(address + i) &= p[i];
        m_busy = busyAfterWrite;
        return 0;
    }

    stub_hal m_hal{};
    std::unique_ptr<stub> m_stub;
    unsigned m_busy = 0;
    Bytes m_frame;
    bool m_inFrame = false;
    bool m_escape = false;
};

inline void FakeBoard::onTx(const std::uint8_t* p, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t b = p[i];
        txBytes.push_back(b);
        if (b == 0xC0) {
            if (m_inFrame && !m_frame.empty()) {
                if (m_frame.size() == 4) {
                    greetings.push_back(m_frame);
                } else if (m_frame.size() >= 10) {
                    const Answer a = parseAnswer(m_frame);
                    answers.push_back(a);
                    record({Kind::Answer, a.command, a.error});
                } else {
                    answers.push_back(Answer{0xEE, 0, 0, 0, m_frame, 0xEE, 0xEE}); // malformed
                }
            }
            m_frame.clear();
            m_inFrame = true;
            m_escape = false;
            continue;
        }
        if (m_escape) {
            m_escape = false;
            m_frame.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : 0xEE);
        } else if (b == 0xDB) {
            m_escape = true;
        } else {
            m_frame.push_back(b);
        }
    }
}

inline Answer FakeBoard::only(const Bytes& packet) {
    const auto got = exchange(packet);
    if (got.size() != 1) return Answer{0xEE, 0, 0, 0, {}, 0xEE, static_cast<std::uint8_t>(got.size())};
    return got.front();
}

} // namespace stubtest
