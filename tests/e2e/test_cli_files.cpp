// brivan-flash with files that are not what they seem: a ports file that is no text, settings it
// does not read as they look, images it passes over. Each against brivan-sim as a real process
// where a board is needed.

#include "app/Settings.h"
#include "app/TextFile.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateScenarios.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

using namespace brivan;
using namespace brivan::test;

namespace {

constexpr std::size_t kBoardFlash = 4 * 1024 * 1024;

class CliFiles : public ::testing::Test {
protected:
    CliFiles() {
        std::filesystem::create_directory(dir / "fw");
        dir.write("fw/brivan_generic_esp32.factory.bin", files.factory);
        dir.write("fw/Brivan_Default.bin", files.config);
    }
    ~CliFiles() override {
        if (sim) sim->stop();
    }
    // A board on a network port, its flash with old content.
    void startSim() {
        dir.write("flash.bin", oldFlash(kBoardFlash));
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            BRIVAN_SIM_EXE, "--rfc2217", "127.0.0.1:0", "--flash", (dir / "flash.bin").string(),
            "--report", (dir / "report.json").string()});
        port = sim->waitReady();
    }
    nlohmann::json simReport() {
        EXPECT_EQ(sim->stop(), 0);
        std::ifstream in(dir / "report.json");
        return nlohmann::json::parse(in);
    }
    // A copy of brivan-flash in a folder of its own, with these settings beside it.
    std::string installWithSettings(const std::string& ini) {
        std::filesystem::remove_all(dir / "bin");
        std::filesystem::create_directory(dir / "bin");
        const auto exe = dir / "bin" / "brivan-flash";
        std::filesystem::copy_file(BRIVAN_FLASH_EXE, exe);
        dir.write("bin/BrivanUploader.ini", ini);
        return exe.string();
    }
    ProcessResult flash(std::vector<std::string> args, const std::string& program = BRIVAN_FLASH_EXE) {
        args.insert(args.begin(), program);
        return runProcess(args, dir.path().string());
    }
    std::string help() {
        return flash({"--help"}).out;
    }
    // Every {placeholder} replaced.
    static std::string fill(std::string text,
                            const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [key, value] : values)
            for (auto at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        return text;
    }

    TempDir dir;
    ScenarioFiles files;
    std::unique_ptr<SimProcess> sim;
    std::string port;
};

// A ports file is a short text of port names: anything else is refused with the file, and a bad
// name with its line and reason, before any port is opened. Notepad's "Unicode" is text.
TEST_F(CliFiles, APortsFileIsTextOrRefused) {
    startSim();
    const auto utf16 = [](std::string_view text) {
        return encodeText(text, TextEncoding::Utf16Le);
    };
    const struct {
        const char* name;
        std::function<void()> make; // writes p.txt
        int exitCode;
        std::string err;
    } cases[] = {
        {"NUL in a name", [&] { dir.write("p.txt", std::string("ttyQ\0y\n", 7)); }, 1,
         "ERROR: Cannot read file \"p.txt\". Line 1 holds a NUL byte: not a text file\n"},
        {"escape sequence", [&] { dir.write("p.txt", port + "\n# jig 2\nttyQ\x1B[2J\n"); }, 1,
         "ERROR: p.txt line 3: a control character (0x1B) at character 5: \"ttyQ\\x1B[2J\"\n"},
        {"a picture", [&] { dir.write("p.txt", "\x89PNG\r\n\x1A\n"); }, 1,
         "ERROR: p.txt line 1: not UTF-8 at character 1: \"\\x89PNG\"\n"},
        {"name too long", [&] { dir.write("p.txt", std::string(1500, 'Q') + "\n"); }, 1,
         "ERROR: p.txt line 1: 1500 characters, more than 1024: \"" + std::string(1500, 'Q') +
             "\"\n"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "p.txt").c_str(), 0600), 0); }, 1,
         "ERROR: Cannot read file \"p.txt\". Not a regular file\n"},
        {"endless device", [&] { std::filesystem::create_symlink("/dev/zero", dir / "p.txt"); }, 1,
         "ERROR: Cannot read file \"p.txt\". Not a regular file\n"},
        {"folder", [&] { std::filesystem::create_directory(dir / "p.txt"); }, 1,
         "ERROR: no ports in p.txt (a folder)\n"},
        {"empty", [&] { dir.write("p.txt", ""); }, 1, "ERROR: no ports in p.txt\n"},
        {"comments only", [&] { dir.write("p.txt", "# the bench is empty\n\n"); }, 1,
         "ERROR: no ports in p.txt\n"},
        {"Notepad's Unicode", [&] { dir.write("p.txt", utf16("# jig 1\r\n" + port + "\r\n")); }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "p.txt");
        c.make();
        const auto r = flash({"--ports", "p.txt", "--dir", "fw", "--no-pause"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    // Only the last file reached the board, and wrote it; every refusal left it untouched.
    const auto report = simReport();
    EXPECT_EQ(report.at("loader_entries").get<int>(), 1) << report.dump();
    EXPECT_EQ(flashMismatch({.name = "FirmwareOnly"}, files, oldFlash(kBoardFlash),
                            readBytes(dir / "flash.bin")),
              "");
}

TEST_F(CliFiles, APortNameOnTheCommandLineIsCheckedToo) {
    const std::string usage = help();
    const struct {
        std::string name;
        std::string err;
    } cases[] = {
        {"tty\x1B[2J", "--port: a control character (0x1B) at character 4: \"tty\\x1B[2J\""},
        {"COM3\r", "--port: a control character (0x0D) at character 5: \"COM3\\x0D\""},
        {"tty\xFF", "--port: not UTF-8 at character 4: \"tty\\xFF\""},
        {std::string(1025, 'x'), "--port: 1025 characters, more than 1024: \"" +
                                     std::string(1025, 'x') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const auto r = flash({"--port", "COM1", "--port", c.name, "--dir", "fw"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.err + "\n\n" + usage);
    }
}

// Settings in the wrong place, misspelled or given twice are named on the console (and in the
// log); the run goes on with what it can read. A UTF-16 file is read; one with a NUL is not.
TEST_F(CliFiles, SettingsThatAreNotReadAreNamed) {
    const struct {
        const char* name;
        std::string ini;
        int exitCode;
        std::string err; // {ini}: the settings file
        std::uint32_t configAddr;
        std::uint32_t baud;
    } cases[] = {
        {"no section", "ConfigAddr=0x3E0000\nFastBaud=460800\n", 0,
         "Warning: Settings \"{ini}\" line 1: ConfigAddr is outside any section, not read\n"
         "Warning: Settings \"{ini}\" line 2: FastBaud is outside any section, not read\n",
         0x3D0000, 921600},
        {"misspelled section", "[CONFG]\nConfigAddr=0x3E0000\nFastBaud=460800\n", 0,
         "Warning: Settings \"{ini}\" line 1: unknown section [CONFG], not read\n", 0x3D0000,
         921600},
        {"misspelled key", "[CONFIG]\nConfigAdr=0x3E0000\nFastBaud=460800\n", 0,
         "Warning: Settings \"{ini}\" line 2: unknown key ConfigAdr in [CONFIG], not read\n",
         0x3D0000, 460800},
        {"given twice", "[CONFIG]\nConfigAddr=0x3C0000\nConfigAddr=0x3E0000\n", 0,
         "Warning: Settings \"{ini}\" line 3: ConfigAddr in [CONFIG] again (first on line 2): "
         "this value is used\n",
         0x3E0000, 921600},
        {"UTF-16", encodeText("[CONFIG]\r\nConfigAddr=0x3E0000\r\nFastBaud=460800\r\n",
                              TextEncoding::Utf16Le),
         0, "", 0x3E0000, 460800},
        {"NUL before the section", std::string("\0[CONFIG]\nConfigAddr=0x3E0000\n", 29), 1,
         "ERROR: Cannot read file \"{ini}\". Line 1 holds a NUL byte: not a text file\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exe = installWithSettings(c.ini);
        startSim();
        const auto r = flash({"--port", port, "--dir", "fw", "--config", "Brivan_Default.bin",
                              "--no-pause", "--log", "debug.log"},
                             exe);
        const std::string ini = (dir / "bin" / kSettingsFileName).string();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_EQ(r.err, fill(c.err, {{"{ini}", ini}}));
        const auto report = simReport();
        if (c.exitCode != 0) {
            EXPECT_EQ(report.at("resets").get<int>(), 0) << "refused before the port opened";
            EXPECT_EQ(readBytes(dir / "flash.bin"), oldFlash(kBoardFlash));
            continue;
        }
        EXPECT_EQ(report.at("link_baud").get<std::uint32_t>(), c.baud);
        auto written = files;
        written.configAddr = c.configAddr;
        EXPECT_EQ(flashMismatch({.name = c.name, .config = true}, written,
                                oldFlash(kBoardFlash), readBytes(dir / "flash.bin")),
                  "");
        // The debug log names them as the console does.
        const std::string log = dir.read("debug.log");
        std::istringstream warnings(fill(c.err, {{"{ini}", ini}}));
        for (std::string line; std::getline(warnings, line);)
            EXPECT_NE(log.find(line.substr(std::string("Warning: ").size()) + "\n"),
                      std::string::npos)
                << log;
        std::filesystem::remove(dir / "debug.log");
    }
}

// "Keine gültige Firmware-Datei gefunden" says on the console which file was passed over and
// why, as the log does; a configuration image of the name that is empty is not "not found".
TEST_F(CliFiles, RejectedImagesAreNamedWithTheirReason) {
    const std::string factory = "brivan_generic_esp32.factory.bin";
    std::filesystem::create_directory(dir / "img");
    const auto folder = (dir / "img").string();
    const struct {
        const char* name;
        std::function<void()> make; // prepares img/
        std::vector<std::string> args;
        std::string err; // {folder}: img, absolute
    } cases[] = {
        {"zero-length factory image", [&] { dir.write("img/" + factory, ""); },
         {"--dir", "img"},
         "ERROR: Keine gültige Firmware-Datei gefunden\nFolder: {folder}\nRejected " + factory +
             ": empty file\n"},
        {"link to an endless device",
         [&] { std::filesystem::create_symlink("/dev/zero", dir / "img" / factory); },
         {"--dir", "img"},
         "ERROR: Keine gültige Firmware-Datei gefunden\nFolder: {folder}\nRejected " + factory +
             ": not a regular file\n"},
        {"unreadable folder",
         [&] {
             dir.write("img/" + factory, files.factory);
             ::chmod((dir / "img").c_str(), 0);
         },
         {"--dir", "img"},
         "ERROR: Keine gültige Firmware-Datei gefunden\nFolder: {folder}\nCannot list img: "
         "Permission denied\n"},
        {"empty configuration image", [&] { dir.write("fw/Brivan_Zero.bin", ""); },
         {"--dir", "fw", "--config", "Brivan_Zero.bin"},
         "ERROR: Configuration image \"Brivan_Zero.bin\" in fw rejected: empty file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod((dir / "img").c_str(), 0700);
        std::filesystem::remove_all(dir / "img");
        std::filesystem::create_directory(dir / "img");
        c.make();
        // Root reads every folder: the program runs without that privilege here.
        std::vector<std::string> argv;
        if (::geteuid() == 0)
            argv = {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all", BRIVAN_FLASH_EXE};
        else
            argv = {BRIVAN_FLASH_EXE};
        argv.insert(argv.end(), {"--port", "rfc2217://127.0.0.1:1"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv, dir.path().string());
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err, fill(c.err, {{"{folder}", folder}}));
    }
    ::chmod((dir / "img").c_str(), 0700);
}

} // namespace
