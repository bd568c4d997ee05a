// Hand-edited text files: what an editor may save (UTF-8 with or without its mark, Notepad's
// UTF-16), what is no text at all, and the ports file read through it.

#include "app/PortNames.h"
#include "app/TextFile.h"
#include "platform/Error.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace brivan;
using brivan::test::TempDir;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// UTF-16 little-endian of ASCII text, without a mark.
std::string utf16le(std::string_view ascii) {
    // Each character is followed by a zero high byte: "a\n" becomes 61 00 0A 00. That holds for
    // ASCII alone, so the cases spell wider characters out byte by byte.
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

struct DecodeCase {
    const char* name;
    // A std::string built from a bare literal stops at the first NUL, so cases with NULs inside
    // pass their length explicitly.
    std::string bytes;
    // The text and encoding read, or the reason the bytes are no text.
    std::variant<std::pair<std::string, TextEncoding>, std::string> expected;
};

// The alternative held by expected picks the check: a Read must match in text and encoding, a
// string must be the exact message of the Error thrown.
TEST(TextFile, DecodesWhatEditorsSaveAndRefusesWhatIsNoText) {
    using Read = std::pair<std::string, TextEncoding>;
    const DecodeCase cases[] = {
        {"plain", "[CONFIG]\nComPort=COM3\n", Read{"[CONFIG]\nComPort=COM3\n", TextEncoding::Utf8}},
        {"empty", "", Read{"", TextEncoding::Utf8}},
        {"UTF-8 mark", "\xEF\xBB\xBF[CONFIG]\n", Read{"[CONFIG]\n", TextEncoding::Utf8Bom}},
        {"UTF-16LE", "\xFF\xFE" + utf16le("[CONFIG]\r\nComPort=COM3\r\n"),
         Read{"[CONFIG]\r\nComPort=COM3\r\n", TextEncoding::Utf16Le}},
        // "Wä€" and U+1F50C (a surrogate pair): every length of UTF-8 sequence.
        {"UTF-16LE beyond ASCII", std::string("\xFF\xFE" "W\0\xE4\0\xAC\x20\x3D\xD8\x0C\xDD", 12),
         Read{"W\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x8C", TextEncoding::Utf16Le}},
        {"UTF-16BE", std::string("\xFE\xFF\0C\0O\0M\0\x34\0\n", 12),
         Read{"COM4\n", TextEncoding::Utf16Be}},
        {"mark only", "\xFF\xFE", Read{"", TextEncoding::Utf16Le}},
        {"NUL on line 3", std::string("a\nb\nc\0d\n", 8),
         std::string("Line 3 holds a NUL byte: not a text file")},
        {"UTF-16 without its mark", utf16le("ttyUSB0\n"),
         std::string("Line 1 holds a NUL byte: not a text file")},
        {"NUL in UTF-16", "\xFF\xFE" + utf16le("a\nb") + std::string(2, '\0'),
         std::string("Line 2 holds a NUL byte: not a text file")},
        {"UTF-16 cut off", "\xFF\xFE" + utf16le("a\nb\n") + "c",
         std::string("Line 3 is no valid UTF-16")},
        {"lone low surrogate", "\xFF\xFE" + utf16le("x\n") + std::string("\x00\xDC", 2),
         std::string("Line 2 is no valid UTF-16")},
        {"high surrogate at the end", "\xFF\xFE" + utf16le("x") + "\x3D\xD8",
         std::string("Line 1 is no valid UTF-16")},
        {"high surrogate before a letter", "\xFF\xFE\x3D\xD8" + utf16le("x"),
         std::string("Line 1 is no valid UTF-16")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = bytesOf(c.bytes);
        if (const auto* read = std::get_if<Read>(&c.expected)) {
            const TextFile file = decodeText(bytes);
            EXPECT_EQ(file.text, read->first);
            EXPECT_EQ(file.encoding, read->second);
            continue;
        }
        try {
            decodeText(bytes);
            ADD_FAILURE() << "read as text";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), std::get<std::string>(c.expected));
        }
    }
}

TEST(TextFile, WritesBackInTheFormItWasFound) {
    // "Wä€" and U+1F50C again, and a byte that is no UTF-8 (it can only come from a value set by
    // the program, never from a decoded file).
    const std::string text = "W\xC3\xA4\xE2\x82\xAC\xF0\x9F\x94\x8C\n";
    EXPECT_EQ(encodeText(text, TextEncoding::Utf8), text);
    EXPECT_EQ(encodeText(text, TextEncoding::Utf8Bom), "\xEF\xBB\xBF" + text);
    // U+1F50C takes two UTF-16 units, so the text has six, or 12 bytes; the mark brings them to
    // 14. The length is given because the literal holds NULs.
    EXPECT_EQ(encodeText(text, TextEncoding::Utf16Le),
              std::string("\xFF\xFEW\0\xE4\0\xAC\x20\x3D\xD8\x0C\xDD\n\0", 14));
    EXPECT_EQ(encodeText(text, TextEncoding::Utf16Be),
              std::string("\xFE\xFF\0W\0\xE4\x20\xAC\xD8\x3D\xDD\x0C\0\n", 14));
    // The stray 0xFF becomes U+FFFD, stored as FD FF, rather than an error or a dropped byte. The
    // literals are split because an a or b right after a hex escape would be read as more of its
    // digits.
    EXPECT_EQ(encodeText("a\xFF" "b", TextEncoding::Utf16Le),
              std::string("\xFF\xFE" "a\0\xFD\xFF" "b\0", 8));
    for (const auto encoding : {TextEncoding::Utf8, TextEncoding::Utf8Bom, TextEncoding::Utf16Le,
                                TextEncoding::Utf16Be}) {
        // decodeText gets nothing but the bytes, so the encoding comes back right only if the mark
        // is written for three of the forms and left out for plain UTF-8.
        const TextFile back = decodeText(bytesOf(encodeText(text, encoding)));
        EXPECT_EQ(back.text, text);
        EXPECT_EQ(back.encoding, encoding);
    }
}

TEST(TextFile, ReadingNamesTheFile) {
    TempDir dir;
    // Seven bytes counting the NUL; without the length the string would end at ttyQ and be valid
    // text.
    dir.write("p.txt", std::string("ttyQ\0y\n", 7));
    try {
        readTextFile(dir / "p.txt", 100);
        ADD_FAILURE() << "read as text";
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), "Cannot read file \"" + (dir / "p.txt").string() +
                                "\". Line 1 holds a NUL byte: not a text file");
    }
}

TEST(PortName, OnlyPrintableNamesOfASaneLengthReachABackend) {
    const struct {
        std::string name;
        // Empty for a usable name. Positions start at 1 and count characters: in C3 A4 FF the
        // umlaut is character 1 and the stray FF is character 2, though it is the third byte.
        std::string problem;
        // Control characters and bytes that are no UTF-8 appear as \x and two upper-case hex
        // digits, while a valid umlaut stays as it is. ED A0 80 would encode a surrogate, which
        // UTF-8 does not allow, so all three bytes are escaped. Empty here means the quoted form
        // is not checked.
        std::string quoted;
    } cases[] = {
        {"/dev/ttyUSB0", "", "\"/dev/ttyUSB0\""},
        {"COM3", "", "\"COM3\""},
        {"rfc2217://[::1]:4000", "", "\"rfc2217://[::1]:4000\""},
        {"/dev/serial/by-id/usb-Prolific_Schnittstelle_\xC3\xA4-if00", "",
         "\"/dev/serial/by-id/usb-Prolific_Schnittstelle_\xC3\xA4-if00\""},
        {std::string("ttyQ\0y", 6), "a control character (0x00) at character 5", "\"ttyQ\\x00y\""},
        {"tty\x1B[2J", "a control character (0x1B) at character 4", "\"tty\\x1B[2J\""},
        {"COM3\t", "a control character (0x09) at character 5", "\"COM3\\x09\""},
        {"COM\x7F", "a control character (0x7F) at character 4", "\"COM\\x7F\""},
        {"\xC3\xA4\xFF", "not UTF-8 at character 2", "\"\xC3\xA4\\xFF\""},
        {"tty\xC3", "not UTF-8 at character 4", "\"tty\\xC3\""},
        {"tty\xED\xA0\x80", "not UTF-8 at character 4", "\"tty\\xED\\xA0\\x80\""},
        {std::string(kMaxPortNameLength, 'x'), "", '"' + std::string(kMaxPortNameLength, 'x') + '"'},
        {std::string(kMaxPortNameLength + 1, 'x'), "1025 characters, more than 1024",
         '"' + std::string(kMaxPortNameLength + 1, 'x') + '"'},
        // Characters, not bytes: 600 umlauts are 1200 bytes.
        {[] {
             std::string s;
             for (int i = 0; i < 600; ++i) s += "\xC3\xA4";
             return s;
         }(),
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(portNameProblem(c.name), c.problem);
        if (!c.quoted.empty()) {
            EXPECT_EQ(quotedPortName(c.name), c.quoted);
        }
    }
}

struct PortsFileCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::vector<std::string> ports; // when it reads
    std::string error;              // otherwise; {file} stands for the path
};

class PortsFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir / "ports.txt"; }
    // The returned closure ignores its argument and writes under the same name that file() gives.
    // It copies the text but points to the fixture, so it must be called while the fixture lives.
    std::function<void(const std::filesystem::path&)> content(std::string text) const {
        return [this, text](const std::filesystem::path&) { dir.write("ports.txt", text); };
    }
    // The path of the temporary folder is known only at run time. The search restarts at the front
    // after a replacement, so it ends only if the path itself does not contain {file}.
    std::string withFile(std::string text) const {
        for (auto at = text.find("{file}"); at != std::string::npos; at = text.find("{file}"))
            text.replace(at, 6, file().string());
        return text;
    }
    TempDir dir;
};

TEST_F(PortsFile, ListsThePortsOrSaysWhyNot) {
    const PortsFileCase cases[] = {
        {"comments and blanks",
         content("# bench 2\n\n  /dev/ttyUSB0  \r\nrfc2217://jig:4000 # left\n\t\n"),
         {"/dev/ttyUSB0", "rfc2217://jig:4000"},
         ""},
        {"Notepad's Unicode", content("\xFF\xFE" + utf16le("COM3\r\nCOM4\r\n")), {"COM3", "COM4"},
         ""},
        {"empty", content(""), {}, "no ports in {file}"},
        {"comments only", content("# no jigs yet\n   # really\n"), {}, "no ports in {file}"},
        {"a folder",
         [](const auto& p) { std::filesystem::create_directory(p); },
         {},
         "no ports in {file} (a folder)"},
        {"NUL in a name", content(std::string("ttyS0\nttyQ\0y\n", 13)), {},
         "Cannot read file \"{file}\". Line 2 holds a NUL byte: not a text file"},
        {"escape sequence", content("ttyS0\n# x\ntty\x1B[2J\n"), {},
         "{file} line 3: a control character (0x1B) at character 4: \"tty\\x1B[2J\""},
        {"random bytes", content("ttyS0\n\xC7\xFF\x91\n"), {},
         "{file} line 2: not UTF-8 at character 1: \"\\xC7\\xFF\\x91\""},
        {"name too long", content("ttyS0\n" + std::string(2000, 'A') + "\n"), {},
         "{file} line 2: 2000 characters, more than 1024: \"" + std::string(2000, 'A') + "\""},
        {"too large", content(std::string(kMaxPortsFileSize + 1, '#')), {},
         "Cannot read file \"{file}\". 1048577 bytes, more than 1048576"},
#ifndef _WIN32
        {"FIFO",
         [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         {},
         "Cannot read file \"{file}\". Not a regular file"},
        {"endless device",
         [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         {},
         "Cannot read file \"{file}\". Not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a folder, a FIFO or a link in the way. remove_all deletes
        // a link itself, not its target.
        std::filesystem::remove_all(file());
        c.make(file());
        try {
            EXPECT_EQ(readPortsFile(file()), c.ports);
            // Catches a case that expected an error but read an empty list, which would equal its
            // empty ports.
            EXPECT_EQ(c.error, "") << "read";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), withFile(c.error));
        }
    }
}

} // namespace
