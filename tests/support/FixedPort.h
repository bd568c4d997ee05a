#pragma once
// A serial port over fixed buffers for tests, benchmarks and fuzzing: what the host writes is
// kept, what the test feeds is read back. It never allocates after construction.

#include "platform/SerialPort.h"

#include <cstddef>
#include <span>
#include <vector>

namespace brivan::test {

class FixedPort final : public SerialPort {
public:
    explicit FixedPort(std::size_t capacity = 40000) : m_out(capacity), m_in(capacity) {}

    void setName(const std::string&) override {}
    std::string name() const override { return {}; }
    void setBaudRate(std::uint32_t baud) override { m_baud = baud; }
    std::uint32_t baudRate() const override { return m_baud; }
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void purge() override { ++m_purges; }
    void write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        m_written = 0;
        m_writeTimeout = timeout;
        for (auto b : data)
            if (m_written < m_out.size()) m_out[m_written++] = b;
    }
    int readByte(std::chrono::milliseconds) override {
        return m_inPos < m_inLen ? m_in[m_inPos++] : -1;
    }

    // Replaces the input with `bytes` (cut to the capacity).
    void feed(std::span<const std::uint8_t> bytes) {
        m_inPos = 0;
        m_inLen = 0;
        for (auto b : bytes)
            if (m_inLen < m_in.size()) m_in[m_inLen++] = b;
    }
    // Makes the same input readable again.
    void rewind() { m_inPos = 0; }
    bool inputLeft() const { return m_inPos < m_inLen; }
    std::span<const std::uint8_t> written() const { return {m_out.data(), m_written}; }
    int purges() const { return m_purges; }
    // The time-out the last write was given.
    std::chrono::milliseconds writeTimeout() const { return m_writeTimeout; }

private:
    std::vector<std::uint8_t> m_out;
    std::size_t m_written = 0;
    std::vector<std::uint8_t> m_in;
    std::size_t m_inLen = 0;
    std::size_t m_inPos = 0;
    int m_purges = 0;
    std::chrono::milliseconds m_writeTimeout{-1};
    std::uint32_t m_baud = 115200;
    bool m_open = true;
};

} // namespace brivan::test
