#pragma once
// Hand-edited text files (the settings, a ports list): read as UTF-8 whatever form the editor
// saved them in, and refused when they are no text at all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brivan {

// How the file was stored, so that it can be written back the same way.
enum class TextEncoding {
    Utf8,    // no byte order mark
    Utf8Bom, // EF BB BF first
    Utf16Le, // FF FE first (Notepad's "Unicode")
    Utf16Be, // FE FF first
};

struct TextFile {
    std::string text; // UTF-8, without the byte order mark
    TextEncoding encoding = TextEncoding::Utf8;
};

// The bytes as text: a UTF-16 file with its byte order mark is converted to UTF-8, a UTF-8 one
// loses its mark, anything else is taken as it is. Throws brivan::Error with the reason alone
// ("Line 3 holds a NUL byte: not a text file", "Line 2 is no valid UTF-16") when it is no text.
TextFile decodeText(std::span<const std::uint8_t> bytes);

// text (UTF-8) stored as encoding, with its byte order mark. A byte that is no UTF-8 becomes
// U+FFFD in UTF-16.
std::string encodeText(std::string_view text, TextEncoding encoding);

// The length of the UTF-8 sequence that starts at pos (1 to 4), or 0 when none does: a stray
// continuation byte, an overlong form, a surrogate, a sequence cut off by the end of text.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos);

// A regular file of at most maxSize bytes, as decodeText reads it. Throws brivan::Error as
// readWholeFile does, and "Cannot read file "<path>". <reason>" when it is no text.
TextFile readTextFile(const std::filesystem::path& path, std::size_t maxSize);

} // namespace brivan
