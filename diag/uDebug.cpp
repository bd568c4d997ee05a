/*
 * Turns values, texts and byte buffers into text lines and hands each line to the registered sinks
 * in the order they were added. Text reaches the sinks through append alone, while C calls their
 * clear directly. formatLine and dumpRow are static and only build a string, so they work without
 * a log or a sink. The sinks are held as plain pointers and never deleted here, so a sink must be
 * removed before it is destroyed.
 */
#include "diag/uDebug.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace brivan {

void TDebug::addSink(LogSink* sink) {
    if (sink && std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end())
        m_sinks.push_back(sink);
}

void TDebug::removeSink(LogSink* sink) {
    std::erase(m_sinks, sink);
}

// The loop walks m_sinks itself, so a sink must not add or remove sinks from within appendLine:
// that could invalidate the iteration.
void TDebug::append(std::string_view line) {
    for (LogSink* sink : m_sinks)
        sink->appendLine(line);
}

// Pads in a fixed order: zeros to the precision, then the sign, then blanks to the width. "%6.3d"
// with -7 goes from "7" to "007", "-007" and "  -007".
std::string TDebug::formatLine(std::string_view Form, std::span<const std::int64_t> Args) {
    std::string out;
    std::size_t arg = 0;
    for (std::size_t i = 0; i < Form.size(); ++i) {
        if (Form[i] != '%') {
            out += Form[i];
            continue;
        }
        std::size_t j = i + 1;
        int width = 0;
        int precision = -1;
        while (j < Form.size() && Form[j] >= '0' && Form[j] <= '9')
            width = width * 10 + (Form[j++] - '0');
        if (j < Form.size() && Form[j] == '.') {
            precision = 0;
            ++j;
            while (j < Form.size() && Form[j] >= '0' && Form[j] <= '9')
                precision = precision * 10 + (Form[j++] - '0');
        }
        if (j >= Form.size()) throw std::invalid_argument("format ends inside a conversion");
        // Setting bit 0x20 lower-cases an ASCII letter, so %D and %X are accepted too. There is no
        // escape for a percent sign: "%%" throws.
        const char type = static_cast<char>(Form[j] | 0x20);
        if (type != 'd' && type != 'x') throw std::invalid_argument("unknown conversion in format");
        if (arg >= Args.size())
            throw std::invalid_argument("format has more conversions than values");
        const std::int64_t v = Args[arg++];
        char buf[32];
        std::string digits;
        bool negative = false;
        if (type == 'd') {
            // Only the low 32 bits count, so 4294967295 prints as -1. The magnitude is taken in 64
            // bits because the smallest int32 has no positive counterpart in 32.
            const auto v32 = static_cast<std::int32_t>(v);
            negative = v32 < 0;
            std::snprintf(buf, sizeof buf, "%lld",
                          negative ? -static_cast<long long>(v32) : static_cast<long long>(v32));
        } else {
            std::snprintf(buf, sizeof buf, "%X",
                          static_cast<unsigned>(static_cast<std::uint32_t>(v)));
        }
        digits = buf;
        if (precision > static_cast<int>(digits.size()))
            digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
        if (negative) digits.insert(0, 1, '-');
        if (width > static_cast<int>(digits.size()))
            digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
        out += digits;
        // j stands on the conversion letter; the loop's own increment steps past it.
        i = j;
    }
    if (arg != Args.size()) throw std::invalid_argument("format has fewer conversions than values");
    return out;
}

// The line is complete before append runs, so a mismatch throws without any sink receiving part of
// it.
void TDebug::F(std::string_view Form, std::initializer_list<std::int64_t> Args) {
    append(formatLine(Form, {Args.begin(), Args.size()}));
}

void TDebug::S(std::string_view s1) {
    append(s1);
}

void TDebug::D(std::int32_t n) {
    append(std::to_string(n));
}

void TDebug::H(std::int32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(n)));
    append(buf);
}

void TDebug::B(bool b) {
    append(b ? "TRUE" : "FALSE");
}

void TDebug::C() {
    for (LogSink* sink : m_sinks)
        sink->clear();
}

void TDebug::L(char c) {
    append(std::string(60, c));
}

void TDebug::TH(std::string_view txt, std::int32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(n)));
    append(std::string(txt) + ": " + buf);
}

std::string TDebug::dumpRow(const std::uint8_t* buf, std::int32_t anz, std::int32_t row) {
    static const char* kHex = "0123456789ABCDEF";
    std::string line;
    line.reserve(80);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%04X: ", static_cast<unsigned>(row * 16));
    line += offset;
    for (int k = 0; k < 16; ++k) {
        const std::int32_t pos = row * 16 + k;
        if (pos < anz) {
            line += ' ';
            line += kHex[buf[pos] >> 4];
            line += kHex[buf[pos] & 0xF];
        } else {
            // A missing byte takes three characters like a real one, which keeps the text column
            // of a short last row aligned.
            line += " ..";
        }
    }
    line += "  ";
    for (int k = 0; k < 16; ++k) {
        const std::int32_t pos = row * 16 + k;
        if (pos >= anz) break;
        const std::uint8_t b = buf[pos];
        line += (b >= 32 && b <= 125) ? static_cast<char>(b) : '.';
    }
    return line;
}

void TDebug::BUFF(const std::uint8_t* buf, std::int32_t anz) {
    if (anz <= 0) return;
    // Rounds up so that a partial row is shown: 17 bytes give 2 rows.
    const std::int32_t rows = (anz + 15) / 16;
    for (std::int32_t r = 0; r < rows; ++r)
        append(dumpRow(buf, anz, r));
}

void TDebug::DUMP(std::span<const std::uint8_t> arr, std::int32_t anz) {
    if (anz == -1) anz = static_cast<std::int32_t>(arr.size());
    // A count beyond the array is cut to its size, which keeps dumpRow from reading past the end.
    anz = std::min<std::int32_t>(anz, static_cast<std::int32_t>(arr.size()));
    append("Anzahl: " + std::to_string(anz));
    BUFF(arr.data(), anz);
}

} // namespace brivan
