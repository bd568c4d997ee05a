// brivan-flash as a production line: several simulated boards, each its own brivan-sim process,
// written at once by one brivan-flash; and --repeat, board after board on one port.

#include "app/UpdateRun.h"
#include "cli/ProductionLine.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateScenarios.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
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

// One simulated board: its own process, flash file (old content first) and MAC.
struct SimBoard {
    SimBoard(const TempDir& dir, const std::string& name, const std::string& mac,
             std::vector<std::string> extra = {}, const std::string& listen = "127.0.0.1:0")
        : flashFile(dir / (name + ".flash")), mac(mac) {
        if (!std::filesystem::exists(flashFile)) dir.write(name + ".flash", oldFlash(kBoardFlash));
        std::vector<std::string> argv{BRIVAN_SIM_EXE,     "--rfc2217", listen, "--flash",
                                      flashFile.string(), "--mac",     mac};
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

// A port's name becomes a file name inside the log folder, never a path out of it.
TEST(ProductionLineLogName, IsOneFileNameInsideTheFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0.log"},
        {"COM3", "COM3.log"},
        {"rfc2217://10.0.0.7:4000", "rfc2217_10.0.0.7_4000.log"},
        {"rfc2217://[::1]:4000", "rfc2217_1_4000.log"},
        {"/dev/serial/by-id/usb-FTDI_A1-if00", "serial_by-id_usb-FTDI_A1-if00.log"},
        {"../../etc/cron.d/x", ".._.._etc_cron.d_x.log"},
    };
    for (const auto& [port, file] : cases)
        EXPECT_EQ(logFileName(port), file) << port;
}

// A faulty board among four: each fault ends its own board's line with its own error, and the
// three others are written, verified and recorded as if it were not there.
struct FaultyBoard {
    const char* name;
    std::vector<std::string> simArgs;
    const char* error;  // the text in the report
    bool errorIsPrefix; // the system's words for the error number follow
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

    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Summary: 4 boards, 3 OK, 1 failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + boards[kFaulty]->port + ": ERROR: " + fault.error +
                         (fault.errorIsPrefix ? "" : "\n")),
              std::string::npos)
        << r.out;

    const auto records = jsonLines(dir.read("report.jsonl"));
    ASSERT_EQ(records.size(), 4u) << dir.read("report.jsonl");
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
        const std::string error = bad.at("error");
        if (fault.errorIsPrefix)
            EXPECT_EQ(error.rfind(fault.error, 0), 0u) << error;
        else
            EXPECT_EQ(error, fault.error);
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
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

} // namespace
