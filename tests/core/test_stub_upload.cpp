// Loading the stub into RAM, starting it and hearing its greeting.

#include "platform/Error.h"
#include "tests/support/ExpectError.h"
#include "tests/support/Bytes.h"
#include "tests/support/Printing.h"
#include "tests/support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;

namespace {

using brivan::test::PrintTo;

// Runs TEsp::InstallStub against a scripted device and compares the frames it sent, the log and
// the error. A test writes an image straight into the public fields of bench.stub, queues the
// answers in the order of the requests and then starts the upload. The order is MEM_BEGIN and
// MEM_DATA for the code, the same pair for the data, then MEM_END with the entry address, after
// which the stub must send the frame OHAI. The failure tests change one step and count the
// requests, which shows where the upload stopped.
const std::vector<std::uint8_t> kGreeting = slipFrame({'O', 'H', 'A', 'I'});

// Computes the expected checksum independently of the upload code: 0xEF combined by XOR with each
// byte. The bytes 01 02 give EF ^ 01 ^ 02 = EC, and no bytes give EF. The order of the bytes does
// not affect it, so the tests compare the sent bytes too.
std::uint8_t xorChecksum(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t c = 0xEF;
    for (auto b : bytes)
        c ^= b;
    return c;
}

// Copies n bytes beginning at from. There is no range check, so from + n must not exceed the size
// of v.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// Reads a little-endian word: 00 18 00 00 gives 0x1800. at() throws on a payload that is too
// short, and the cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an
// int.
std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
    return v.at(at) | v.at(at + 1) << 8 | v.at(at + 2) << 16 | std::uint32_t(v.at(at + 3)) << 24;
}

// Builds the log line of a successful 12-byte ROM answer; command is its second byte as two hex
// digits. Four unused places follow as "..", and the text column has one dot for each of the 12
// bytes.
std::string romAnswerLine(const char* command) {
    return std::string("0000:  01 ") + command +
           " 04 00 00 00 00 00 00 00 00 00 .. .. .. ..  ............";
}

// An image of the chip maker's ESP32 stub's shape, whose segments fit one RAM block each: code
// 3416 bytes at 0x400BE000, entry 0x400BE5D8, data 156 bytes at 0x3FFDEBA8.
void useOneBlockImage(TStub& stub) {
    // The fields are overwritten without going through InitStub, and source is left alone. That is
    // why the error texts in the last test still name STUB_ESP32.
    stub.entryAddr = 0x400BE5D8;
    stub.textStart = 0x400BE000;
    stub.dataStart = 0x3FFDEBA8;
    stub.TextBytes.resize(3416);
    // i * 13 alone would repeat every 256 bytes in a byte. Adding i / 256 makes the pages differ,
    // so a page sent twice or swapped is noticed.
    for (std::size_t i = 0; i < stub.TextBytes.size(); ++i)
        stub.TextBytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    stub.DataBytes.assign(156, 0x5A);
}

class InstallStubTest : public ::testing::Test {
protected:
    // Runs after bench and esp have been built, so the image is put in place behind esp's back.
    // The tests count on esp looking at bench.stub when InstallStub runs.
    InstallStubTest() {
        bench.openPort();
        useOneBlockImage(bench.stub);
    }
    // Every request answered by the ROM, the stub greeting after MEM_END.
    void scriptAll(std::size_t codeBlocks) {
        bench.device.expect(EspCommand::MEM_BEGIN, romOk(EspCommand::MEM_BEGIN));
        // Queues one answer for each code block; the data segment always gets a single one,
        // further down.
        for (std::size_t i = 0; i < codeBlocks; ++i)
            bench.device.expect(EspCommand::MEM_DATA, romOk(EspCommand::MEM_DATA));
        // The greeting is part of the MEM_END reply, so it follows directly behind the answer
        // without a pause.
        bench.device.expect(EspCommand::MEM_BEGIN, romOk(EspCommand::MEM_BEGIN))
            .expect(EspCommand::MEM_DATA, romOk(EspCommand::MEM_DATA))
            .expect(EspCommand::MEM_END, concat({romOk(EspCommand::MEM_END), kGreeting}));
    }
    // Must stay declared before esp: members are built in this order, and esp is given the link
    // and the stub of the bench.
    EspBench bench;
    TEsp esp{bench.link, bench.stub};
};

TEST_F(InstallStubTest, OneBlockImageGoesInFiveRequests) {
    scriptAll(1);
    // Drops what was logged before the upload, since the log is compared as a whole below.
    bench.log.clear();

    esp.InstallStub();

    const auto& f = bench.device.frames();
    // The checks below index up to f[4], so a different number of frames has to end the test here.
    ASSERT_EQ(f.size(), 5u);
    const auto& text = bench.stub.TextBytes;
    const auto& data = bench.stub.DataBytes;
    // Eight header bytes come first: direction 00, command 05, length 0x0010 and a checksum word
    // of zero. Four little-endian words follow: 0x0D58 = 3416 code bytes, 1 block, block size
    // 0x1800 and the address 0x400BE000.
    EXPECT_EQ(toHex(f[0].packet),
              "00 05 10 00 00 00 00 00 58 0D 00 00 01 00 00 00 00 18 00 00 00 E0 0B 40");
    // The length 0x0D68 = 3432 counts the 16-byte block header plus the 3416 code bytes, whereas
    // the checksum covers the code bytes alone.
    EXPECT_EQ(toHex(slice(f[1].packet, 0, 8)),
              "00 07 68 0D " + toHex({xorChecksum(text)}) + " 00 00 00");
    // Block header: size 3416, block number 0 and two zero words. The code therefore begins at
    // byte 8 + 16 = 24 of the packet.
    EXPECT_EQ(toHex(slice(f[1].packet, 8, 16)), "58 0D 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(slice(f[1].packet, 24, text.size()), text);
    EXPECT_EQ(f[1].packet.size(), 24 + text.size());
    // The data segment is announced the same way, with 0x9C = 156 bytes for 0x3FFDEBA8.
    EXPECT_EQ(toHex(f[2].packet),
              "00 05 10 00 00 00 00 00 9C 00 00 00 01 00 00 00 00 18 00 00 A8 EB FD 3F");
    EXPECT_EQ(toHex(slice(f[3].packet, 0, 8)),
              "00 07 AC 00 " + toHex({xorChecksum(data)}) + " 00 00 00");
    EXPECT_EQ(toHex(slice(f[3].packet, 8, 16)), "9C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(slice(f[3].packet, 24, data.size()), data);
    EXPECT_EQ(f[3].packet.size(), 24 + data.size());
    // MEM_END carries a zero word and then the entry address 0x400BE5D8, low byte first.
    EXPECT_EQ(toHex(f[4].packet), "00 06 08 00 00 00 00 00 00 00 00 00 D8 E5 0B 40");

    // Four answers and the greeting; the MEM_END answer is not logged.
    EXPECT_EQ(
        bench.log.lines(),
        (std::vector<std::string>{romAnswerLine("05"), romAnswerLine("07"), romAnswerLine("05"),
                                  romAnswerLine("07"),
                                  "0000:  4F 48 41 49 .. .. .. .. .. .. .. .. .. .. .. ..  OHAI"}));
    EXPECT_EQ(esp.Sequence, 0);
}

struct SplitCase {
    std::size_t codeSize;
    // Expected size of each code block in sending order. Its length also fixes how many MEM_DATA
    // answers are queued and where the data frames are looked up.
    std::vector<std::uint32_t> blocks;
    std::vector<std::uint8_t> data = {0xD1, 0xD2, 0xD3};
    // data segment announcement and block, as sent
    std::string dataBegin = "03 00 00 00 01 00 00 00 00 18 00 00 00 00 FE 3F";
    // Block header with size 3 and number 0, then the three bytes of data. A case that sets other
    // data has to set both strings to match.
    std::string dataBlock = "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 D1 D2 D3";
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CodeGoesInRamBlocksDataInOne) {
    const SplitCase& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    TStub& stub = bench.stub;
    stub.textStart = 0x40080000;
    stub.entryAddr = 0x40080000;
    stub.dataStart = 0x3FFE0000;
    stub.TextBytes.resize(c.codeSize);
    // A full block is 6144 = 24 * 256 bytes, so i * 7 alone would start each block with the same
    // values. With i / 251 added, the second block begins with 24 where the first begins with 0,
    // and swapped blocks are noticed.
    for (std::size_t i = 0; i < c.codeSize; ++i)
        stub.TextBytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    stub.DataBytes = c.data;
    bench.device.expect(EspCommand::MEM_BEGIN, romOk(EspCommand::MEM_BEGIN));
    for (std::size_t i = 0; i < c.blocks.size(); ++i)
        bench.device.expect(EspCommand::MEM_DATA, romOk(EspCommand::MEM_DATA));
    bench.device.expect(EspCommand::MEM_BEGIN, romOk(EspCommand::MEM_BEGIN))
        .expect(EspCommand::MEM_DATA, romOk(EspCommand::MEM_DATA))
        .expect(EspCommand::MEM_END, concat({romOk(EspCommand::MEM_END), kGreeting}));

    esp.InstallStub();

    const auto& f = bench.device.frames();
    // Besides the code blocks there are two announcements, one data block and MEM_END. The ASSERT
    // also protects the indexing below.
    ASSERT_EQ(f.size(), c.blocks.size() + 4);
    const auto begin = f[0].payload();
    EXPECT_EQ(le32(begin, 0), c.codeSize);
    // The announced count is the code size divided by 6144, rounded up: 6145 bytes make 2 blocks.
    EXPECT_EQ(le32(begin, 4), c.blocks.size());
    EXPECT_EQ(le32(begin, 8), 0x1800u);
    // Collects the code from the frames without their 16-byte block headers, so it can be compared
    // with the whole segment whatever the split.
    std::vector<std::uint8_t> sent;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        const auto p = f[1 + i].payload();
        EXPECT_EQ(le32(p, 0), c.blocks[i]);
        EXPECT_EQ(le32(p, 4), i);
        EXPECT_EQ(p.size(), 16 + c.blocks[i]);
        sent.insert(sent.end(), p.begin() + 16, p.end());
    }
    EXPECT_EQ(sent, stub.TextBytes);
    // Frame 0 and the code blocks come first, so the data announcement has index 1 + blocks and
    // its block the index after that.
    const auto dataBegin = f[1 + c.blocks.size()].payload();
    EXPECT_EQ(toHex(dataBegin), c.dataBegin);
    EXPECT_EQ(toHex(f[2 + c.blocks.size()].payload()), c.dataBlock);
}

// The sizes sit on the edges of a block: one byte, exactly 6144, one more, and 2 * 6144 + 1 =
// 12289. The last code block carries only the remainder and is not padded.
INSTANTIATE_TEST_SUITE_P(
    InstallStub, SplitTest,
    ::testing::Values(SplitCase{1, {1}}, SplitCase{6144, {6144}}, SplitCase{6145, {6144, 1}},
                      SplitCase{12289, {6144, 6144, 1}},
                      // No data: still announced as one block.
                      SplitCase{8,
                                {8},
                                {},
                                "00 00 00 00 01 00 00 00 00 18 00 00 00 00 FE 3F",
                                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}));

// One step of the five goes differently; what InstallStub makes of it.
struct StepCase {
    const char* name;
    std::size_t step; // 0 MEM_BEGIN, 1 MEM_DATA, 2 MEM_BEGIN, 3 MEM_DATA, 4 MEM_END
    // No value means the normal successful answer, an empty vector means silence, and other
    // content is sent as it stands.
    std::optional<std::vector<std::uint8_t>> reply;
    // Holds back the answer of the chosen step only; the other four come without delay.
    Nanos delay;
    std::vector<std::uint8_t> greeting; // sent after the MEM_END answer
    Nanos greetingGap;
    std::string error; // empty: success; else the first line of the error
    // Counts the failing request too: a failure in step 2 leaves three frames, so nothing was sent
    // after it.
    std::size_t requests;
    // Compared only when an error is expected. The default also applies to answers that arrive but
    // cannot be used, such as one with a broken escape.
    ErrorCause cause = ErrorCause::NoAnswer;
};

class StepTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepTest, EndsAsItShould) {
    const StepCase& c = GetParam();
    EspBench bench;
    bench.openPort();
    TEsp esp(bench.link, bench.stub);
    useOneBlockImage(bench.stub);
    const EspCommand codes[] = {EspCommand::MEM_BEGIN, EspCommand::MEM_DATA, EspCommand::MEM_BEGIN,
                                EspCommand::MEM_DATA, EspCommand::MEM_END};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto reply = i == c.step && c.reply ? *c.reply : romOk(codes[i]);
        const Nanos delay = i == c.step ? c.delay : Nanos{0};
        std::function<void()> after;
        // Only MEM_END has a follow-up. The greeting time is counted from the clock at the moment
        // the callback runs; bench and c are captured by reference and outlive the upload.
        if (i == 4)
            after = [&bench, &c] {
                bench.device.sendAt(bench.clock.now() + c.greetingGap, c.greeting);
            };
        bench.device.expect(codes[i], reply, delay, after);
    }
    bench.log.clear();

    if (c.error.empty()) {
        EXPECT_NO_THROW(esp.InstallStub());
    } else {
        try {
            esp.InstallStub();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            const std::string text = e.what();
            // Compares just the first line and prints the whole text on a mismatch. Without a line
            // break find returns npos, and substr then yields the complete text.
            EXPECT_EQ(text.substr(0, text.find('\n')), c.error) << text;
            EXPECT_EQ(e.cause(), c.cause);
        }
    }
    // Stands outside the branches so that successful uploads are held to their five requests as
    // well.
    EXPECT_EQ(bench.device.frames().size(), c.requests);
}

// Yields the letters as raw bytes without a terminating zero; slipFrame adds the framing where it
// is wanted.
std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// The delays lie on both sides of the limits: a greeting after 95 ms is accepted and one after 150
// ms is not, while a code block may be answered after 499 ms. The broken escape is DB 01, as SLIP
// allows only DC or DD after DB. A greeting of the wrong length ends in "Error ENTRY", four wrong
// letters in "Error Entry-Code".
INSTANTIATE_TEST_SUITE_P(
    InstallStub, StepTest,
    ::testing::Values(
        StepCase{"TextAnnouncementUnanswered",
                 0,
                 std::vector<std::uint8_t>{},
                 {},
                 kGreeting,
                 {},
                 "Error MEM_BEGIN-TEXT",
                 1},
        StepCase{"TextAnnouncementTooLate",
                 0,
                 std::nullopt,
                 101ms,
                 kGreeting,
                 {},
                 "Error MEM_BEGIN-TEXT",
                 1},
        StepCase{"TextBlockUnanswered",
                 1,
                 std::vector<std::uint8_t>{},
                 {},
                 kGreeting,
                 {},
                 "Error MEM_DATA-TEXT -1",
                 2},
        StepCase{"TextBlockWrongDirection",
                 1,
                 slipFrame(hex("00 07 04 00 00 00 00 00 00 00 00 00")),
                 {},
                 kGreeting,
                 {},
                 "Error MEM_DATA-TEXT -2",
                 2},
        StepCase{"TextBlockSlowButInTime", 1, std::nullopt, 499ms, kGreeting, {}, "", 5},
        // Every answer of the upload is judged: a chip would otherwise run a stub that lacks
        // its code or its data.
        StepCase{"TextBlockRefused",
                 1,
                 romFailed(EspCommand::MEM_DATA, 0x07),
                 {},
                 kGreeting,
                 {},
                 "Error MEM_DATA-TEXT 12",
                 2,
                 ErrorCause::Refused},
        StepCase{"DataAnnouncementRefused",
                 2,
                 romFailed(EspCommand::MEM_BEGIN, 0x05),
                 {},
                 kGreeting,
                 {},
                 "Error MEM_BEGIN-DATA",
                 3,
                 ErrorCause::Refused},
        StepCase{"DataBlockRefused",
                 3,
                 romFailed(EspCommand::MEM_DATA, 0x07),
                 {},
                 kGreeting,
                 {},
                 "Error MEM_DATA-DATA 12",
                 4,
                 ErrorCause::Refused},
        StepCase{"StartRefused",
                 4,
                 romFailed(EspCommand::MEM_END, 0x05),
                 {},
                 kGreeting,
                 {},
                 "Error MEM_END",
                 5,
                 ErrorCause::Refused},
        // A late copy of an answer before the greeting is no greeting.
        StepCase{"StaleAnswerBeforeTheGreeting",
                 4,
                 std::nullopt,
                 {},
                 concat({romOk(EspCommand::MEM_DATA), kGreeting}),
                 {},
                 "",
                 5},
        StepCase{"DataAnnouncementUnanswered",
                 2,
                 std::vector<std::uint8_t>{},
                 {},
                 kGreeting,
                 {},
                 "Error MEM_BEGIN-DATA",
                 3},
        StepCase{"DataBlockBrokenEscape",
                 3,
                 hex("C0 01 07 04 00 DB 01 C0"),
                 {},
                 kGreeting,
                 {},
                 "Error MEM_DATA-DATA -7",
                 4},
        StepCase{"StartUnanswered", 4, std::vector<std::uint8_t>{}, {}, {}, {}, "Error MEM_END", 5},
        StepCase{"NoGreeting", 4, std::nullopt, {}, {}, {}, "Error ENTRY", 5},
        StepCase{"GreetingTooLate", 4, std::nullopt, {}, kGreeting, 150ms, "Error ENTRY", 5},
        StepCase{"GreetingSlowButInTime", 4, std::nullopt, {}, kGreeting, 95ms, "", 5},
        StepCase{"GreetingThreeBytes",
                 4,
                 std::nullopt,
                 {},
                 slipFrame(text("OHA")),
                 {},
                 "Error ENTRY",
                 5},
        StepCase{"GreetingFiveBytes",
                 4,
                 std::nullopt,
                 {},
                 slipFrame(text("OHAI!")),
                 {},
                 "Error ENTRY",
                 5},
        StepCase{"GreetingWrongLetters",
                 4,
                 std::nullopt,
                 {},
                 slipFrame(text("OHAJ")),
                 {},
                 "Error Entry-Code",
                 5},
        // 2000 bytes of boot text take 174 ms at 115200 baud: each byte restarts the 100 ms wait.
        StepCase{"GreetingAfterBootText",
                 4,
                 std::nullopt,
                 {},
                 concat({std::vector<std::uint8_t>(2000, 'x'), kGreeting}),
                 {},
                 "",
                 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallStubTest, WrongGreetingIsLoggedBeforeTheError) {
    // Scripted by hand because scriptAll always appends the right greeting.
    bench.device.expect(EspCommand::MEM_BEGIN, romOk(EspCommand::MEM_BEGIN))
        .expect(EspCommand::MEM_DATA, romOk(EspCommand::MEM_DATA))
        .expect(EspCommand::MEM_BEGIN, romOk(EspCommand::MEM_BEGIN))
        .expect(EspCommand::MEM_DATA, romOk(EspCommand::MEM_DATA))
        .expect(EspCommand::MEM_END, concat({romOk(EspCommand::MEM_END), slipFrame(text("OHAJ"))}));
    EXPECT_THROW(esp.InstallStub(), Error);
    // back() on an empty vector is undefined, so the test has to end here if nothing was logged.
    ASSERT_FALSE(bench.log.lines().empty());
    EXPECT_EQ(bench.log.lines().back(),
              "0000:  4F 48 41 4A .. .. .. .. .. .. .. .. .. .. .. ..  OHAJ");
}

struct RefusedImage {
    const char* name;
    // Damages a fresh one-block image in one respect before the upload is tried.
    std::function<void(TStub&)> spoil;
    std::string error;
};

TEST_F(InstallStubTest, ImageThatCannotRunIsNeverSent) {
    const RefusedImage cases[] = {
        {"DataTooLarge", [](TStub& s) { s.DataBytes.assign(6145, 0); },
         "Stub STUB_ESP32: the data segment of 6145 bytes does not fit one RAM block of 6144 "
         "bytes"},
        {"EntryOutsideCode",
         [](TStub& s) {
             // One past the last code byte: 0x400BE000 + 0xD58 = 0x400BED58, the smallest address
             // above the code that must be refused.
             s.entryAddr = s.textStart + static_cast<std::uint32_t>(s.TextBytes.size());
         },
         "Stub STUB_ESP32: entry 0x400BED58 lies outside the code at 0x400BE000..0x400BED57"},
        {"NoCode", [](TStub& s) { s.TextBytes.clear(); },
         "Stub STUB_ESP32: the code segment is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one stub, so the image is restored first. Otherwise the 6145 data bytes
        // of the first case would still be there in the second.
        useOneBlockImage(bench.stub);
        c.spoil(bench.stub);
        expectError([&] { esp.InstallStub(); }, c.error);
        // The frames add up over the loop, so an empty list here also covers the cases before. No
        // answers are scripted because the image is refused before the first request.
        EXPECT_TRUE(bench.device.frames().empty());
    }
}

} // namespace
