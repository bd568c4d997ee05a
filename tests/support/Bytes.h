/*
 * Turns hex text into bytes and back, and joins byte vectors; toHex output fed to hex gives the
 * same bytes again.
 */
#pragma once
// Test helpers for byte vectors written as hex text ("C0 00 0A").

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace brivan::test {

inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    // Splits on whitespace, so empty text gives an empty vector; a token such as "zz" makes
    // std::stoul throw.
    while (in >> tok)
        out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        // High nibble first, always two digits: 0x0A becomes "0A".
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace brivan::test
