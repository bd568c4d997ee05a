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

// The debug log. Each operation appends one line (DUMP and BUFF one per row) to every sink;
// their short names are the log's own and stay as they are.
class TDebug {
public:
    // A null sink is ignored; a sink added twice receives each line once.
    void addSink(LogSink* sink);
    void removeSink(LogSink* sink);

    // F (format): Form with %d and %x conversions filled from Args (optional width and
    // precision, see formatLine). Throws std::invalid_argument when the conversions and the
    // values do not match.
    void F(std::string_view Form, std::initializer_list<std::int64_t> Args);
    // S (string): s1 as it is.
    void S(std::string_view s1);
    // D (decimal): n in decimal, "-" for negative numbers.
    void D(std::int32_t n);
    // H (hex): n as eight upper-case hexadecimal digits.
    void H(std::int32_t n);
    // B (boolean): "TRUE" or "FALSE".
    void B(bool b);
    // C (clear): empties every sink; appends nothing.
    void C();
    // L (line): 60 times the character c, a separator.
    void L(char c);
    // TH (text and hex): "txt: " and n as eight hexadecimal digits.
    void TH(std::string_view txt, std::int32_t n);
    // DUMP: header "Anzahl: n", then the hex dump of the first anz bytes of arr (-1: all of
    // them; never more than arr holds).
    void DUMP(std::span<const std::uint8_t> arr, std::int32_t anz);
    // BUFF (buffer): hex dump of anz bytes at buf, 16 per row, no header; nothing for anz <= 0.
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
