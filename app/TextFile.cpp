/*
 * Converts between the stored form of a text file and UTF-8 in memory. Reading runs from
 * readTextFile through decodeText, which picks the encoding by the byte order mark and rebuilds
 * UTF-16 code points from their units; encodeText takes the way back. Bad input is treated
 * differently by direction: broken UTF-16 throws on reading, while stray bytes in UTF-8 pass
 * unchanged and turn into U+FFFD only when written as UTF-16.
 */
#include "app/TextFile.h"

#include "app/FileIo.h"
#include "platform/Error.h"

#include <algorithm>

namespace brivan {

namespace {

// Counts the newlines before pos, so a newline itself still belongs to the line it ends. pos may
// equal text.size() but not exceed it.
std::size_t lineAt(std::string_view text, std::size_t pos) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
}

// Encodes c unchecked, so the caller must keep surrogates out, as fromUtf16 does. Example: U+20AC
// gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::string& out, char32_t c, bool bigEndian) {
    const auto unit = [&](std::uint16_t u) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    if (c < 0x10000) {
        unit(static_cast<std::uint16_t>(c));
    } else {
        // The subtraction leaves 20 bits, ten for each unit: U+1F600 becomes 0xF600, then D83D
        // DE00.
        c -= 0x10000;
        unit(static_cast<std::uint16_t>(0xD800 | (c >> 10)));
        unit(static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
    }
}

// The next code point of UTF-8 text at pos, advancing pos; U+FFFD for a byte that starts none.
char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    const std::size_t length = utf8SequenceLength(text, pos);
    if (length == 0) {
        // One byte at a time, so the caller's loop always moves on; a sequence cut to E2 82 gives
        // two U+FFFD.
        ++pos;
        return 0xFFFD;
    }
    // Indexed by sequence length; entry 0 is never used, as length 0 has returned above.
    constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(text[pos]) & kLeadBits[length];
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return c;
}

std::string fromUtf16(std::span<const std::uint8_t> bytes, bool bigEndian) {
    std::string out;
    // A first guess, not a bound: a two-byte unit can become three bytes of UTF-8.
    out.reserve(bytes.size());
    const auto unitAt = [&](std::size_t i) -> std::uint16_t {
        const std::uint16_t a = bytes[i];
        const std::uint16_t b = bytes[i + 1];
        return static_cast<std::uint16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    // Counts lines in what is decoded so far, so the message names the line where decoding
    // stopped.
    const auto invalid = [&out]() {
        return Error("Line " + std::to_string(lineAt(out, out.size())) +
                     " is no valid UTF-16");
    };
    // Stops before an odd last byte, which unitAt would read past; the check after the loop
    // reports it.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unitAt(i);
        // A low surrogate with no high one before it.
        if (c >= 0xDC00 && c <= 0xDFFF) throw invalid();
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 3 >= bytes.size()) throw invalid();
            const char32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) throw invalid();
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        appendUtf8(out, c);
    }
    // Half a character at the end: a file cut short.
    if (bytes.size() % 2 != 0) throw invalid();
    return out;
}

} // namespace

// pos must lie inside text. Leads C0 and C1 could only start overlong forms, and F5 upwards only
// values past U+10FFFF, so both give 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(pos);
    std::size_t length = 0;
    if (lead < 0x80)
        return 1;
    else if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // Must come before the loop, which reads the continuation bytes unchecked.
    if (pos + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((at(pos + i) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char second = at(pos + 1);
    // For example E0 9F BF would be U+07FF, which fits two bytes, ED A0 80 is U+D800 and F4 90 80
    // 80 is U+110000.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

TextFile decodeText(std::span<const std::uint8_t> bytes) {
    TextFile file;
    const auto startsWith = [&](std::initializer_list<std::uint8_t> mark) {
        return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
    };
    if (startsWith({0xFF, 0xFE})) {
        file.encoding = TextEncoding::Utf16Le;
        file.text = fromUtf16(bytes.subspan(2), false);
    } else if (startsWith({0xFE, 0xFF})) {
        file.encoding = TextEncoding::Utf16Be;
        file.text = fromUtf16(bytes.subspan(2), true);
    } else if (startsWith({0xEF, 0xBB, 0xBF})) {
        file.encoding = TextEncoding::Utf8Bom;
        file.text.assign(bytes.begin() + 3, bytes.end());
    } else {
        // UTF-16 without a mark also lands here; any ASCII character in it carries a zero byte,
        // which the check below refuses.
        file.text.assign(bytes.begin(), bytes.end());
    }
    // A NUL ends a text for every reader after us: what follows it would silently vanish.
    if (const auto nul = file.text.find('\0'); nul != std::string::npos)
        throw Error("Line " + std::to_string(lineAt(file.text, nul)) +
                    " holds a NUL byte: not a text file");
    return file;
}

std::string encodeText(std::string_view text, TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8:
        return std::string(text);
    case TextEncoding::Utf8Bom:
        return "\xEF\xBB\xBF" + std::string(text);
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be: {
        const bool bigEndian = encoding == TextEncoding::Utf16Be;
        std::string out;
        // An upper bound: no UTF-8 byte yields more than one unit, and the mark takes two bytes.
        out.reserve(2 * text.size() + 2);
        appendUtf16(out, 0xFEFF, bigEndian);
        for (std::size_t pos = 0; pos < text.size();)
            appendUtf16(out, nextCodePoint(text, pos), bigEndian);
        return out;
    }
    }
    return std::string(text);
}

TextFile readTextFile(const std::filesystem::path& path, std::size_t maxSize) {
    // Outside the try, so its own errors pass on without a second "Cannot read file" in front.
    const auto bytes = readWholeFile(path, maxSize);
    try {
        return decodeText(bytes);
    } catch (const Error& e) {
        throw Error("Cannot read file \"" + path.string() + "\". " + e.what());
    }
}

} // namespace brivan
