// The built brivan-sim as a process, over a pseudo-terminal and over RFC 2217, in real time.
// Few tests, generous time-outs, nothing asserted about speed.

#include "tests/support/Bytes.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using brivan::test::concat;
using brivan::test::SimProcess;
using brivan::test::TempDir;

namespace {

// Runs the simulator as a child process and talks to it through real file descriptors, so its
// options, link set-up, shutdown and output files are covered together. A test builds the argument
// list, waits for the link name the process announces, opens that link and exchanges bytes; the
// report is read only after stop() has returned. The fixture's temporary directory holds the
// flash, the report and the pty link. The free functions build requests, find the answer in a byte
// stream and remove the Telnet framing.
constexpr auto kGenerous = 15s;

// The header after the 0xC0 delimiter is direction 0, command 0x08, length 0x0024 with the low
// byte first, and four zero checksum bytes. The length must match the payload: 4 fixed bytes and
// 32 of 0x55 make 36. No byte inside needs SLIP escaping.
Bytes syncFrame() {
    Bytes f{0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12, 0x20};
    f.insert(f.end(), 32, 0x55);
    f.push_back(0xC0);
    return f;
}

// Matches only the head of an answer, up to its length of 4, and anywhere in the stream, so boot
// text in front of it does no harm.
bool containsSyncAnswer(const Bytes& stream) {
    const Bytes answer{0xC0, 0x01, 0x08, 0x04, 0x00};
    return std::search(stream.begin(), stream.end(), answer.begin(), answer.end()) != stream.end();
}

// Reads what arrives on fd until `done` says so or the time is up.
template <typename Done> Bytes readUntil(int fd, Done done, std::chrono::milliseconds limit) {
    // `done` is first asked about an empty buffer, so it has to cope with one.
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short slices bring the loop back to its deadline check: a silent peer costs at most
        // about 50 ms beyond the limit.
        if (::poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of file or an error returns what has come so far; callers judge the bytes, not the
        // reason for stopping.
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

class SimProcessTest : public ::testing::Test {
protected:
    std::vector<std::string> commonArgs() const {
        return {"--flash",  (dir / "flash.bin").string(),  "--flash-size", "256K",
                "--report", (dir / "report.json").string()};
    }
    // Opens the simulator's pty raw, at `speed` unless B0.
    static int openRaw(const std::string& link, speed_t speed = B0) {
        const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return fd;
        // Without raw mode the terminal layer would echo, translate line ends and hold input back
        // until a newline, which breaks binary frames.
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        if (speed != B0) ::cfsetspeed(&tio, speed);
        ::tcsetattr(fd, TCSANOW, &tio);
        return fd;
    }
    // Call it after stop(). A missing or half-written file makes parse() throw, which fails the
    // test.
    nlohmann::json report() const {
        std::ifstream in(dir / "report.json");
        return nlohmann::json::parse(in);
    }
    TempDir dir;
};

TEST_F(SimProcessTest, PseudoTerminalAnswersSyncAndEndsCleanly) {
    const std::string link = (dir / "ttySIM").string();
    auto args = commonArgs();
    args.insert(args.begin(), {"--pty", link});
    // Inserted last to end up first: program, link option, then the common arguments.
    args.insert(args.begin(), BRIVAN_SIM_EXE);
    SimProcess sim(args);
    ASSERT_EQ(sim.waitReady(kGenerous), link);

    const int fd = openRaw(link);
    ASSERT_GE(fd, 0);
    const Bytes sync = syncFrame();
    ASSERT_EQ(::write(fd, sync.data(), sync.size()), static_cast<ssize_t>(sync.size()));
    const Bytes got = readUntil(fd, containsSyncAnswer, kGenerous);
    ::close(fd);
    EXPECT_TRUE(containsSyncAnswer(got));
    const std::string text(got.begin(), got.end());
    EXPECT_NE(text.find("waiting for download"), std::string::npos) << "a pty starts in the loader";

    EXPECT_EQ(sim.stop(), 0);
    const nlohmann::json j = report();
    EXPECT_EQ(j["loader_entries"], 1);
    EXPECT_GE(j["commands"]["0x08"].get<int>(), 1);
    EXPECT_EQ(fs::file_size(dir / "flash.bin"), 256u * 1024u);
    // symlink_status looks at the link itself; following it would report a dangling link as gone
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the simulator";
}

// With --realtime the host's bytes take the time of the rate the host set on its end of the pty
// (here half the chip's 115200): an answer cannot come before its request's last byte has.
TEST_F(SimProcessTest, PseudoTerminalInRealTimeTakesTheRateTheHostSet) {
    const std::string link = (dir / "ttySIM").string();
    auto args = commonArgs();
    args.insert(args.begin(), {"--pty", link, "--realtime"});
    args.insert(args.begin(), BRIVAN_SIM_EXE);
    SimProcess sim(args);
    ASSERT_EQ(sim.waitReady(kGenerous), link);
    const int fd = openRaw(link, B57600);
    ASSERT_GE(fd, 0);
    const Bytes sync = syncFrame();
    ASSERT_EQ(::write(fd, sync.data(), sync.size()), static_cast<ssize_t>(sync.size()));
    ASSERT_TRUE(containsSyncAnswer(readUntil(fd, containsSyncAnswer, kGenerous)));
    // The predicate never holds, so this reads for the full 100 ms and empties the line before the
    // timed part.
    readUntil(
        fd, [](const Bytes&) { return false; }, 100ms); // the other SYNC answers

    // Bytes the ROM ignores, then READ_REG of the chip-detect word.
    Bytes request(5000, 0x55);
    // The address 0x40001000 travels low byte first, as 00 10 00 40.
    const Bytes readReg{0xC0, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x10, 0x00, 0x40, 0xC0};
    request.insert(request.end(), readReg.begin(), readReg.end());
    const auto isAnswer = [](const Bytes& b) {
        const Bytes head{0xC0, 0x01, 0x0A};
        return std::search(b.begin(), b.end(), head.begin(), head.end()) != b.end();
    };
    const auto start = std::chrono::steady_clock::now();
    // A pty takes only what fits its buffer, so one write may be partial. The clock is already
    // running, because bytes accepted early count as wire time too.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    const Bytes got = readUntil(fd, isAnswer, kGenerous);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_TRUE(isAnswer(got));
    // Ten bits per byte with start and stop bit: 5014 bytes at 57600 take 870486 microseconds. At
    // 115200 they would need only half of that, so pacing by the chip's rate would fail here.
    const auto wireTime = std::chrono::microseconds(request.size() * 10 * 1'000'000 / 57600);
    EXPECT_GE(elapsed, wireTime);
    EXPECT_EQ(sim.stop(), 0);
}

// Telnet data with IAC sequences removed and doubled 0xFF undone.
Bytes telnetData(const Bytes& in) {
    Bytes out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != 0xFF) {
            out.push_back(in[i]);
        } else if (i + 1 < in.size() && in[i + 1] == 0xFF) {
            out.push_back(0xFF);
            ++i;
        } else if (i + 1 < in.size() && in[i + 1] == 0xFA) {
            // Stops on the 0xFF of the closing FF F0; the step below and the loop's own increment
            // then pass both bytes. An unterminated sequence swallows the rest of the input.
            while (i + 1 < in.size() && !(in[i] == 0xFF && in[i + 1] == 0xF0))
                ++i;
            ++i;
        } else {
            i += 2; // a three-byte negotiation
        }
    }
    return out;
}

// SET-CONTROL: 8/9 DTR on/off, 11/12 RTS on/off.
Bytes control(std::uint8_t value) {
    return {0xFF, 0xFA, 44, 5, value, 0xFF, 0xF0};
}

void sendAll(int fd, const Bytes& b) {
    // MSG_NOSIGNAL turns a closed connection into a failed check instead of a fatal SIGPIPE. The
    // ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

TEST_F(SimProcessTest, Rfc2217ResetsIntoTheLoaderAndAnswersSync) {
    auto args = commonArgs();
    // Port 0 lets the system pick a free port, which the test then reads out of the announced
    // name.
    args.insert(args.begin(), {"--rfc2217", "127.0.0.1:0"});
    args.insert(args.begin(), BRIVAN_SIM_EXE);
    SimProcess sim(args);
    const std::string name = sim.waitReady(kGenerous);
    const std::string prefix = "rfc2217://127.0.0.1:";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const int port = std::stoi(name.substr(prefix.size()));
    ASSERT_GT(port, 0);

    auto connectClient = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An ASSERT cannot be used in a lambda that returns a value.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // WILL COM-PORT-OPTION, SET-BAUDRATE 115200
        sendAll(fd, {0xFF, 0xFB, 44, 0xFF, 0xFA, 44, 1, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0});
        return fd;
    };
    auto syncExchange = [&](int fd) {
        Bytes stream;
        for (int attempt = 0; attempt < 5 && !containsSyncAnswer(telnetData(stream)); ++attempt) {
            sendAll(fd, syncFrame());
            const Bytes got = readUntil(
                fd, [](const Bytes& b) { return containsSyncAnswer(telnetData(b)); }, 3000ms);
            stream.insert(stream.end(), got.begin(), got.end());
        }
        return telnetData(stream);
    };

    int fd = connectClient();
    sendAll(fd, concat({control(9), control(11)})); // EN low
    std::this_thread::sleep_for(100ms);
    sendAll(fd, concat({control(8), control(12)})); // EN released with IO0 low
    std::this_thread::sleep_for(100ms);
    sendAll(fd, control(9));
    const Bytes data = syncExchange(fd);
    ::close(fd);
    EXPECT_TRUE(containsSyncAnswer(data));
    const std::string text(data.begin(), data.end());
    EXPECT_NE(text.find("waiting for download"), std::string::npos);

    // A client that comes back finds the board as it was: still in the loader.
    fd = connectClient();
    EXPECT_TRUE(containsSyncAnswer(syncExchange(fd)));
    ::close(fd);

    EXPECT_EQ(sim.stop(), 0);
    const nlohmann::json j = report();
    // Two clients connected but only the DTR/RTS sequence reset the board: opening or closing a
    // connection does not.
    EXPECT_EQ(j["resets"], 1);
    EXPECT_EQ(j["loader_entries"], 1);
    EXPECT_GE(j["commands"]["0x08"].get<int>(), 1);
    EXPECT_EQ(j["link_baud"], 115200);
}

} // namespace
