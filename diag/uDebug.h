#pragma once
// The debug log: every protocol exchange as text lines. Lines go to sinks (the window's text
// control, the command-line tool's log file, a test's recorder); the log itself stores nothing.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivan {

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void appendLine(std::string_view line) = 0;
    virtual void clear() = 0;
};

// Keeps the lines in memory; what tests and the window's model use.
class MemoryLogSink final : public LogSink {
public:
    void appendLine(std::string_view line) override { m_lines.emplace_back(line); }
    void clear() override { m_lines.clear(); }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

class TDebug {
public:
    void addSink(LogSink* sink);
    void removeSink(LogSink* sink);

    // Format with %d and %x conversions (optional width and precision, see formatLine).
    // Throws std::invalid_argument when the conversions and the values do not match.
    void F(std::string_view Form, std::initializer_list<std::int64_t> Args);
    void S(std::string_view s1);
    void D(std::int32_t n);
    void H(std::int32_t n);
    void B(bool b);
    void C();
    void L(char c);
    void TH(std::string_view txt, std::int32_t n);
    // anz -1 dumps the whole array. Header "Anzahl: n", then the rows.
    void DUMP(std::span<const std::uint8_t> arr, std::int32_t anz);
    // Hex dump of anz bytes at buf, 16 per row, no header.
    void BUFF(const std::uint8_t* buf, std::int32_t anz);

    // The formatting behind F: "%[width][.precision](d|x)", width pads with blanks (a leading
    // 0 is part of the number), precision pads with zeros, %x is upper-case and unsigned 32-bit.
    static std::string formatLine(std::string_view Form, std::span<const std::int64_t> Args);
    // One row of the hex dump: bytes [16*row, 16*row+16) of buf[0..anz).
    static std::string dumpRow(const std::uint8_t* buf, std::int32_t anz, std::int32_t row);

private:
    void append(std::string_view line);
    std::vector<LogSink*> m_sinks;
};

} // namespace brivan
