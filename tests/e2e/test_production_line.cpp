// brivan-flash as a production line: several simulated boards, each its own brivan-sim process,
// written at once by one brivan-flash; and --repeat, board after board on one port.

#include "app/UpdateRun.h"
#include "platform/Error.h"
#include "cli/ProductionLine.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateScenarios.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace brivan;
using namespace brivan::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr std::size_t kBoardFlash = 4 * 1024 * 1024;

std::string hex(const std::array<std::uint8_t, 16>& d) {
    std::string s;
    for (auto b : d) {
        static const char* digits = "0123456789ABCDEF";
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// As SimBoard's listen: a pseudo-terminal instead of the network port.
constexpr const char* kPty = "pty";

// The output from the summary on.
std::string summaryOf(const std::string& out) {
    const auto at = out.find("Summary: ");
    return at == std::string::npos ? "(no summary in:\n" + out + ")" : out.substr(at);
}

// One simulated board: its own process, flash file (old content first) and MAC.
struct SimBoard {
    SimBoard(const TempDir& dir, const std::string& name, const std::string& mac,
             std::vector<std::string> extra = {}, const std::string& listen = "127.0.0.1:0")
        : flashFile(dir / (name + ".flash")), mac(mac) {
        if (!std::filesystem::exists(flashFile)) dir.write(name + ".flash", oldFlash(kBoardFlash));
        std::vector<std::string> argv{BRIVAN_SIM_EXE, "--flash", flashFile.string(), "--mac", mac};
        if (listen == kPty)
            argv.push_back("--pty");
        else
            argv.insert(argv.end(), {"--rfc2217", listen});
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<SimProcess>(argv);
        port = process->waitReady();
    }
    std::vector<std::uint8_t> flashAfterStop() {
        EXPECT_EQ(process->stop(), 0);
        return readBytes(flashFile);
    }
    std::filesystem::path flashFile;
    std::string mac;
    std::unique_ptr<SimProcess> process;
    std::string port;
};

class ProductionLineTest : public ::testing::Test {
protected:
    ProductionLineTest() {
        std::filesystem::create_directory(dir / "fw");
        dir.write("fw/brivan_generic_esp32.factory.bin", files.factory);
    }
    // The flash holds the factory image and old content elsewhere (the stub's erase blocks
    // aside).
    std::string written(const std::vector<std::uint8_t>& flash) const {
        return flashMismatch({.name = "FirmwareOnly"}, files, oldFlash(kBoardFlash), flash);
    }
    // The report's image entry for the factory image as a good run writes it.
    json factoryImage() const {
        const auto md5 = hex(md5Of(files.patchedFactory()));
        return {{"name", "brivan_generic_esp32.factory.bin"},
                {"address", 0},
                {"size", files.factory.size()},
                {"md5_written", md5},
                {"md5_verified", md5}};
    }
    // The record of a board that was written well.
    void expectGoodRecord(const json& r, const std::string& port, const std::string& mac) const {
        EXPECT_EQ(r.at("port"), port);
        EXPECT_EQ(r.at("mac"), mac);
        EXPECT_EQ(r.at("chip"), "ESP32");
        EXPECT_EQ(r.at("flash_path"), "stub");
        EXPECT_EQ(r.at("images"), json::array({factoryImage()}));
        EXPECT_EQ(r.at("result"), "ok");
        EXPECT_TRUE(r.at("error").is_null()) << r.dump();
        EXPECT_GT(r.at("duration_s").get<double>(), 0.5) << "at least the reset into the loader";
        EXPECT_EQ(r.at("start").get<std::string>().size(), 24u) << r.dump(); // ...T12:34:56.789Z
    }

    TempDir dir;
    ScenarioFiles files;
};

// A faulty board among four: each fault ends its own board's line with its own error, and the
// three others are written, verified and recorded as if it were not there.
struct FaultyBoard {
    const char* name;
    std::vector<std::string> simArgs;
    const char* error;  // the text in the report
    bool errorIsPrefix; // the error number and the system's words for it follow
    bool macKnown;      // the fault strikes after the MAC was read
    bool imageStarted;  // the factory image had begun
    friend void PrintTo(const FaultyBoard& f, std::ostream* os) { *os << f.name; }
};

class FourBoards : public ProductionLineTest, public ::testing::WithParamInterface<FaultyBoard> {};

TEST_P(FourBoards, OneFaultyBoardEndsOnlyItsOwnLine) {
    const FaultyBoard& fault = GetParam();
    std::vector<std::unique_ptr<SimBoard>> boards;
    const char* macs[] = {"30:AE:A4:00:00:01", "30:AE:A4:00:00:02", "30:AE:A4:00:00:03",
                          "30:AE:A4:00:00:04"};
    constexpr std::size_t kFaulty = 2;
    for (std::size_t i = 0; i < 4; ++i)
        boards.push_back(
            std::make_unique<SimBoard>(dir, "board" + std::to_string(i), macs[i],
                                       i == kFaulty ? fault.simArgs : std::vector<std::string>{}));
    // Two ports on the command line, two from a ports file with a comment and a blank line.
    dir.write("ports.txt",
              "# line 1\n" + boards[2]->port + "\n\n  " + boards[3]->port + "   # the last jig\n");
    const auto r = runProcess({BRIVAN_FLASH_EXE, "--port", boards[0]->port, "--port",
                               boards[1]->port, "--ports", "ports.txt", "--dir", "fw", "--log",
                               "logs", "--report", "report.jsonl"},
                              dir.path().string());

    const auto records = jsonLines(dir.read("report.jsonl"));
    ASSERT_EQ(records.size(), 4u) << dir.read("report.jsonl");
    // The whole text, once: the summary and the record carry the same.
    std::string error = fault.error;
    if (fault.errorIsPrefix) {
        const auto it = std::find_if(records.begin(), records.end(),
                                     [](const json& j) { return j.at("result") == "failed"; });
        ASSERT_NE(it, records.end());
        const int number = std::atoi(it->at("error").get<std::string>().c_str() + error.size());
        error += std::to_string(number) + ") " + systemErrorText(number);
    }
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(summaryOf(r.out), "Summary: 4 boards, 3 OK, 1 failed\n  " +
                                    boards[kFaulty]->port + ": ERROR: " + error + "\n");
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(boards[i]->port);
        const auto it = std::find_if(records.begin(), records.end(), [&](const json& j) {
            return j.at("port") == boards[i]->port;
        });
        ASSERT_NE(it, records.end());
        const auto flash = boards[i]->flashAfterStop();
        // Every board has its own log, with its own MAC in it.
        const std::string log = dir.read("logs/" + logFileName(boards[i]->port));
        if (i != kFaulty) {
            expectGoodRecord(*it, boards[i]->port, macs[i]);
            EXPECT_EQ(written(flash), "");
            EXPECT_NE(log.find(macs[i]), std::string::npos);
            continue;
        }
        const json& bad = *it;
        EXPECT_EQ(bad.at("result"), "failed");
        EXPECT_EQ(bad.at("error"), error);
        EXPECT_EQ(bad.at("mac"), fault.macKnown ? json(macs[i]) : json());
        if (fault.imageStarted) {
            ASSERT_EQ(bad.at("images").size(), 1u) << bad.dump();
            const json& image = bad.at("images")[0];
            EXPECT_EQ(image.at("md5_written"), factoryImage().at("md5_written"));
            EXPECT_TRUE(image.at("md5_verified").is_null()) << "never verified";
        } else {
            EXPECT_EQ(bad.at("images"), json::array());
            EXPECT_EQ(flash, oldFlash(kBoardFlash)) << "nothing written";
        }
        EXPECT_EQ(log.find(macs[(i + 1) % 4]), std::string::npos) << "only its own board";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProductionLine, FourBoards,
    ::testing::Values(
        FaultyBoard{"UnpluggedMidWrite",
                    {"--fault", "disconnect=FLASH_DEFL_DATA:3"},
                    "ReadFile function failed (Error: ",
                    true,
                    true,
                    true},
        FaultyBoard{
            "Silent", {"--fault", "silent"}, "Can't connect to Controller", false, false, false},
        FaultyBoard{"WrongChip", {"--chip-detect", "9"}, "Wrong Controller", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// brivan-flash in the background with its output in files, until it ends.
class Background {
public:
    Background(const std::vector<std::string>& argv, const TempDir& dir) : m_dir(dir) {
        const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        m_pid = detail::spawn(argv, out, err, dir.path().string());
        ::close(out);
        ::close(err);
    }
    ~Background() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int interruptAndWait() {
        ::kill(m_pid, SIGINT);
        return wait();
    }
    void signal(int number) const { ::kill(m_pid, number); }
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Waits until the output holds text after from; returns where it ends (npos: not in time).
    std::size_t waitForOutput(const std::string& text, std::size_t from = 0,
                              std::chrono::seconds limit = 60s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string out = m_dir.read("out.txt");
            const auto at = out.find(text, from);
            if (at != std::string::npos) return at + text.size();
            if (std::chrono::steady_clock::now() > end) return std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Waits until the report holds n lines; returns them.
    std::vector<json> reportLines(std::size_t n, std::chrono::seconds limit = 60s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto lines = jsonLines(m_dir.read("report.jsonl"));
            if (lines.size() >= n || std::chrono::steady_clock::now() > end) return lines;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    const TempDir& m_dir;
    pid_t m_pid = -1;
};

// Three boards in a row on one jig: each new board (the simulator restarted on the same port
// with another MAC) is written as it answers; a board still on the jig after its run is reported
// once as the same board and not written again; Ctrl+C ends the line.
TEST_F(ProductionLineTest, RepeatWritesBoardAfterBoardOnOnePort) {
    const char* macs[] = {"24:0A:C4:00:00:0A", "24:0A:C4:00:00:0B", "24:0A:C4:00:00:0C"};
    auto board = std::make_unique<SimBoard>(dir, "board0", macs[0]);
    const std::string port = board->port;
    const std::string listen = port.substr(std::string("rfc2217://").size());
    Background line(
        {BRIVAN_FLASH_EXE, "--port", port, "--repeat", "--dir", "fw", "--report", "report.jsonl"},
        dir);
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(macs[n]);
        // The board is written, then found again on the jig: reported, not written.
        const auto records = line.reportLines(2 * n + 2);
        ASSERT_EQ(records.size(), 2 * n + 2) << dir.read("out.txt");
        expectGoodRecord(records[2 * n], port, macs[n]);
        const json& again = records[2 * n + 1];
        EXPECT_EQ(again.at("result"), "skipped");
        EXPECT_EQ(again.at("mac"), macs[n]);
        EXPECT_EQ(again.at("images"), json::array());
        EXPECT_EQ(again.at("error"),
                  std::string("Same board as the last one (") + macs[n] + "): not written again");

        const auto flash = board->flashAfterStop();
        EXPECT_EQ(written(flash), "");
        std::filesystem::remove(board->flashFile);
        if (n < 2)
            board = std::make_unique<SimBoard>(dir, "board0", macs[n + 1],
                                               std::vector<std::string>{}, listen);
    }
    EXPECT_EQ(line.interruptAndWait(), 0) << dir.read("out.txt") << dir.read("err.txt");
    EXPECT_EQ(line.reportLines(6, 0s).size(), 6u) << "nothing more after the last board";
    EXPECT_NE(dir.read("out.txt").find(
                  "Summary: 3 boards, 3 OK, 0 failed, 3 skipped as the same board again\n"),
              std::string::npos)
        << dir.read("out.txt");
}

// A configuration image given by path, outside --dir, is held to what it was at the start as the
// listed ones are: overwritten after board 1, board 2 is refused it instead of being written
// with the new content.
TEST_F(ProductionLineTest, RepeatRefusesAnImageOutsideTheFolderChangedSinceTheStart) {
    std::filesystem::create_directory(dir / "elsewhere");
    const auto ext = dir.write("elsewhere/Brivan_Ext.bin", files.config);
    const char* macs[] = {"24:0A:C4:00:00:1A", "24:0A:C4:00:00:1B"};
    auto board = std::make_unique<SimBoard>(dir, "board0", macs[0]);
    const std::string port = board->port;
    const std::string listen = port.substr(std::string("rfc2217://").size());
    Background line({BRIVAN_FLASH_EXE, "--port", port, "--repeat", "--dir", "fw", "--config",
                     ext.string(), "--no-pause", "--report", "report.jsonl"},
                    dir);
    auto records = line.reportLines(2);
    ASSERT_EQ(records.size(), 2u) << dir.read("out.txt") << dir.read("err.txt");
    EXPECT_EQ(records[0].at("result"), "ok") << records[0].dump();
    EXPECT_EQ(records[0].at("images").at(1).at("name"), "Brivan_Ext.bin") << records[0].dump();
    EXPECT_EQ(records[1].at("result"), "skipped");

    std::string junk(8192, '\0');
    junk += "JUNK";
    dir.write("elsewhere/Brivan_Ext.bin", junk);
    board->flashAfterStop();
    std::filesystem::remove(board->flashFile);
    board = std::make_unique<SimBoard>(dir, "board0", macs[1], std::vector<std::string>{}, listen);

    records = line.reportLines(3);
    ASSERT_GE(records.size(), 3u) << dir.read("out.txt");
    EXPECT_EQ(records[2].at("result"), "failed") << records[2].dump();
    EXPECT_EQ(records[2].at("error"), "Configuration file changed since it was found: 8196 bytes "
                                      "instead of 32768 (" + ext.string() + ")");
    line.interruptAndWait();
    EXPECT_EQ(board->flashAfterStop(), oldFlash(kBoardFlash)) << "board 2 was not written";
}

// Seconds since midnight of a record's start ("2026-12-17T11:40:00.123Z").
double secondsOfDay(const json& record) {
    const std::string t = record.at("start");
    return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 +
           std::stod(t.substr(17, 6));
}

// A record without its times, which no test can know.
json withoutTimes(json record) {
    record.erase("start");
    record.erase("duration_s");
    return record;
}

// Qt's lock file for a serial device, in the system's lock folder ("/dev/pts/3": LCK..pts_3).
std::filesystem::path lockFileOf(const std::string& device) {
    std::string name = device.substr(device.rfind("/dev/", 0) == 0 ? 5 : 0);
    std::replace(name.begin(), name.end(), '/', '_');
    return std::filesystem::path("/var/lock") / ("LCK.." + name);
}

// The line ended at once (the second Ctrl+C, or SIGTERM) while each board waits 15 s for the
// lost answer to its second block: each still gets its record with what was written until
// then, the summary comes, and every port is closed (the pty's lock file is gone).
struct StopAtOnce {
    const char* name;
    std::vector<int> signals;
    int exitCode;
    friend void PrintTo(const StopAtOnce& s, std::ostream* os) { *os << s.name; }
};

class LineEndedAtOnce : public ProductionLineTest,
                        public ::testing::WithParamInterface<StopAtOnce> {};

TEST_P(LineEndedAtOnce, EveryBoardGetsItsRecordAndItsPortIsReleased) {
    const std::vector<std::string> lostAnswer{"--fault", "drop-response=FLASH_DEFL_DATA:1"};
    SimBoard net(dir, "net", "24:0A:C4:00:01:0A", lostAnswer);
    SimBoard pty(dir, "pty", "24:0A:C4:00:01:0B", lostAnswer, kPty);
    Background line({BRIVAN_FLASH_EXE, "--port", net.port, "--port", pty.port, "--dir", "fw",
                     "--report", "report.jsonl"},
                    dir);
    for (const SimBoard* board : {&net, &pty})
        ASSERT_NE(line.waitForOutput(board->port + ": Upload firmware...  " + board->mac),
                  std::string::npos)
            << dir.read("out.txt");
    std::this_thread::sleep_for(500ms);
    const auto lock = lockFileOf(pty.port);
    EXPECT_TRUE(std::filesystem::exists(lock)) << lock;

    const auto signalled = std::chrono::steady_clock::now();
    for (const int number : GetParam().signals) {
        line.signal(number);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(line.wait(), GetParam().exitCode) << dir.read("out.txt") << dir.read("err.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
    EXPECT_EQ(summaryOf(dir.read("out.txt")),
              "Summary: 2 boards, 0 OK, 0 failed, 2 interrupted\n  " + net.port +
                  ": ERROR: Interrupted\n  " + pty.port + ": ERROR: Interrupted\n");
    auto records = jsonLines(dir.read("report.jsonl"));
    ASSERT_EQ(records.size(), 2u) << dir.read("report.jsonl");
    std::sort(records.begin(), records.end(),
              [&](const json& x, const json&) { return x.at("port") == net.port; });
    for (std::size_t i = 0; i < 2; ++i) {
        const SimBoard& board = i == 0 ? net : pty;
        json image = factoryImage();
        image["md5_verified"] = nullptr; // written in part, never verified
        EXPECT_EQ(withoutTimes(records[i]), json({{"port", board.port},
                                                  {"mac", board.mac},
                                                  {"chip", "ESP32"},
                                                  {"flash_path", "stub"},
                                                  {"images", json::array({image})},
                                                  {"result", "interrupted"},
                                                  {"error", "Interrupted"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProductionLine, LineEndedAtOnce,
    ::testing::Values(StopAtOnce{"SecondCtrlC", {SIGINT, SIGINT}, 130},
                      StopAtOnce{"Sigterm", {SIGTERM}, 143}),
    [](const auto& info) { return std::string(info.param.name); });

// One board: Ctrl+C or SIGTERM ends its run at once, and its port is closed on the way out.
TEST_F(ProductionLineTest, OneBoardEndsAtOnceAndReleasesItsPort) {
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& [number, exitCode] : cases) {
        SCOPED_TRACE(number);
        SimBoard pty(dir, "pty", "24:0A:C4:00:01:0C",
                     {"--fault", "drop-response=FLASH_DEFL_DATA:1"}, kPty);
        Background run({BRIVAN_FLASH_EXE, "--port", pty.port, "--dir", "fw"}, dir);
        ASSERT_NE(run.waitForOutput("Upload firmware..."), std::string::npos)
            << dir.read("out.txt");
        std::this_thread::sleep_for(500ms);
        const auto lock = lockFileOf(pty.port);
        EXPECT_TRUE(std::filesystem::exists(lock)) << lock;
        const auto signalled = std::chrono::steady_clock::now();
        run.signal(number);
        EXPECT_EQ(run.wait(), exitCode) << dir.read("out.txt");
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
        EXPECT_EQ(dir.read("err.txt"), "ERROR: Interrupted\n");
        EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
        std::filesystem::remove(pty.flashFile);
    }
}

// One worker for three ports: each board is written in turn, one after another.
TEST_F(ProductionLineTest, WorkersTakeThePortsInTurn) {
    std::vector<std::unique_ptr<SimBoard>> boards;
    std::vector<std::string> args{BRIVAN_FLASH_EXE, "--dir",        "fw",        "--workers",
                                  "1",              "--report",     "report.jsonl"};
    for (int i = 0; i < 3; ++i) {
        boards.push_back(std::make_unique<SimBoard>(dir, "board" + std::to_string(i),
                                                    "24:0A:C4:00:02:0" + std::to_string(i)));
        args.insert(args.end(), {"--port", boards.back()->port});
    }
    const auto r = runProcess(args, dir.path().string());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(summaryOf(r.out), "Summary: 3 boards, 3 OK, 0 failed\n");
    auto records = jsonLines(dir.read("report.jsonl"));
    ASSERT_EQ(records.size(), 3u) << dir.read("report.jsonl");
    std::sort(records.begin(), records.end(),
              [](const json& x, const json& y) { return secondsOfDay(x) < secondsOfDay(y); });
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& board = *boards[i];
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const json& j) { return j.at("port") == board.port; });
        ASSERT_NE(it, records.end());
        expectGoodRecord(*it, board.port, board.mac);
        if (i > 0) {
            const json& before = records[i - 1];
            EXPECT_GE(secondsOfDay(records[i]) + 0.002,
                      secondsOfDay(before) + before.at("duration_s").get<double>())
                << "two boards at once";
        }
    }
}

// The files the line appends to: a FIFO, a device or a folder is refused before any port is
// touched, naming the file.
TEST_F(ProductionLineTest, ReportAndLogAreRegularFilesOnly) {
    SimBoard board(dir, "board", "24:0A:C4:00:03:01");
    ASSERT_EQ(::mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"report FIFO", {"--report", "out.fifo"},
         "ERROR: Cannot open report file \"out.fifo\". Not a regular file\n"},
        {"report device", {"--report", "/dev/full"},
         "ERROR: Cannot open report file \"/dev/full\". Not a regular file\n"},
        {"report folder", {"--report", "fw"},
         "ERROR: Cannot open report file \"fw\". Is a directory\n"},
        {"log FIFO", {"--log", "out.fifo"},
         "ERROR: Cannot open log file \"out.fifo\". Not a regular file\n"},
        {"log device", {"--log", "/dev/full"},
         "ERROR: Cannot open log file \"/dev/full\". Not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{BRIVAN_FLASH_EXE, "--port", board.port, "--dir", "fw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(args, dir.path().string());
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err, c.error);
    }
    EXPECT_EQ(board.flashAfterStop(), oldFlash(kBoardFlash));
}

// A write that fails (here past the file size limit of the shell that starts brivan-flash) is
// an error naming the file, and the exit code says so; the boards are still written right.
TEST_F(ProductionLineTest, AWriteErrorOnTheReportOrALogNamesTheFile) {
    SimBoard a(dir, "a", "24:0A:C4:00:04:0A");
    SimBoard b(dir, "b", "24:0A:C4:00:04:0B");
    const std::string aLog = "logs/" + logFileName(a.port);
    const std::string bLog = "logs/" + logFileName(b.port);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string fullFile; // already past the limit
        std::string err;
        std::string summary; // production line; empty: one board, "OK" as the last line
    } cases[] = {
        {"report", {"--port", a.port, "--port", b.port, "--report", "report.jsonl"},
         "report.jsonl", "",
         "Summary: 2 boards, 2 OK, 0 failed\n"
         "ERROR: Cannot write file \"report.jsonl\". File too large\n"},
        {"log of one board", {"--port", a.port, "--log", "debug.log"}, "debug.log",
         "ERROR: Cannot write file \"debug.log\". File too large\n", ""},
        // The limit holds for every file: b's log reaches it soon after its start.
        {"log of a line", {"--port", a.port, "--port", b.port, "--log", "logs"}, aLog, "",
         "Summary: 2 boards, 2 OK, 0 failed\n  " + a.port + ": ERROR: Cannot write file \"" +
             aLog + "\". File too large\n  " + b.port + ": ERROR: Cannot write file \"" + bLog +
             "\". File too large\n"},
    };
    std::filesystem::create_directory(dir / "logs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(c.fullFile, std::string(4096, '#'));
        std::vector<std::string> args{"/bin/sh", "-c",
                                      "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"",
                                      BRIVAN_FLASH_EXE, "--dir", "fw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(args, dir.path().string());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.summary.empty()) {
            EXPECT_EQ(r.out.substr(r.out.size() - 3), "OK\n") << r.out;
        } else {
            EXPECT_EQ(summaryOf(r.out), c.summary);
        }
        std::filesystem::remove(dir / c.fullFile);
    }
    EXPECT_EQ(written(a.flashAfterStop()), "");
    EXPECT_EQ(written(b.flashAfterStop()), "");
}

// A port whose log cannot be opened is not run, but it gets its record and its reason, and the
// summary counts it; the other ports are written.
TEST_F(ProductionLineTest, APortWithoutItsLogGetsItsRecordAndTheOthersRun) {
    SimBoard good(dir, "good", "24:0A:C4:00:05:01");
    SimBoard blocked(dir, "blocked", "24:0A:C4:00:05:02");
    const std::string longName = "rfc2217://127.0.0.1:9/" + std::string(260, 'x');
    const std::vector<std::string> ports{good.port, blocked.port, longName};
    const auto names = logFileNames(ports);
    std::filesystem::create_directories(dir / "logs" / names[1]);
    std::vector<std::string> args{BRIVAN_FLASH_EXE, "--dir", "fw", "--log", "logs", "--report",
                                  "report.jsonl"};
    for (const auto& p : ports)
        args.insert(args.end(), {"--port", p});
    const auto r = runProcess(args, dir.path().string());

    const std::string blockedError = "Cannot open log file \"logs/" + names[1] + "\". Is a directory";
    const std::string longError =
        "Cannot open log file \"logs/" + names[2] + "\". File name too long";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(summaryOf(r.out), "Summary: 3 boards, 1 OK, 2 failed\n  " + blocked.port +
                                    ": ERROR: " + blockedError + "\n  " + longName +
                                    ": ERROR: " + longError + "\n");
    const auto records = jsonLines(dir.read("report.jsonl"));
    ASSERT_EQ(records.size(), 3u) << dir.read("report.jsonl");
    for (const auto& record : records) {
        const std::string port = record.at("port");
        if (port == good.port) {
            expectGoodRecord(record, good.port, good.mac);
            continue;
        }
        EXPECT_EQ(withoutTimes(record), json({{"port", port},
                                              {"mac", nullptr},
                                              {"chip", nullptr},
                                              {"flash_path", nullptr},
                                              {"images", json::array()},
                                              {"result", "failed"},
                                              {"error", port == longName ? longError
                                                                         : blockedError}}));
    }
    EXPECT_EQ(written(good.flashAfterStop()), "");
    EXPECT_EQ(blocked.flashAfterStop(), oldFlash(kBoardFlash));
}

// Under --repeat a board that failed is not tried again while it stays on the jig (it would fail
// again and again), and is not taken for a board written right either: once reseated, it is
// written.
TEST_F(ProductionLineTest, RepeatWritesAFailedBoardAgainOnceItIsReseated) {
    const std::string mac = "24:0A:C4:00:06:01";
    std::vector<std::string> refusals;
    for (int i = 0; i < 8; ++i)
        refusals.insert(refusals.end(),
                        {"--fault", "bad-status=FLASH_DEFL_DATA:" + std::to_string(i)});
    auto board = std::make_unique<SimBoard>(dir, "board", mac, refusals);
    const std::string port = board->port;
    const std::string listen = port.substr(std::string("rfc2217://").size());
    Background line(
        {BRIVAN_FLASH_EXE, "--port", port, "--repeat", "--dir", "fw", "--report", "report.jsonl"},
        dir);
    const auto held = line.waitForOutput(port + ": failed board still in place: reseat it to try again");
    ASSERT_NE(held, std::string::npos) << dir.read("out.txt") << dir.read("report.jsonl");
    auto records = line.reportLines(1, 0s);
    ASSERT_EQ(records.size(), 1u) << dir.read("report.jsonl");
    // The stub's refusal, then the ROM loader's, which the same fault refuses too.
    const std::string error =
        "Error Flash\nThen through the ROM loader: Error Flash\nThe device refused block 0 "
        "(status 1, error 0x06): check that the image fits the board's flash.";
    EXPECT_EQ(records[0].at("result"), "failed");
    EXPECT_EQ(records[0].at("mac"), mac);
    EXPECT_EQ(records[0].at("error"), error);

    // Taken off, put back: written.
    board->flashAfterStop();
    ASSERT_NE(line.waitForOutput(port + ": waiting for a board", held), std::string::npos)
        << dir.read("out.txt");
    board = std::make_unique<SimBoard>(dir, "board", mac, std::vector<std::string>{}, listen);
    records = line.reportLines(2);
    ASSERT_EQ(records.size(), 2u) << dir.read("report.jsonl");
    expectGoodRecord(records[1], port, mac);
    EXPECT_EQ(line.interruptAndWait(), 1) << dir.read("out.txt");
    EXPECT_EQ(summaryOf(dir.read("out.txt")),
              "Summary: 2 boards, 1 OK, 1 failed\n  " + port + ": 1 OK, 1 failed; ERROR: " +
                  error + "\n");
}

// Numbers on the command line: blanks around them are dropped at both ends; nothing left is a
// usage error, not the default.
TEST_F(ProductionLineTest, NumbersOnTheCommandLine) {
    const struct {
        std::vector<std::string> args;
        std::string firstLine; // of the usage error
    } refused[] = {
        {{"--baud", ""}, "--baud: no baud rate given"},
        {{"--baud", " \t"}, "--baud: no baud rate given"},
        {{"--config-addr", ""}, "--config-addr: no flash address given"},
        {{"--baud", "9600 baud"}, "--baud: not a baud rate from 300 to 5000000: 9600 baud"},
        {{"--config-addr", "0x3D0000 4"}, "--config-addr: not a flash address: 0x3D0000 4"},
        {{"--workers", "0"}, "--workers: Value 0 not in range 1 to 256"},
        {{"--workers", "257"}, "--workers: Value 257 not in range 1 to 256"},
        // With the --port below, one too many.
        {{"--ports", "many.txt"}, "1001 ports: one line takes at most 1000"},
    };
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "rfc2217://127.0.0.1:" + std::to_string(1000 + i) + "\n";
    dir.write("many.txt", many);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.firstLine);
        std::vector<std::string> args{BRIVAN_FLASH_EXE, "--port", "x", "--dir", "fw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(args, dir.path().string());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << r.err;
    }
    for (const char* baud : {" 460800", "460800 ", "\t460800 "}) {
        SCOPED_TRACE(baud);
        SimBoard board(dir, "board", "24:0A:C4:00:07:01", {"--report", (dir / "sim.json").string()});
        const auto r = runProcess({BRIVAN_FLASH_EXE, "--port", board.port, "--dir", "fw",
                                   "--baud", baud},
                                  dir.path().string());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(written(board.flashAfterStop()), "");
        EXPECT_EQ(json::parse(dir.read("sim.json")).at("link_baud"), 460800);
        std::filesystem::remove(board.flashFile);
    }
}

// --check over a region that runs past the end of the board's flash: the digest is refused,
// and the report says what to check.
TEST_F(ProductionLineTest, CheckNamesARegionPastTheFlashsEnd) {
    dir.write("fw/Brivan_Default.bin", files.config);
    SimBoard board(dir, "board", "24:0A:C4:00:08:01");
    const auto r = runProcess({BRIVAN_FLASH_EXE, "--check", "--port", board.port, "--dir", "fw",
                               "--config-addr", "0x3FC000"},
                              dir.path().string());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "\nMD5 Brivan_Default.bin 0x3FC000+0x%06zX: Error Flash MD5: The device "
                  "refused the digest of 0x003FC000 to 0x%08zX "
                  "(status 1, error 0x05): check that the region lies inside the board's "
                  "flash.  FAILED\n",
                  files.config.size(), 0x3FC000 + files.config.size());
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_EQ(board.flashAfterStop(), oldFlash(kBoardFlash));
}

} // namespace
