// The stub's machine code under QEMU: the core built for the lx106 (the call0 code the ESP32
// runs) against the same core built for the host, on the same test board and the same table of
// exchanges; and the windowed ROM-call trampoline on a windowed core. Skipped when QEMU or the
// cross compiler is missing.

#include "../stub/FakeHal.h"
#include "../stub/ZlibHelpers.h"
#include "testboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

using namespace stubtest;
namespace fs = std::filesystem;

namespace {

// Sends one stream of framed requests through the same core twice, in this process and as an lx106
// program under QEMU, and requires byte-identical output. Each table entry builds its input and
// lists the expected error codes. The host output is decoded and held against the entry first, so
// a fault common to both builds shows there, and the emulated output is then compared only with
// the host's. Every run starts a new board or a new process, so no state passes between cases. The
// trampoline test at the end stands apart, with its own program that prints its results as text.
constexpr std::uint32_t kFlashSize = 0x40000; // the emulated test board's flash
constexpr std::uint8_t kFlashBegin = 0x02, kFlashData = 0x03, kFlashEnd = 0x04, kWriteReg = 0x09,
                       kReadReg = 0x0A, kChangeBaud = 0x0F, kDeflBegin = 0x10, kDeflData = 0x11,
                       kDeflEnd = 0x12, kMd5 = 0x13, kEraseFlash = 0xD0, kEraseRegion = 0xD1;

struct QemuRun {
    Bytes output;
    // Stays -1 when the shell did not exit normally. A run cut off by timeout arrives as its
    // ordinary code 124.
    int exitCode = -1;
    double seconds = 0;
};

// Runs `command` with `input` on standard input; collects standard output.
QemuRun runWith(const std::string& command, const Bytes& input) {
    // The process id separates test processes running in parallel, and the clock count separates
    // successive runs within one process.
    const fs::path dir = fs::temp_directory_path() /
                         ("brivan-stub-emu-" + std::to_string(::getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    const fs::path in = dir / "in.bin", out = dir / "out.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size()));
    QemuRun r;
    const auto start = std::chrono::steady_clock::now();
    // A program that hangs is ended after 30 seconds instead of blocking the suite. Standard error
    // is dropped so that only the program's own bytes reach the output file.
    const int status = std::system(("timeout 30 " + command + " < '" + in.string() + "' > '" +
                                    out.string() + "' 2>/dev/null")
                                       .c_str());
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // std::system returns a wait status, not an exit code, so it must be unpacked before it can be
    // compared with 0.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out, std::ios::binary);
    r.output.assign(std::istreambuf_iterator<char>(o), {});
    fs::remove_all(dir);
    return r;
}

// With the serial port and monitor off, nothing but the program's semihosting output reaches
// standard output, which the test compares byte for byte.
std::string lx106Command() {
    return std::string(BRIVAN_QEMU_XTENSA) +
           " -cpu lx106 -M sim -display none -semihosting -serial none -monitor none -kernel " +
           BRIVAN_STUB_LX106_ELF;
}

bool emulationAvailable() {
    return std::string(BRIVAN_QEMU_XTENSA).size() != 0 && std::string(BRIVAN_STUB_LX106_ELF).size() != 0 &&
           fs::exists(BRIVAN_STUB_LX106_ELF);
}

// The same board and core, built for the host.
Bytes runNative(const Bytes& input) {
    auto board = std::make_unique<testboard>();
    auto core = std::make_unique<stub>();
    // The flash is handed over as zeros, not as the 0xFF of erased flash, and the output buffer
    // gives one run room for 16 KiB. The count returned by the board then trims the buffer to what
    // was written.
    Bytes flash(kFlashSize, 0), out(0x4000);
    const std::uint32_t n = testboard_run(board.get(), core.get(), input.data(),
                                          static_cast<std::uint32_t>(input.size()), flash.data(),
                                          kFlashSize, out.data(), static_cast<std::uint32_t>(out.size()));
    out.resize(n);
    return out;
}

// The answers in a board's output (frames of 10 bytes or more), and the greeting count.
std::vector<Answer> answersIn(const Bytes& out, unsigned& greetings) {
    std::vector<Answer> answers;
    Bytes frame;
    bool inFrame = false, esc = false;
    greetings = 0;
    for (std::uint8_t b : out) {
        // One 0xC0 both closes a frame and opens the next, so inFrame never goes back to false.
        // Two in a row give an empty frame, which both size tests ignore. Text after the last 0xC0
        // is gathered but never delivered, which keeps the board's closing text out of the
        // answers.
        if (b == 0xC0) {
            if (inFrame && frame.size() == 4 && Bytes(frame) == Bytes{'O', 'H', 'A', 'I'}) ++greetings;
            if (inFrame && frame.size() >= 10) answers.push_back(parseAnswer(frame));
            frame.clear();
            inFrame = true;
            continue;
        }
        if (!inFrame) continue;
        if (esc) {
            // 0xDB 0xDC stands for 0xC0. Any other byte after 0xDB is taken as 0xDB, without
            // checking that it is 0xDD.
            frame.push_back(b == 0xDC ? 0xC0 : 0xDB);
            esc = false;
        } else if (b == 0xDB) {
            esc = true;
        } else {
            frame.push_back(b);
        }
    }
    return answers;
}

// Takes packets unescaped and gives each its own frame. Bytes that are malformed on purpose must
// be appended to the result instead, as the corrupted_input case does.
Bytes wire(std::initializer_list<Bytes> packets) {
    Bytes out;
    for (const Bytes& p : packets) {
        const Bytes f = slipEncode(p);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// A compressed write of `image` at `offset` in blocks of `block` bytes, then its MD5.
Bytes compressedWrite(const Bytes& image, std::uint32_t offset, std::size_t block, int level = 6) {
    const Bytes stream = deflate(image, level);
    // Rounds up so that a partial last block counts: 9000 bytes in blocks of 4096 give 13095 /
    // 4096 = 3.
    const auto blocks = static_cast<std::uint32_t>((stream.size() + block - 1) / block);
    // The first word is the size after inflating, while the block count and block size describe
    // the compressed stream.
    Bytes out = wire({request(kDeflBegin, words({static_cast<std::uint32_t>(image.size()), blocks,
                                                 static_cast<std::uint32_t>(block), offset}))});
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * block;
        const Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, stream.size())));
        const Bytes f = slipEncode(dataRequest(kDeflData, i, piece));
        out.insert(out.end(), f.begin(), f.end());
    }
    // With the begin request, the end and the MD5, a write draws three answers more than it has
    // blocks. The expected error lists in the table rely on that count.
    const Bytes tail = wire({request(kDeflEnd, words({1})),
                             request(kMd5, words({offset, static_cast<std::uint32_t>(image.size()), 0, 0}))});
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

struct Exchange {
    std::string name;
    // A function, so the bytes are built when the test runs and not when the table is registered.
    std::function<Bytes()> input;
    // A frame that the stub drops without answering has no entry here.
    std::vector<std::uint8_t> errors; // of the answers, in order (the host build must agree)
    // Called only when the number of answers equals the number of expected errors, so a check may
    // index the answers directly.
    std::function<void(const std::vector<Answer>&, const Bytes& output)> check = nullptr;
};

std::vector<Exchange> exchanges() {
    // The lambdas capture the image by value because they run long after this function has
    // returned.
    const Bytes image = patterned(60000, 21);
    return {
        {"registers_with_escaped_values",
         [] {
             // The value is made only of the two bytes that framing must escape, so its four bytes
             // travel as eight: DB DD DB DC DB DC DB DD.
             return wire({request(kWriteReg, words({0x3FF000C0, 0xDBC0C0DB, 0xFFFFFFFF, 0})),
                          request(kReadReg, words({0x3FF000C0})),
                          request(kWriteReg, words({0x3FF000C0, 0x00001200, 0x0000FF00, 10})),
                          request(kReadReg, words({0x3FF000C0}))});
         },
         {0, 0, 0, 0},
         [](const std::vector<Answer>& a, const Bytes&) {
             EXPECT_EQ(a[1].value, 0xDBC0C0DBu);
             // Only the bits under the mask 0x0000FF00 change: 0xDBC0C0DB without them is
             // 0xDBC000DB, and adding 0x1200 gives 0xDBC012DB.
             EXPECT_EQ(a[3].value, 0xDBC012DBu);
         }},
        {"compressed_write_in_4k_blocks",
         [image] { return compressedWrite(image, 0x10000, 0x1000); },
         std::vector<std::uint8_t>(2 + (deflate(image, 6).size() + 0xFFF) / 0x1000 + 1, 0),
         [image](const std::vector<Answer>& a, const Bytes&) { EXPECT_EQ(a.back().output, md5Of(image)); }},
        {"compressed_write_in_16k_blocks_stored",
         [] { return compressedWrite(noise(40000, 22), 0x20000, 0x4000, 0); },
         {0, 0, 0, 0, 0, 0},
         [](const std::vector<Answer>& a, const Bytes&) { EXPECT_EQ(a.back().output, md5Of(noise(40000, 22))); }},
        {"plain_write_then_erase",
         [] {
             const Bytes block = noise(0x1000, 23);
             // The same block goes out twice and fills 0x3000 to 0x4FFF. The region erase then
             // covers only the first half, and the last MD5 covers the whole flash.
             return wire({request(kFlashBegin, words({0x2000, 2, 0x1000, 0x3000})),
                          dataRequest(kFlashData, 0, block), dataRequest(kFlashData, 1, block),
                          request(kFlashEnd, words({1})), request(kMd5, words({0x3000, 0x2000, 0, 0})),
                          request(kEraseRegion, words({0x3000, 0x1000})),
                          request(kMd5, words({0x3000, 0x1000, 0, 0})), request(kEraseFlash, {}),
                          request(kMd5, words({0, kFlashSize, 0, 0}))});
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0},
         [](const std::vector<Answer>& a, const Bytes&) {
             Bytes two = noise(0x1000, 23);
             two.insert(two.end(), two.begin(), two.end());
             // Answers are indexed by request: 0 is the begin, 1 and 2 the data, 3 the end, and 4,
             // 6 and 8 the three MD5s.
             EXPECT_EQ(a[4].output, md5Of(two));
             EXPECT_EQ(a[6].output, md5Of(Bytes(0x1000, 0xFF)));
             EXPECT_EQ(a[8].output, md5Of(Bytes(kFlashSize, 0xFF)));
         }},
        {"erase_that_leaves_a_word",
         [] {
             // Written over, an all-0xFF block would hide the leftover: only the erase shows it.
             return wire({request(kWriteReg, words({TESTBOARD_REG_KEEP_THROUGH_ERASE, 0x5002, 0xFFFFFFFF, 0})),
                          request(kEraseRegion, words({0x4000, 0x2000})),
                          request(kFlashBegin, words({0x1000, 1, 0x1000, 0x5000})),
                          dataRequest(kFlashData, 0, Bytes(0x1000, 0xFF)), request(kFlashEnd, words({1})),
                          request(kEraseRegion, words({0x6000, 0x1000}))});
         },
         {0, STUB_E_FAILED, 0, 0, STUB_E_FAILED, 0}},
        {"corrupted_input",
         [] {
             Bytes s = deflate(patterned(20000, 24), 6);
             Bytes bad = s;
             // The two zlib header bytes stay intact, so the failure comes from the deflate data:
             // the low three bits of 0xFF announce a last block of the reserved type 3.
             for (std::size_t i = 2; i < 30; ++i)
                 bad[i] = 0xFF;
             // The block with the wrong checksum is refused without using up its sequence number,
             // so the next data request is again number 0.
             Bytes out = wire({request(kDeflBegin, words({20000, 2, 0x4000, 0})),
                               request(kDeflData, withHeader(0, s), checksum(s) ^ 1)});
             // 0xDB followed by 0x41 is no valid escape, so eight frames go in and seven error
             // codes are expected.
             out.insert(out.end(), {0xC0, 0x00, 0x0A, 0x04, 0x00, 0xDB, 0x41, 0xC0}); // no answer
             // The damaged block itself is answered with 0, and the inflate error appears on the
             // next data request and again on the end. The last packet declares 9 bytes of data
             // but carries 4.
             const Bytes rest = wire({dataRequest(kDeflData, 0, bad), dataRequest(kDeflData, 1, Bytes(8, 0)),
                                      request(kDeflEnd, words({0})), request(0x42, {}),
                                      {0x00, kReadReg, 9, 0, 0, 0, 0, 0, 1, 2, 3, 4}});
             out.insert(out.end(), rest.begin(), rest.end());
             return out;
         },
         {0, STUB_E_BAD_CHECKSUM, 0, STUB_E_INFLATE, STUB_E_INFLATE, STUB_E_NOT_IMPLEMENTED,
          STUB_E_BAD_LENGTH}},
        {"size_exceeded_and_short_stream",
         [] {
             // One byte too many or too few is reported only by the end request, after the data
             // was accepted. The second begin must also clear the first failure, since it is
             // expected to answer 0.
             return wire({request(kDeflBegin, words({1000, 1, 0x4000, 0})),
                          dataRequest(kDeflData, 0, deflate(patterned(1001, 25), 6)),
                          request(kDeflEnd, words({0})),
                          request(kDeflBegin, words({1000, 1, 0x4000, 0})),
                          dataRequest(kDeflData, 0, deflate(patterned(999, 25), 6)),
                          request(kDeflEnd, words({0}))});
         },
         {0, 0, STUB_E_TOO_MUCH_DATA, 0, 0, STUB_E_NOT_ENOUGH_DATA}},
        {"baud_change",
         [] { return wire({request(kChangeBaud, words({921600, 115200})), request(kReadReg, words({4}))}); },
         {0, 0},
         [](const std::vector<Answer>&, const Bytes& out) {
             // The closing text is ten characters: a newline, eight hex digits and a newline.
             // 0x000E1000 is 921600, the new rate from the request.
             const std::string tail(out.end() - 10, out.end());
             EXPECT_EQ(tail, "\n000E1000\n") << "the UART's rate after the change";
         }},
    };
}

class EmulatedStubTest : public ::testing::TestWithParam<Exchange> {};

TEST_P(EmulatedStubTest, MachineCodeAnswersAsTheHostBuild) {
    if (!emulationAvailable()) GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc missing";
    const Exchange& c = GetParam();
    const Bytes input = c.input();
    const Bytes expected = runNative(input);
    unsigned greetings = 0;
    const auto answers = answersIn(expected, greetings);
    EXPECT_EQ(greetings, 1u);
    std::vector<std::uint8_t> errors;
    for (const Answer& a : answers)
        errors.push_back(a.error);
    // A mismatch here does not stop the test, so the emulated run is still made and compared.
    EXPECT_EQ(errors, c.errors);
    if (c.check && answers.size() == c.errors.size()) c.check(answers, expected);

    const QemuRun r = runWith(lx106Command(), input);
    std::cout << "[ qemu lx106 ] " << c.name << ": " << r.seconds << " s, " << input.size()
              << " bytes in, " << r.output.size() << " bytes out\n";
    EXPECT_EQ(r.exitCode, 0);
    // Covers the greeting, the framing and the board's closing text as well as the answers.
    // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers.
    EXPECT_TRUE(r.output == expected) << "emulated output differs from the host build's ("
                                      << r.output.size() << " vs " << expected.size() << " bytes)";
}

// GoogleTest builds test names from these, so each entry's name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EmulatedStubTest, ::testing::ValuesIn(exchanges()),
                         [](const auto& info) { return info.param.name; });

} // namespace

namespace {

// Tier of the calling convention: call0 code calling windowed routines through the trampoline,
// recursing 300 deep so that the register windows spill and refill (the de212 core has 32
// physical registers, four call8 frames).
TEST(EmulatedTrampoline, WindowedCallsFromCall0CodeSurviveSpillsAndRefills) {
    // This test depends on a different program from the table's, so it has its own check and can
    // run or be skipped independently.
    if (std::string(BRIVAN_QEMU_XTENSA).empty() || std::string(BRIVAN_STUB_WINDOWED_ELF).empty() ||
        !fs::exists(BRIVAN_STUB_WINDOWED_ELF))
        GTEST_SKIP() << "qemu-system-xtensa or xtensa-lx106-elf-gcc missing";
    const QemuRun r = runWith(std::string(BRIVAN_QEMU_XTENSA) +
                              " -cpu de212 -M sim -display none -semihosting -serial none "
                              "-monitor none -kernel " + BRIVAN_STUB_WINDOWED_ELF,
                          {});
    const std::string out(r.output.begin(), r.output.end());
    std::cout << "[ qemu de212 ] trampoline: " << r.seconds << " s\n";
    EXPECT_EQ(r.exitCode, 0) << out; // the number of failed checks; 90-92: an exception
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // The absence of FAIL is not enough, because a program that stopped early would print none.
    // Each expected line must therefore be present too.
    EXPECT_NE(out.find("ok rom_sum 0000c1f2"), std::string::npos) << out; // depth 300
    EXPECT_NE(out.find("ok rom_args"), std::string::npos) << out;
    EXPECT_NE(out.find("ok caller_registers"), std::string::npos) << out;
}

} // namespace
