// The assembly's run rule: the front end may not close, nor start a second run, while a run is
// in progress; the rule holds however the run ends.

#include "app/Uploader.h"
#include "platform/Error.h"
#include "tests/support/ScriptedDevice.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace brivan;
using namespace brivan::test;
using ::testing::Each;
using ::testing::ElementsAre;

namespace {

// The device stays silent: the run pumps messages through every connection attempt, then fails.
class UploaderTest : public ::testing::Test {
protected:
    // No image to refuse before the port opens: the run goes on to its silent board.
    UploaderTest() { bench.ui.skipFirmwareRequested = true; }

    RunSettings settings{.FirmwareFile = "none.bin"};
    EspBench bench;
    Uploader& uploader = bench.uploader;
};

TEST_F(UploaderTest, RefusesTheCloseWhileARunIsInProgress) {
    EXPECT_TRUE(uploader.canClose());
    EXPECT_FALSE(uploader.running());
    std::vector<bool> closable;
    std::vector<bool> running;
    bench.ui.onPump = [&] {
        closable.push_back(uploader.canClose());
        running.push_back(uploader.running());
    };

    EXPECT_FALSE(uploader.run(settings));

    ASSERT_EQ(closable.size(), static_cast<std::size_t>(bench.ui.messagePumps));
    ASSERT_GT(closable.size(), 1u);
    EXPECT_THAT(closable, Each(false));
    EXPECT_THAT(running, Each(true));
    EXPECT_TRUE(uploader.canClose());
    EXPECT_FALSE(uploader.running());
    EXPECT_THAT(bench.ui.errors, ElementsAre("Can't connect to Controller"));
    // The lamp went on with the open and off with the close on the way out.
    EXPECT_THAT(bench.ui.lampHistory, ElementsAre(true, false));
    EXPECT_FALSE(bench.pair.host().isOpen());
}

TEST_F(UploaderTest, ASecondRunFromTheMessagePumpIsRefused) {
    int attempts = 0;
    bench.ui.onPump = [&] {
        if (attempts++ == 0) {
            EXPECT_THROW(uploader.run(settings), std::logic_error);
        }
    };

    EXPECT_FALSE(uploader.run(settings));

    EXPECT_EQ(attempts, bench.ui.messagePumps);
    // One run's START switching only: the refused run touched nothing.
    EXPECT_EQ(bench.ui.startHistory, (std::vector<bool>{false, true}));
    EXPECT_THAT(bench.ui.errors, ElementsAre("Can't connect to Controller"));
    EXPECT_TRUE(uploader.canClose());
}

// The stub image fails to load before the guarded part: the error leaves run(), and the front
// end may close again.
TEST(UploaderStub, CanCloseAfterTheStubImageFailed) {
    TempDir stubs;
    stubs.write("STUB_ESP32.json", std::string("{ not json"));
    VirtualClock clock;
    MemoryPortPair pair{clock};
    MemoryLogSink log;
    RunRecorder host;
    Uploader uploader(std::make_unique<BorrowedPort>(pair.host()), clock, &log, host, stubs.path());

    EXPECT_THROW(uploader.run(RunSettings{}), Error);

    EXPECT_TRUE(uploader.canClose());
    EXPECT_FALSE(uploader.running());
    EXPECT_TRUE(host.startHistory.empty());
    EXPECT_FALSE(pair.host().isOpen());
}

} // namespace
