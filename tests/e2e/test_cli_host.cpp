// How brivan-flash shows a run: status lines, the connection marks, a progress line per quarter
// when the output is not a terminal, and the bar rewritten in place on a terminal.

#include "cli/CliHost.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace brivan;
using namespace std::chrono_literals;

namespace {

// Both output modes get this same sequence of calls, so the two tests differ only in how the host
// renders it.
void showRun(CliHost& host, VirtualClock& clock) {
    // Each text extends the one before: plain output keeps only the longest, while a terminal
    // rewrites the line after a carriage return.
    host.setStatusText("Verbinde ");
    host.setStatusText("Verbinde #");
    host.setStatusText("Verbinde ##");
    host.setStatusText("OK");
    host.setStatusText("Upload firmware...");
    host.setProgressMax(40000);
    host.setProgressVisible(true);
    // The positions are 40, 81 and 100 percent, each in a new quarter, so plain output prints all
    // three. At the second, the first 16384 bytes count as acknowledged after 0.2 s, which gives
    // 80.0 KiB/s.
    for (std::uint32_t pos : {16384u, 32768u, 40000u}) {
        clock.sleep(200ms);
        host.setProgressPosition(pos);
    }
    host.setStatusText("OK");
    // Neither this reset nor the repeated OK below may add a line to the plain output.
    host.setProgressPosition(0);
    host.setProgressVisible(false);
    host.setStatusText("OK");
    host.finishLine();
}

TEST(CliHost, PlainOutputIsOneLinePerStep) {
    VirtualClock clock;
    std::ostringstream out;
    CliHost host(out, false, clock);
    showRun(host, clock);
    EXPECT_EQ(out.str(), "Verbinde ##\n"
                         "OK\n"
                         "Upload firmware...\n"
                         " 40% 16384/40000 bytes\n"
                         " 81% 32768/40000 bytes  80.0 KiB/s  0:00 left\n"
                         "100% 40000/40000 bytes  80.0 KiB/s  0:00 left\n"
                         "OK\n");
    EXPECT_EQ(host.lastLine(), "OK");
}

TEST(CliHost, TerminalRewritesTheBarInPlace) {
    VirtualClock clock;
    std::ostringstream out;
    CliHost host(out, true, clock);
    showRun(host, clock);
    const std::string s = out.str();
    EXPECT_NE(s.find("Verbinde \rVerbinde #\rVerbinde ##\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Upload firmware...\n\r 40% 16384/40000"), std::string::npos) << s;
    // The escape sequence clears to the end of the line, so a shorter bar leaves no remains of a
    // longer one.
    EXPECT_NE(s.find("\r100% 40000/40000 bytes  80.0 KiB/s  0:00 left\x1b[K\nOK\n"),
              std::string::npos)
        << s;
}

TEST(CliHost, ProgressTextEstimatesFromAcknowledgedBytes) {
    struct Case {
        std::uint32_t position, acknowledged, max;
        double seconds;
        const char* text;
    };
    // Rate and time left count acknowledged bytes, the percentage counts the position and is cut,
    // not rounded. In the third row 92160 bytes in 1 s give 90.0 KiB/s, and the remaining 829440
    // bytes take 9 s.
    const Case cases[] = {
        // The first block is on its way: nothing acknowledged, no rate to show.
        {16384, 0, 40000, 0.0, " 40% 16384/40000 bytes"},
        {16384, 0, 40000, 0.5, " 40% 16384/40000 bytes"},
        {184320, 92160, 921600, 1.0, " 20% 184320/921600 bytes  90.0 KiB/s  0:09 left"},
        {2048, 1024, 1024 * 200, 1.0, "  1% 2048/204800 bytes  1.0 KiB/s  3:19 left"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CliHost::progressText(c.position, c.acknowledged, c.max, c.seconds), c.text);
}

} // namespace
