#pragma once
// A connected pair of in-memory serial ports running in virtual time. Each byte travels with
// the baud rate it was sent at and arrives 10 bit times after the previous one (8N1); a reader
// at another rate gets garbage, as on a real wire. A read that waits advances the shared
// VirtualClock instead of sleeping, so protocol waits of seconds cost microseconds.

#include "platform/Clock.h"
#include "platform/SerialPort.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace brivan {

struct InFlightByte {
    std::uint8_t value;
    Nanos arrival;      // virtual time at which the last bit reaches the other end
    std::uint32_t baud; // rate the sender used
};

struct LineEvent {
    Nanos at;
    bool dtr;
    bool rts;
};

class MemoryPortPair;

class MemoryPort final : public SerialPort {
public:
    MemoryPort(const MemoryPort&) = delete;
    MemoryPort& operator=(const MemoryPort&) = delete;

    void setName(const std::string& name) override { m_name = name; }
    std::string name() const override { return m_name; }
    void setBaudRate(std::uint32_t baud) override;
    std::uint32_t baudRate() const override { return m_baud; }
    void open() override;
    void close() override;
    bool isOpen() const override { return m_open; }
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge() override;
    // Queues the bytes on the wire and advances the clock until the last one has left; with
    // buffered writes it returns at once, as a driver with a deep output buffer does. Bytes
    // that would leave after timeout (a wire still busy with earlier bytes) are dropped, and
    // the write throws PortError(Write, ETIMEDOUT) at the time-out.
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;
    void setBufferedWrites(bool on) { m_bufferedWrites = on; }
    int readByte(std::chrono::milliseconds timeout) override;

    // --- The other end's view, for a simulated device driven without a thread ---

    // Called after the peer opens, closes, writes, purges or changes a line or its rate.
    void setListener(std::function<void()> listener) { m_listener = std::move(listener); }
    // Called before the peer reads or purges, with the time up to which it will look at its
    // input: a read's deadline (or the arrival of the byte already on its way, if earlier), or
    // the time of a purge. A device that works lazily writes what it has sent by then; for a
    // read it may stop at its first output (the reader may act on it), for a purge (`all`) it
    // must write everything, or bytes sent before the purge would survive it.
    void setCatchUpHook(std::function<void(Nanos until, bool all)> hook) {
        m_catchUp = std::move(hook);
    }
    // Takes every byte the peer has sent, whatever its arrival time.
    std::vector<InFlightByte> takeAll();
    // Queues bytes that start on the wire at `start` (or when the wire is free); no waiting.
    void writeAt(Nanos start, std::span<const std::uint8_t> data);
    bool peerOpen() const;
    bool peerDtr() const;
    bool peerRts() const;
    std::uint32_t peerBaud() const;
    // Every DTR/RTS state the peer has set since it was created, with its time.
    const std::vector<LineEvent>& peerLineHistory() const;
    // The link breaks (adapter unplugged): later reads and writes at either end throw.
    void breakLink(int systemError);
    // Time on the wire of one byte at `baud` (the seam's byteTime).
    static Nanos byteTime(std::uint32_t baud) { return brivan::byteTime(baud); }
    Clock& clock();

private:
    friend class MemoryPortPair;
    MemoryPort(MemoryPortPair& pair, int side) : m_pair(pair), m_side(side) {}
    MemoryPort& peer();
    const MemoryPort& peer() const;
    void notifyPeer();
    void recordLines();
    void enqueue(Nanos start, std::span<const std::uint8_t> data);

    MemoryPortPair& m_pair;
    int m_side;
    std::string m_name;
    std::uint32_t m_baud = 9600;
    bool m_open = false;
    bool m_dtr = false;
    bool m_rts = false;
    bool m_bufferedWrites = false;
    Nanos m_wireFreeAt{0};
    std::deque<InFlightByte> m_inbound;
    std::vector<LineEvent> m_lineHistory;
    std::function<void()> m_listener;
    std::function<void(Nanos, bool)> m_catchUp;
};

class MemoryPortPair {
public:
    explicit MemoryPortPair(VirtualClock& clock);
    MemoryPort& host() { return m_host; }
    MemoryPort& device() { return m_device; }
    VirtualClock& clock() { return m_clock; }

private:
    friend class MemoryPort;
    VirtualClock& m_clock;
    MemoryPort m_host;
    MemoryPort m_device;
    int m_brokenError = 0;
};

} // namespace brivan
