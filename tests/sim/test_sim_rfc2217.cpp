// The RFC 2217 server side: Telnet negotiation, COM-PORT-OPTION requests and data escaping.

#include "sim/Rfc2217.h"
#include "tests/support/Bytes.h"
#include "tests/support/Printing.h"

#include <gtest/gtest.h>

using brivan::sim::Rfc2217Session;
using brivan::test::hex;
using brivan::test::toHex;
using Kind = Rfc2217Session::Event::Kind;

namespace {

// Feeds Telnet bytes to a server session and compares the resulting events and answers as text. A
// case holds its input, events and reply as strings; feedInPieces cuts the input up, collects what
// the session produces and renders it in this form. Each case runs whole and byte by byte with the
// same expected text, so the session has to keep its parsing state between calls. The last test
// covers the opposite direction, data from the device.
struct Outcome {
    std::string events; // one token per event: D:<hex> B:<rate> L:<dtr><rts> P:<what>
    std::string reply;  // hex
};

Outcome feedInPieces(Rfc2217Session& s, const std::vector<std::uint8_t>& input, std::size_t piece) {
    std::vector<Rfc2217Session::Event> events;
    std::vector<std::uint8_t> reply;
    // `piece` must not be zero, or the loop would never advance.
    for (std::size_t i = 0; i < input.size(); i += piece) {
        const std::size_t n = std::min(piece, input.size() - i);
        // Events and reply gather across the calls, so both vectors live outside the loop.
        s.feed(std::span(input).subspan(i, n), events, reply);
    }
    Outcome o;
    // Data split across calls is one run of bytes to the board.
    std::vector<std::uint8_t> data;
    auto flushData = [&] {
        if (!data.empty()) o.events += "D:" + toHex(data) + ";";
        data.clear();
    };
    for (const auto& e : events) {
        if (e.kind == Kind::Data) {
            data.insert(data.end(), e.data.begin(), e.data.end());
            continue;
        }
        // Pending data goes out before any other event, which keeps the order visible: 41, DTR on,
        // 42 becomes D:41;L:10;D:42; and not one joined run.
        flushData();
        switch (e.kind) {
        case Kind::Baud:
            o.events += "B:" + std::to_string(e.value) + ";";
            break;
        case Kind::Lines:
            o.events += std::string("L:") + (e.dtr ? "1" : "0") + (e.rts ? "1" : "0") + ";";
            break;
        case Kind::Purge:
            o.events += "P:" + std::to_string(e.value) + ";";
            break;
        case Kind::Data:
            break;
        }
    }
    // Data at the end of the input has no later event to push it out.
    flushData();
    o.reply = toHex(reply);
    return o;
}

struct CodecCase {
    const char* name;
    const char* input;
    const char* events;
    const char* reply;
};

using brivan::test::PrintTo;

class Rfc2217Codec : public ::testing::TestWithParam<CodecCase> {};

// Every case is fed whole and one byte at a time: a request may be split anywhere by TCP.
TEST_P(Rfc2217Codec, DecodesRequestsAndAnswersThem) {
    const CodecCase& c = GetParam();
    // 1000 is longer than any case, so the first round makes a single call.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1}}) {
        // Agreed options and line states stay in a session, so a reused one would answer the
        // second round differently.
        Rfc2217Session s;
        const Outcome o = feedInPieces(s, hex(c.input), piece);
        EXPECT_EQ(o.events, c.events) << "pieces of " << piece;
        EXPECT_EQ(o.reply, c.reply) << "pieces of " << piece;
    }
}

// FF FA 2C opens a COM-PORT-OPTION request and FF F0 closes it. Answers add 100 to the code, so 05
// returns as 0x69. Line values 08 and 09 switch DTR on and off, 0B and 0C do so for RTS; hence 08,
// 0B, 09 give L:10, L:11, L:01. The queries 07 and 0A on a new session return 09 and 0C, both
// lines off. A request for 7 data bits is answered with the 8 in force.
INSTANTIATE_TEST_SUITE_P(
    Server, Rfc2217Codec,
    ::testing::Values(
        CodecCase{"PlainData", "C0 00 08 C0", "D:C0 00 08 C0;", ""},
        CodecCase{"DoubledIacIsOneDataByte", "01 FF FF 02", "D:01 FF 02;", ""},
        // The answer is code + 100 with the value applied; 0x0E1000 is 921600.
        CodecCase{"SetBaudrate", "FF FA 2C 01 00 0E 10 00 FF F0", "B:921600;",
                  "FF FA 2C 65 00 0E 10 00 FF F0"},
        CodecCase{"BaudQueryChangesNothing", "FF FA 2C 01 00 00 00 00 FF F0", "",
                  "FF FA 2C 65 00 01 C2 00 FF F0"},
        // 0x0001FFFF has an 0xFF byte, doubled in the request and in the answer.
        CodecCase{"BaudValueWithIac", "FF FA 2C 01 00 01 FF FF FF FF FF F0", "B:131071;",
                  "FF FA 2C 65 00 01 FF FF FF FF FF F0"},
        CodecCase{"DtrAndRts", "FF FA 2C 05 08 FF F0 FF FA 2C 05 0B FF F0 FF FA 2C 05 09 FF F0",
                  "L:10;L:11;L:01;",
                  "FF FA 2C 69 08 FF F0 FF FA 2C 69 0B FF F0 FF FA 2C 69 09 FF F0"},
        CodecCase{"LineStateQuery", "FF FA 2C 05 07 FF F0 FF FA 2C 05 0A FF F0", "",
                  "FF FA 2C 69 09 FF F0 FF FA 2C 69 0C FF F0"},
        CodecCase{"LineChangeBetweenDataKeepsItsPlace", "41 FF FA 2C 05 08 FF F0 42",
                  "D:41;L:10;D:42;", "FF FA 2C 69 08 FF F0"},
        CodecCase{
            "SerialSettingsAre8N1",
            "FF FA 2C 02 07 FF F0 FF FA 2C 03 00 FF F0 FF FA 2C 04 01 FF F0 FF FA 2C 05 01 FF F0",
            "",
            "FF FA 2C 66 08 FF F0 FF FA 2C 67 01 FF F0 FF FA 2C 68 01 FF F0 FF FA 2C 69 01 FF F0"},
        CodecCase{"Purge", "FF FA 2C 0C 03 FF F0", "P:3;", "FF FA 2C 70 03 FF F0"},
        // Agreed once; a repeated request changes nothing and gets no answer.
        CodecCase{"NegotiationAgreesOnce", "FF FB 2C FF FB 2C FF FD 00 FF FB 00 FF FD 03", "",
                  "FF FD 2C FF FB 00 FF FD 00 FF FB 03"},
        CodecCase{"UnknownOptionsRefused", "FF FD 18 FF FB 1F", "", "FF FC 18 FF FE 1F"},
        CodecCase{"OtherTelnetCommandsIgnored", "41 FF F1 42 FF F0 43", "D:41 42 43;", ""},
        CodecCase{"OtherOptionsSubnegotiationIgnored", "FF FA 18 00 FF F0 44", "D:44;", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc2217Codec, DeviceDataHasIacDoubled) {
    std::vector<std::uint8_t> out;
    // Three of the five bytes are 0xFF, so eight come out.
    Rfc2217Session::escapeData(hex("00 FF 01 FF FF"), out);
    EXPECT_EQ(toHex(out), "00 FF FF 01 FF FF FF FF");
}

} // namespace
