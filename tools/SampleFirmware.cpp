/*
 * Makes ESP32-style flash images out of random but program-like bytes. A Generator draws from one
 * seeded std::mt19937 and emits functions, strings, tables and blobs through a Writer until the
 * caller's span is full, so an added or moved draw changes what follows it. The image makers start
 * from a vector of 0xFF, the value of erased flash, fill ranges of it that way and set headers and
 * names at fixed offsets. Those direct writes are not bounds-checked, so the sizes passed in must
 * leave room for them.
 */
#include "tools/SampleFirmware.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

namespace brivan::sample {

namespace {

// Stores the low byte first on any host: 0x3F400020 becomes 20 00 40 3F. The vector must already
// reach at + 4.
void putLe32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Writes into a span and stops quietly at its end.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : m_out(out) {}
    bool full() const { return m_pos >= m_out.size(); }
    void byte(std::uint32_t b) {
        if (!full()) m_out[m_pos++] = static_cast<std::uint8_t>(b);
    }
    // Low byte first; a value that meets the end of the span is cut short. More than 4 bytes would
    // shift a 32-bit value too far.
    void le(std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            byte(v >> (8 * i));
    }
    void text(std::string_view s) {
        for (const char c : s)
            byte(static_cast<std::uint8_t>(c));
    }
    // Counts from the start of the span, not from a flash address. The full() test is needed to
    // end the loop: at the end of a 7-byte span byte() no longer moves m_pos, and 7 % 4 would stay
    // 3 forever.
    void align(std::size_t a) {
        while (m_pos % a != 0 && !full())
            byte(0);
    }

private:
    std::span<std::uint8_t> m_out;
    std::size_t m_pos = 0;
};

class Generator {
public:
    Generator(std::span<std::uint8_t> out, std::uint32_t seed) : m_w(out), m_rng(seed) {}

    // By number of pieces, not bytes: 62% functions, 22% strings, 11% tables, 5% blobs. Every
    // piece writes something, so the loop ends, and the last piece is simply cut off.
    void run() {
        while (!m_w.full()) {
            const unsigned pick = below(100);
            if (pick < 62)
                function();
            else if (pick < 84)
                strings();
            else if (pick < 95)
                table();
            else
                blob();
        }
    }

private:
    // Gives 0 to n - 1; n must not be 0. The standard fixes the output of mt19937 but not that of
    // uniform_int_distribution, so the modulo gives the same number with every library.
    unsigned below(unsigned n) { return static_cast<unsigned>(m_rng() % n); }
    // Registers as a compiler uses them: a few often, the rest seldom.
    unsigned reg() {
        // Repeats are weights: register 2 has 3 of the 12 places, so it comes up in 3/4 * 3/12 +
        // 1/4 * 1/16, about 20% of draws.
        static constexpr std::array<unsigned, 12> common{2, 2, 2, 3, 3, 4, 5, 6, 8, 9, 10, 1};
        return below(4) == 0 ? below(16) : common[below(common.size())];
    }
    // About 69% of the results are below 16: two thirds directly, plus a sixteenth of the
    // remaining third.
    unsigned smallImm() { return below(3) == 0 ? below(256) : below(16); }

    // One function: entry, a body of wide and narrow instructions with short branches, calls
    // and loads from the literal pool, then a return and the pool itself.
    void function() {
        const unsigned length = 8 + below(120);
        // The two shifts add up to 16, so the frame field, 2 to 9, fills the third byte.
        m_w.le(0x36 | (reg() << 8) | ((2 + below(8)) << 12) << 4, 3); // entry a1, frame
        for (unsigned i = 0; i < length && !m_w.full(); ++i) {
            const unsigned kind = below(100);
            if (kind < 30) {
                // narrow: mov.n, l32i.n, s32i.n, addi.n
                static constexpr std::array<unsigned, 4> ops{0x0D, 0x08, 0x09, 0x0B};
                m_w.le(ops[below(ops.size())] | reg() << 4 | reg() << 8 | below(16) << 12, 2);
            } else if (kind < 55) {
                // l32i / s32i / addi with small offsets
                static constexpr std::array<unsigned, 3> ops{0x2, 0x6, 0xC};
                m_w.le(ops[below(ops.size())] | reg() << 4 | reg() << 8 | ops[below(3)] << 12 |
                           smallImm() << 16,
                       3);
            } else if (kind < 72) {
                // arithmetic: add, sub, and, or, slli
                static constexpr std::array<unsigned, 5> op2{0x8, 0xC, 0x1, 0x2, 0x0};
                m_w.le(reg() << 4 | reg() << 8 | reg() << 12 | op2[below(op2.size())] << 20, 3);
            } else if (kind < 82) {
                // l32r: a literal shortly before the function
                m_w.le(0x1 | reg() << 4 | (0x10000 - 1 - below(64)) << 8, 3);
            } else if (kind < 92) {
                // call8 somewhere in the program
                m_w.le(0x25 | below(1u << 18) << 6, 3);
            } else {
                // beqz / bnez a few instructions on
                m_w.le(0x16 | reg() << 8 | below(4) << 6 | below(64) << 12, 3);
            }
        }
        m_w.le(0xF01D, 2); // retw.n
        m_w.align(4);
        const unsigned literals = below(12);
        for (unsigned i = 0; i < literals; ++i) {
            static constexpr std::array<std::uint32_t, 4> regions{0x3FFB0000, 0x3F400000,
                                                                  0x400D0000, 0x3FF40000};
            // k = 4 gives a plain small number, the others a word-aligned address: k = 1 with a
            // draw of 0x10 gives 0x3F400000 + 0x40.
            const unsigned k = below(5);
            m_w.le(k < 4 ? regions[k] + (below(0x4000) << 2) : smallImm(), 4);
        }
    }

    // Log formats, tags and names, zero-terminated and aligned as a linker leaves them.
    void strings() {
        static constexpr std::array<std::string_view, 16> level{
            "E (%d) ", "W (%d) ", "I (%d) ", "D (%d) ", "", "", "", "",
            "",        "",        "",        "",        "", "", "", ""};
        static constexpr std::array<std::string_view, 24> tag{
            "wifi", "sensor",  "mqtt",   "ota", "nvs",     "http",  "config", "gpio",
            "uart", "spi",     "i2c",    "adc", "timer",   "event", "task",   "heap",
            "ble",  "display", "button", "led", "storage", "power", "clock",  "crypto"};
        static constexpr std::array<std::string_view, 40> words{
            "failed",  "to",       "init",          "read",    "write",  "value",
            "invalid", "argument", "timeout",       "waiting", "for",    "connection",
            "state",   "changed",  "from",          "error",   "buffer", "full",
            "queue",   "started",  "stopped",       "handle",  "not",    "found",
            "%d",      "%s",       "0x%08x",        "%u",      "bytes",  "ms",
            "retry",   "count",    "address",       "length",  "mode",   "set",
            "ready",   "done",     "out of memory", "at"};
        const unsigned count = 4 + below(24);
        for (unsigned i = 0; i < count && !m_w.full(); ++i) {
            const unsigned kind = below(10);
            if (kind < 6) {
                m_w.text(level[below(level.size())]);
                m_w.text(tag[below(tag.size())]);
                m_w.text(": ");
                const unsigned n = 2 + below(8);
                for (unsigned k = 0; k < n; ++k) {
                    if (k) m_w.byte(' ');
                    m_w.text(words[below(words.size())]);
                }
                if (below(2)) m_w.text("\n");
            } else if (kind < 8) {
                m_w.text(tag[below(tag.size())]);
                m_w.byte('_');
                m_w.text(words[below(words.size())]);
            } else {
                m_w.text("components/");
                m_w.text(tag[below(tag.size())]);
                m_w.text("/src/");
                m_w.text(tag[below(tag.size())]);
                m_w.text(below(2) ? "_driver.c" : ".c");
            }
            // text() writes no terminator, so all three kinds of string get theirs here.
            m_w.byte(0);
        }
        m_w.align(4);
    }

    // Initialised data: structures of small numbers, pointers and zeros.
    void table() {
        // 4 to 43 rows of 1 to 6 words, at most 1032 bytes. Only whole words are written, so the
        // table keeps the 4-byte alignment the piece before it left and needs no align() of its
        // own.
        const unsigned rows = 4 + below(40);
        const unsigned columns = 1 + below(6);
        for (unsigned r = 0; r < rows && !m_w.full(); ++r) {
            for (unsigned c = 0; c < columns; ++c) {
                const unsigned kind = below(6);
                if (kind < 2)
                    m_w.le(0, 4);
                else if (kind < 4)
                    m_w.le(smallImm(), 4);
                else
                    m_w.le(0x3FFB0000 + (below(0x4000) << 2), 4);
            }
        }
    }

    // Data that does not compress: calibration blobs, keys, compressed assets.
    void blob() {
        const unsigned n = 64 + below(1024);
        for (unsigned i = 0; i < n; ++i)
            m_w.byte(m_rng());
        m_w.align(4);
    }

    Writer m_w;
    std::mt19937 m_rng;
};

// Writes 24 bytes from at on, so what follows a header starts 0x18 later: 0x1018 for the boot
// loader, 0x10018 for the application.
void writeImageHeader(std::vector<std::uint8_t>& v, std::size_t at, std::uint8_t mode,
                      std::uint8_t sizeFreq, std::uint32_t entry) {
    v[at] = 0xE9;
    v[at + 1] = 1;
    v[at + 2] = mode;
    v[at + 3] = sizeFreq;
    putLe32(v, at + 4, entry);
    // Extended header (16 bytes): chip id 0 (ESP32), rest zero.
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(at + 8),
              v.begin() + static_cast<std::ptrdiff_t>(at + 24), 0);
}

// A view of [from, to), valid until v reallocates; from <= to <= v.size() must hold.
std::span<std::uint8_t> range(std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
    return std::span(v).subspan(from, to - from);
}

} // namespace

void fillProgramLike(std::span<std::uint8_t> out, std::uint32_t seed) {
    Generator(out, seed).run();
}

// appSize counts from 0x10000 and must be at least 0x100, the part taken by header and
// description; with less, the writes below would leave the vector.
std::vector<std::uint8_t> makeFactoryImage(std::size_t appSize, const std::string& version,
                                           std::uint32_t seed) {
    std::vector<std::uint8_t> v(0x10000 + appSize, 0xFF);
    // Second-stage boot loader, flash mode QIO and 8 MB as a build might leave them; the uploader
    // patches bytes 2 and 3 to DIO and 4 MB before writing.
    writeImageHeader(v, 0x1000, 0, 0x3F, 0x40080400);
    fillProgramLike(range(v, 0x1018, 0x6000), seed);
    // Partition table: entries start with AA 50.
    const char* names[] = {"nvs", "otadata", "app0", "spiffs"};
    for (int e = 0; e < 4; ++e) {
        const std::size_t at = 0x8000 + 32 * e;
        v[at] = 0xAA;
        v[at + 1] = 0x50;
        v[at + 2] = e == 2 ? 0 : 1;
        v[at + 3] = static_cast<std::uint8_t>(e == 2 ? 0x10 : 0x02);
        putLe32(v, at + 4, 0x9000 + 0x1000 * e);
        putLe32(v, at + 8, 0x1000);
        for (std::size_t k = 0; names[e][k]; ++k)
            v[at + 12 + k] = static_cast<std::uint8_t>(names[e][k]);
    }
    // Application image with its description at image offset 0x20.
    writeImageHeader(v, 0x10000, 2, 0x20, 0x400D1234);
    putLe32(v, 0x10018, 0x3F400020);
    // Segment length: the application without its 24-byte header and this 8-byte segment header,
    // so an appSize of 0x10000 gives 0xFFE0.
    putLe32(v, 0x1001C, static_cast<std::uint32_t>(appSize - 0x20));
    std::fill(v.begin() + 0x10020, v.begin() + 0x10100, 0);
    putLe32(v, 0x10020, 0xABCD5432);
    // At most 31 characters, so the byte at 0x1004F stays zero and ends the text before the
    // project name at 0x10050.
    for (std::size_t k = 0; k < version.size() && k < 31; ++k)
        v[0x10030 + k] = static_cast<std::uint8_t>(version[k]);
    const std::string project = "brivan";
    for (std::size_t k = 0; k < project.size(); ++k)
        v[0x10050 + k] = static_cast<std::uint8_t>(project[k]);
    // Another seed, or the application would begin with the same bytes as the boot loader.
    fillProgramLike(range(v, 0x10100, v.size()), seed + 1);
    return v;
}

// Fills the first half and leaves the rest as erased flash. The magic takes bytes 8 to 15, so size
// must be at least 16, and it is written after the fill, which would otherwise overwrite it.
std::vector<std::uint8_t> makeConfigImage(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> v(size, 0xFF);
    fillProgramLike(range(v, 0, size / 2), seed);
    const std::string magic = "littlefs";
    for (std::size_t k = 0; k < magic.size(); ++k)
        v[8 + k] = static_cast<std::uint8_t>(magic[k]);
    return v;
}

} // namespace brivan::sample
