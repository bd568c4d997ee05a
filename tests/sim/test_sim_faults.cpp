// The --fault options: their syntax and what each does to the board.

#include "SimHost.h"

#include <gtest/gtest.h>

#include <functional>

using namespace simtest;
using brivan::sim::Fault;
using brivan::sim::FaultKind;
using brivan::sim::parseFault;
using brivan::sim::SimOptions;

namespace {

using simtest::PrintTo;

// One row of the syntax table: the option as typed, the fields parseFault must fill from it, and
// the text the parsed fault must give back. Fields that a kind does not use are expected to be
// zero.
struct SyntaxCase {
    const char* text;
    FaultKind kind;
    std::uint8_t command;
    // Counts from zero among the answers to that command, so READ_REG:1 hits the second READ_REG
    // and leaves the first and third alone.
    std::uint32_t index;
    unsigned millis;
    // The form text() returns, whichever way the command was typed: read_reg and 0x0a both become
    // 0x0A, and 208 becomes 0xD0. The board's report uses this form as its key.
    const char* canonical;
};

// Serves the TEST_P alone. The plain TEST of the same suite name below runs on the default
// fixture; the instantiation prefix keeps the two apart, as Faults/FaultSyntax and FaultSyntax.
class FaultSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(FaultSyntax, ParsesNamesCommandsAndIndices) {
    const SyntaxCase& c = GetParam();
    const auto f = parseFault(c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->command, c.command);
    EXPECT_EQ(f->index, c.index);
    EXPECT_EQ(f->duration.count(), c.millis);
    EXPECT_EQ(f->text(), c.canonical);
}

// Commands are given as names in upper or lower case, in hex and in decimal. A kind without a
// command, such as slow-erase, takes its number as the duration in milliseconds instead.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultSyntax,
    ::testing::Values(
        SyntaxCase{"silent", FaultKind::Silent, 0, 0, 0, "silent"},
        SyntaxCase{"no-download-mode", FaultKind::NoDownloadMode, 0, 0, 0, "no-download-mode"},
        SyntaxCase{"refuse-baud", FaultKind::RefuseBaud, 0, 0, 0, "refuse-baud"},
        SyntaxCase{"bad-status=0x11:3", FaultKind::BadStatus, 0x11, 3, 0, "bad-status=0x11:3"},
        SyntaxCase{"bad-status=FLASH_DEFL_DATA:3", FaultKind::BadStatus, 0x11, 3, 0,
                   "bad-status=0x11:3"},
        SyntaxCase{"drop-response=read_reg:0", FaultKind::DropResponse, 0x0A, 0, 0,
                   "drop-response=0x0A:0"},
        SyntaxCase{"disconnect=208:12", FaultKind::Disconnect, 0xD0, 12, 0, "disconnect=0xD0:12"},
        SyntaxCase{"wrong-direction=SYNC:1", FaultKind::WrongDirection, 0x08, 1, 0,
                   "wrong-direction=0x08:1"},
        SyntaxCase{"bad-escape=0x0a:2", FaultKind::BadEscape, 0x0A, 2, 0, "bad-escape=0x0A:2"},
        SyntaxCase{"slow-erase=30000", FaultKind::SlowErase, 0, 0, 30000, "slow-erase=30000"}));

// The near misses around the accepted forms: a value where none belongs, a missing command or
// index, a command above one byte (0x100), a negative index, trailing characters, a unit after the
// duration. Kind names are case sensitive, unlike command names.
TEST(FaultSyntax, RefusesMalformedOptions) {
    for (const char* text :
         {"silent=1", "bad-status", "bad-status=0x11", "bad-status=0x100:1", "bad-status=NO_SUCH:1",
          "bad-status=0x11:-1", "bad-status=0x11:1x", "bad-status=:1", "slow-erase",
          "slow-erase=", "slow-erase=5s", "Silent", ""})
        EXPECT_FALSE(parseFault(text)) << text;
}

// One fault and the conversation that shows its effect. The name becomes the test's suffix, so it
// must be unique in the table and made of characters GoogleTest accepts there. The fault text must
// parse, since the test dereferences the result.
struct BehaviourCase {
    const char* name;
    const char* fault;
    // An ASSERT that fails in here leaves the lambda but not the test, so the check of the report
    // still runs afterwards.
    std::function<void(Host&)> check;
};

class FaultBehaviour : public ::testing::TestWithParam<BehaviourCase> {};

TEST_P(FaultBehaviour, TakesEffectAndIsReported) {
    SimOptions o;
    o.faults.push_back(*parseFault(GetParam().fault));
    Host host(o);
    GetParam().check(host);
    // Looked up by the canonical text, not the row's spelling: bad-status=READ_REG:1 is reported
    // as bad-status=0x0A:1. This asks whether the key is present, not how often the fault struck.
    EXPECT_GE(host.board().report().faultsTriggered.count(o.faults[0].text()), 1u)
        << "reported as triggered";
}

// Sends one READ_REG per element and compares its outcome. True needs an answer with direction 1,
// intact escapes and status 0; false covers a faulty answer and silence alike, so cases that must
// tell these apart inspect the frame themselves.
void readRegs(Host& host, std::initializer_list<bool> answered) {
    for (bool expected : answered) {
        const auto f = host.command(kReadReg, words({0x40001000}), 100ms);
        EXPECT_EQ(f.has_value() && f->direction() == 1 && !f->badEscape && status(*f) == 0,
                  expected);
    }
}

// Sends one stub data block of a plain write of `blocks` blocks.
Frame plainBlock(Host& host, std::uint32_t seq) {
    // The block is filled with its own sequence number, so a byte read back from flash tells which
    // block landed there: block 1 leaves 0x01 at 0x30100 when the write starts at 0x30000.
    return *host.command(kFlashData, dataBlock(seq, Bytes(0x100, static_cast<std::uint8_t>(seq))));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultBehaviour,
    ::testing::Values(
        BehaviourCase{"Silent", "silent",
                      [](Host& h) {
                          // Enters the loader without connect(), which needs answers that this
                          // board does not give.
                          h.resetIntoLoader();
                          EXPECT_EQ(h.readText(), "");
                          h.send(kSync, syncPayload());
                          EXPECT_FALSE(h.readFrame(200ms));
                          // The board did receive and count the SYNC, so the silence is on the
                          // answering side and not a lost request.
                          EXPECT_EQ(h.board().report().commands.at(kSync), 1u);
                      }},
        BehaviourCase{"NoGreeting", "no-greeting",
                      [](Host& h) {
                          h.connect();
                          EXPECT_FALSE(h.startStub());
                          // The stub is running even though startStub() came back empty: the
                          // greeting alone is missing.
                          EXPECT_EQ(h.board().mode(), brivan::sim::SimBoard::Mode::Stub);
                      }},
        BehaviourCase{"BadGreeting", "bad-greeting",
                      [](Host& h) {
                          h.connect();
                          EXPECT_EQ(h.startStub()->body, (Bytes{'O', 'H', 'A', 'J'}));
                      }},
        BehaviourCase{"RefuseBaud", "refuse-baud",
                      [](Host& h) {
                          h.connect();
                          EXPECT_EQ(status(*h.command(kChangeBaud, words({921600, 115200}))), 1);
                          // Gives a wrongly accepted rate change time to take effect before the
                          // rate is read.
                          h.wait(20ms);
                          EXPECT_EQ(h.board().chipBaud(), 115200u);
                          readRegs(h, {true});
                      }},
        BehaviourCase{"BadStatusOnlyOnTheNthAnswer", "bad-status=READ_REG:1",
                      [](Host& h) {
                          h.connect();
                          readRegs(h, {true, false, true});
                      }},
        // A refused data block is not written; sending it again succeeds.
        BehaviourCase{"BadStatusDataBlockNotWritten", "bad-status=FLASH_DATA:1",
                      [](Host& h) {
                          h.connect();
                          h.startStub();
                          h.command(kFlashBegin, words({0x300, 3, 0x100, 0x30000}));
                          EXPECT_EQ(status(plainBlock(h, 0)), 0);
                          // Compares the whole data: the stub answers with two status bytes, where
                          // the ROM case further down expects four and another error code.
                          EXPECT_EQ(plainBlock(h, 1).data(), (Bytes{1, 0xC4}));
                          // The repeat is the third FLASH_DATA, index 2, so the fault at index 1
                          // no longer applies although the sequence number is the same.
                          EXPECT_EQ(status(plainBlock(h, 1)), 0);
                          EXPECT_EQ(status(plainBlock(h, 2)), 0);
                          EXPECT_EQ(status(*h.command(kFlashEnd, words({1}))), 0);
                          // Blocks 1 and 2 both sit at their own offsets, so the refused attempt
                          // did not shift the blocks after it.
                          EXPECT_EQ(h.board().flash()[0x30100], 1);
                          EXPECT_EQ(h.board().flash()[0x30200], 2);
                      }},
        BehaviourCase{"WrongDirection", "wrong-direction=SYNC:0",
                      [](Host& h) {
                          h.resetIntoLoader();
                          h.wait(100ms);
                          h.send(kSync, syncPayload());
                          const auto f = h.readFrame();
                          ASSERT_TRUE(f);
                          EXPECT_EQ(f->direction(), 0x00);
                          EXPECT_EQ(f->command(), kSync);
                          // One SYNC draws several answers. The rest are drained here, or the read
                          // after the second SYNC could pick up a leftover of the first.
                          while (h.readFrame(20ms)) {
                          }
                          h.send(kSync, syncPayload());
                          EXPECT_EQ(h.readFrame()->direction(), 0x01) << "only that answer";
                      }},
        BehaviourCase{"BadEscape", "bad-escape=READ_REG:0",
                      [](Host& h) {
                          h.connect();
                          const auto f = h.command(kReadReg, words({0x40001000}));
                          ASSERT_TRUE(f);
                          EXPECT_TRUE(f->badEscape);
                          readRegs(h, {true});
                      }},
        BehaviourCase{"DropResponse", "drop-response=READ_REG:0",
                      [](Host& h) {
                          h.connect();
                          readRegs(h, {false, true});
                      }},
        // The command still acts: the dropped answer's register write has happened.
        BehaviourCase{"DropResponseStillActs", "drop-response=WRITE_REG:0",
                      [](Host& h) {
                          h.connect();
                          // The words are address, value, mask and delay. With the answer dropped,
                          // reading the register back is what proves the write.
                          EXPECT_FALSE(h.command(kWriteReg, words({0x3FF00040, 7, ~0u, 0}), 100ms));
                          EXPECT_EQ(h.command(kReadReg, words({0x3FF00040}))->value(), 7u);
                      }},
        BehaviourCase{"Disconnect", "disconnect=READ_REG:1",
                      [](Host& h) {
                          h.connect();
                          readRegs(h, {true});
                          // Sent separately from the read, so the expected PortError has to come
                          // from waiting for the answer; one thrown by the send would fail the
                          // test.
                          h.send(kReadReg, words({0x40001000}));
                          EXPECT_THROW(h.readFrame(), brivan::PortError);
                      }},
        // The ROM's own flash commands take the same faults.
        BehaviourCase{"BadStatusRomDataBlockNotWritten", "bad-status=FLASH_DATA:1",
                      [](Host& h) {
                          h.connect();
                          ASSERT_TRUE(h.attachFlash());
                          h.command(kFlashBegin, words({0x300, 3, 0x100, 0x30000}));
                          EXPECT_EQ(status(plainBlock(h, 0)), 0);
                          EXPECT_EQ(plainBlock(h, 1).data(), (Bytes{1, 0x06, 0, 0}));
                          EXPECT_EQ(status(plainBlock(h, 1)), 0);
                          EXPECT_EQ(h.board().flash()[0x30100], 1);
                      }},
        BehaviourCase{"DropResponseSpiAttachStillActs", "drop-response=SPI_ATTACH:0",
                      [](Host& h) {
                          h.connect();
                          EXPECT_FALSE(h.command(kSpiAttach, words({0, 0}), 100ms));
                          // The attach went unanswered, so an accepted FLASH_BEGIN serves as the
                          // evidence that it took effect.
                          const auto begin = h.command(kFlashBegin, words({0x100, 1, 0x100, 0}));
                          ASSERT_TRUE(begin);
                          EXPECT_EQ(status(*begin), 0);
                      }},
        BehaviourCase{"DisconnectAtRomDeflBegin", "disconnect=FLASH_DEFL_BEGIN:0",
                      [](Host& h) {
                          h.connect();
                          ASSERT_TRUE(h.attachFlash());
                          h.send(kDeflBegin, words({0x1000, 1, 0x400, 0x10000}));
                          EXPECT_THROW(h.readFrame(), brivan::PortError);
                      }},
        BehaviourCase{"SlowEraseAtRomDeflBegin", "slow-erase=40000",
                      [](Host& h) {
                          h.connect();
                          ASSERT_TRUE(h.attachFlash());
                          const auto before = h.clock().now();
                          // The first wait gives up at 30 s. The second read allows another 30 s,
                          // which covers the answer due after 40 s, and the clock check then rules
                          // out an early one.
                          const auto answer =
                              h.command(kDeflBegin, words({0x1000, 1, 0x400, 0x10000}), 30000ms);
                          EXPECT_FALSE(answer) << "longer than 30 s";
                          EXPECT_EQ(status(*h.readFrame(30000ms)), 0);
                          EXPECT_GE(h.clock().now() - before, 40000ms);
                      }},
        BehaviourCase{"SlowErase", "slow-erase=40000",
                      [](Host& h) {
                          h.connect();
                          h.startStub();
                          const auto before = h.clock().now();
                          // The same two-step wait as for the ROM, here with the stub's whole-chip
                          // erase: one slow-erase option covers both paths.
                          EXPECT_FALSE(h.command(kEraseFlash, {}, 30000ms)) << "longer than 30 s";
                          EXPECT_EQ(status(*h.readFrame(30000ms)), 0);
                          EXPECT_GE(h.clock().now() - before, 40000ms);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// Stands outside the table because it needs the exact count: two resets must give two triggers and
// no loader entry, where the table's check would be content with one.
TEST(FaultBehaviour, NoDownloadModeCountsEachMissedLoaderEntry) {
    SimOptions o;
    o.faults.push_back(*parseFault("no-download-mode"));
    Host host(o);
    host.resetIntoLoader();
    host.resetIntoLoader();
    EXPECT_EQ(host.board().report().faultsTriggered.at("no-download-mode"), 2u);
    EXPECT_EQ(host.board().report().loaderEntries, 0u);
}

} // namespace
