/*
 * Tests how settings are parsed, loaded from an ini file and saved back to it. Apart from the
 * tests of integer parsing and of the path beside the executable, the tests share a fixture that
 * gives them a fresh temporary directory and a log whose lines are kept in memory. The usual path
 * is: put a file in place, load it into a new Settings, compare the getters and the log, then
 * change a value, save, and compare what is on disk. Save depends on the load before it: when load
 * reported failure, save must refuse and leave the path as it was. Cases inside one test share the
 * directory and the sink, so the loops reset whatever a case could inherit.
 */
#include "app/Settings.h"

#include "app/TextFile.h"
#include "diag/uDebug.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace brivan;
using brivan::test::TempDir;

namespace {

// One text for parseInteger and the result it must give; nullopt means that the text must be
// refused, which is different from reading it as 0.
struct IntegerCase {
    const char* text;
    std::optional<std::int64_t> value;
};

TEST(ParseInteger, AcceptsDecimalAndBothHexadecimalForms) {
    // The accepted range joins the signed and the unsigned 32-bit ranges, -2147483648 to
    // 4294967295, which is why the result is a 64-bit integer: no 32-bit type holds both ends.
    // Blanks are skipped in front but not behind, so "  42" gives 42 and "42 " is refused. Empty
    // or blank text counts as 0, while a prefix or sign without digits is refused.
    const IntegerCase cases[] = {
        {"3997696", 3997696},
        {"$3D0000", 0x3D0000},
        {"0x3D0000", 0x3D0000},
        {"0X3d0000", 0x3D0000},
        {"  42", 42},
        {"\t42", 42},
        {"", 0},
        {"   ", 0},
        {"-1", -1},
        {"+5", 5},
        {"-2147483648", -2147483648LL},
        {"$FFFFFFFF", 0xFFFFFFFFLL},
        {"4294967295", 0xFFFFFFFFLL},
        {"4294967296", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"3D0000", std::nullopt}, // hexadecimal needs its prefix
        {"0x", std::nullopt},
        {"$", std::nullopt},
        {"-", std::nullopt},
        {"42 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x-5", std::nullopt},
    };
    // The quotes in the failure message make blanks and the empty text visible.
    for (const auto& c : cases)
        EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

// GoogleTest builds a new fixture object for each test, so files and log lines cannot leak from
// one test into another, only between the cases of a loop within one test.
class SettingsFile : public ::testing::Test {
protected:
    // The constructor body runs after all members are built, so the sink, though declared last,
    // already exists when the log is given its address.
    SettingsFile() { log.addSink(&sink); }
    std::filesystem::path iniPath() const { return dir / kSettingsFileName; }
    void writeIni(std::string_view content) const { dir.write(kSettingsFileName, content); }
    std::string readIni() const { return dir.read(kSettingsFileName); }

    TempDir dir;
    TDebug log;
    // Collects lines until clear() is called. A test that counts lines in a loop must clear it for
    // each case.
    MemoryLogSink sink;
};

// A config file and what the getters must return after loading it, whether the value comes from
// the file or is a default.
struct ConfigCase {
    const char* name;
    std::optional<std::string> file; // nullopt: no file at all
    std::string comPort;
    std::uint32_t configAddr;
    std::uint32_t fastBaud;
    std::int32_t updateMode;
    const char* loggedKey; // the key a log line must name, nullptr: no log line
};

constexpr std::uint32_t kAddr = kDefaultConfigAddr;
constexpr std::uint32_t kBaud = kDefaultFastBaud;

// Load must return true in all these cases, even with no file or with a bad value: a bad value
// costs one log line and falls back to its default, and the other keys are still read.
TEST_F(SettingsFile, ReadsConfigValuesWithDefaults) {
    // Parsing and range are separate hurdles. Upmode=4294967295 is a valid integer for
    // parseInteger but does not fit the signed 32-bit mode, so the mode stays 1 and a line is
    // logged; ConfigAddr=-1 parses too but does not fit an unsigned address. An empty value reads
    // as 0 for the address and the mode, but an empty FastBaud is logged and keeps the default
    // rate. The text 0x3D00OO ends in two letters O, not zeros.
    const ConfigCase cases[] = {
        {"no file", std::nullopt, "", kAddr, kBaud, 1, nullptr},
        {"empty file", "", "", kAddr, kBaud, 1, nullptr},
        {"all keys", "[CONFIG]\nComPort=COM7\nConfigAddr=4096\nFastBaud=460800\nUpmode=0\n", "COM7",
         4096, 460800, 0, nullptr},
        {"dollar hex", "[CONFIG]\nConfigAddr=$3D0000\n", "", 0x3D0000, kBaud, 1, nullptr},
        {"0x hex", "[CONFIG]\nConfigAddr=0x3D0000\n", "", 0x3D0000, kBaud, 1, nullptr},
        {"empty value is 0", "[CONFIG]\nConfigAddr=\nUpmode=\n", "", 0, kBaud, 0, nullptr},
        {"empty rate is no rate", "[CONFIG]\nFastBaud=\n", "", kAddr, kBaud, 1, "FastBaud"},
        {"blanks around", "[CONFIG]\nConfigAddr =   0x10  \n", "", 0x10, kBaud, 1, nullptr},
        {"no selection saved", "[CONFIG]\nUpmode=-1\n", "", kAddr, kBaud, -1, nullptr},
        {"names ignore case", "[config]\ncomport=com7\nupmode=2\n", "com7", kAddr, kBaud, 2,
         nullptr},
        {"windows line ends", "[CONFIG]\r\nComPort=COM4\r\nUpmode=3\r\n", "COM4", kAddr, kBaud, 3,
         nullptr},
        {"byte order mark", "\xEF\xBB\xBF[CONFIG]\nComPort=COM5\n", "COM5", kAddr, kBaud, 1,
         nullptr},
        {"address not a number", "[CONFIG]\nConfigAddr=0x3D00OO\nUpmode=0\n", "", kAddr, kBaud, 0,
         "ConfigAddr"},
        {"baud not a number", "[CONFIG]\nFastBaud=fast\n", "", kAddr, kBaud, 1, "FastBaud"},
        {"negative address", "[CONFIG]\nConfigAddr=-1\n", "", kAddr, kBaud, 1, "ConfigAddr"},
        {"mode beyond 32 bits", "[CONFIG]\nUpmode=4294967295\n", "", kAddr, kBaud, 1, "Upmode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the previous case's file, so that a case without a file really has none.
        // Removing a path that does not exist is no error.
        std::filesystem::remove(iniPath());
        if (c.file) writeIni(*c.file);
        sink.clear();
        Settings settings(log);
        EXPECT_TRUE(settings.load(iniPath()));
        EXPECT_EQ(settings.comPort(), c.comPort);
        EXPECT_EQ(settings.configAddr(), c.configAddr);
        EXPECT_EQ(settings.fastBaud(), c.fastBaud);
        EXPECT_EQ(settings.updateMode(), c.updateMode);
        if (c.loggedKey) {
            // An ASSERT, because the next lines index the first entry; with an EXPECT an empty log
            // would be read out of bounds.
            ASSERT_EQ(sink.lines().size(), 1u);
            EXPECT_NE(sink.lines()[0].find(c.loggedKey), std::string::npos) << sink.lines()[0];
            EXPECT_NE(sink.lines()[0].find(", default "), std::string::npos) << sink.lines()[0];
        } else {
            // The streamed front() is evaluated only when the expectation fails, that is, when
            // there is at least one line, so it is not called on an empty list.
            EXPECT_TRUE(sink.lines().empty()) << sink.lines().front();
        }
    }
}

TEST_F(SettingsFile, NetPortsIsACommaSeparatedList) {
    const struct {
        const char* value;
        std::vector<std::string> ports;
    } cases[] = {
        {"rfc2217://bench:4001", {"rfc2217://bench:4001"}},
        {"rfc2217://a:1, rfc2217://b:2", {"rfc2217://a:1", "rfc2217://b:2"}},
        {" , rfc2217://a:1 ,,", {"rfc2217://a:1"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        writeIni(std::string("[CONFIG]\nNetPorts=") + c.value + "\n");
        Settings settings(log);
        settings.load(iniPath());
        EXPECT_EQ(settings.netPorts(), c.ports) << c.value;
    }
}

// NoStub forces the ROM path; the program never writes it.
TEST_F(SettingsFile, NoStubIsReadButNeverWritten) {
    // Only 0 and 1 are accepted. Both "yes" and 2 leave the flag false and log one line, so a
    // mistyped switch does not turn the option on.
    const struct {
        const char* file;
        bool noStub;
        bool logged;
    } cases[] = {
        {"[CONFIG]\nComPort=COM3\n", false, false},
        {"[CONFIG]\nNoStub=1\n", true, false},
        {"[CONFIG]\nNoStub=0\n", false, false},
        {"[config]\nnostub=1\n", true, false},
        {"[CONFIG]\nNoStub=yes\n", false, true},
        {"[CONFIG]\nNoStub=2\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeIni(c.file);
        sink.clear();
        Settings settings(log);
        ASSERT_TRUE(settings.load(iniPath()));
        EXPECT_EQ(settings.noStub(), c.noStub);
        EXPECT_EQ(sink.lines().size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_NE(sink.lines()[0].find("NoStub"), std::string::npos) << sink.lines()[0];
        }
        // Changes some other value, so that the save has something of its own to write while
        // NoStub should stay as the file had it.
        settings.setComPort("COM3");
        ASSERT_TRUE(settings.save());
        const std::string after = readIni();
        const std::string before = c.file;
        // Compares presence before and after instead of a fixed text: a save must neither add the
        // key nor lose it. The search is case-sensitive, so for the file with "nostub" both sides
        // are false, and the test fails if the save adds the key in its usual spelling.
        EXPECT_EQ(after.find("NoStub") != std::string::npos,
                  before.find("NoStub") != std::string::npos)
            << after;
    }
}

// These numbers appear again as text in the expected section of SaveWritesTheWholeFile, so the two
// must be changed together.
WindowPlacement benchPlacement() {
    WindowPlacement p;
    p.showCmd = 1;
    p.flags = 0;
    p.pixelsPerInch = 96;
    p.minMaxPos = {-1, -1, -1, -1};
    p.normPos = {320, 200, 733, 519};
    p.activeControl = "butStart";
    return p;
}

// The file before a close, or nullopt for none, and the exact text that must be there after it.
struct SaveCase {
    const char* name;
    std::optional<std::string> before;
    bool closedNormally; // the window's close handler ran and set ComPort and Upmode
    std::string after;
};

// What a close writes, byte for byte: the placement first, then the two CONFIG values; a hand-
// edited file keeps its comments, unknown keys and hand-written values.
TEST_F(SettingsFile, SaveWritesTheWholeFile) {
    // Saved with a desktop of 1920 by 1080, each of the two positions is written twice: under a
    // key that carries the desktop size, and under the plain key, which is what a desktop of
    // another size falls back to.
    const std::string placementSection = "[Main]\n"
                                         "FormVersion=0\n"
                                         "ShowCmd=1\n"
                                         "Flags=0\n"
                                         "PixelsPerInch=96\n"
                                         "MinMaxPos(1920x1080)=-1,-1,-1,-1\n"
                                         "MinMaxPos=-1,-1,-1,-1\n"
                                         "NormPos(1920x1080)=320,200,733,519\n"
                                         "NormPos=320,200,733,519\n"
                                         "ActiveControl=butStart\n";
    // An existing key is replaced in its place, and a missing one is added after the last key of
    // its section: in the hand-edited file Upmode lands behind NetPorts. A missing section goes
    // behind the existing ones but ahead of a comment that ends the file. Blank lines are laid out
    // anew, with two ahead of a section that follows another. When the window did not close
    // normally, ComPort and Upmode keep the values of the file and only the placement is added.
    const SaveCase cases[] = {
        {"new file", std::nullopt, true,
         placementSection + "\n\n[CONFIG]\nComPort=COM3\nUpmode=1\n"},
        {"ended after a failed discovery", "[CONFIG]\nComPort=COM9\nUpmode=0\n", false,
         "[CONFIG]\nComPort=COM9\nUpmode=0\n\n\n" + placementSection},
        {"hand-edited",
         "; Brivan bench settings\n"
         "\n"
         "[CONFIG]\n"
         "; the adapter on the left\n"
         "ComPort=COM4\n"
         "ConfigAddr=0x3D0000\n"
         "NetPorts=rfc2217://bench:4001\n"
         "\n"
         "[Extra]\n"
         "Colour=blue\n"
         "; keep me at the end\n",
         true,
         "; Brivan bench settings\n"
         "\n"
         "\n"
         "[CONFIG]\n"
         "\n"
         "; the adapter on the left\n"
         "ComPort=COM3\n"
         "ConfigAddr=0x3D0000\n"
         "NetPorts=rfc2217://bench:4001\n"
         "Upmode=1\n"
         "\n"
         "\n"
         "[Extra]\n"
         "Colour=blue\n"
         "\n"
         "\n" +
             placementSection + "; keep me at the end\n"},
        {"comments only", "; nothing set yet\n\n; second note\n", true,
         "; nothing set yet\n\n; second note\n" + placementSection +
             "\n\n[CONFIG]\nComPort=COM3\nUpmode=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(iniPath());
        if (c.before) writeIni(*c.before);
        Settings settings(log);
        settings.load(iniPath());
        settings.setPlacement(benchPlacement(), 1920, 1080);
        if (c.closedNormally) {
            settings.setComPort("COM3");
            settings.setUpdateMode(1);
        }
        ASSERT_TRUE(settings.save());
        std::string written = readIni();
#ifdef _WIN32
        // Lines end with CR LF there, as Windows' own settings files do.
        std::erase(written, '\r');
#endif
        EXPECT_EQ(written, c.after);
        // The settings file must be the only entry left, so a temporary file that outlives a
        // successful save fails the test.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{std::string(kSettingsFileName)});
    }
}

TEST_F(SettingsFile, PlacementPrefersTheKeysOfTheCurrentDesktop) {
    // NormPos exists in both forms, MinMaxPos only in the plain one, so the first lookup below has
    // to choose for each key on its own and not for the section as a whole.
    writeIni("[Main]\n"
             "ShowCmd=3\n"
             "PixelsPerInch=120\n"
             "NormPos(1920x1080)=10,20,30,40\n"
             "NormPos=1,2,3,4\n"
             "MinMaxPos=-1,-1,5,6\n"
             "ActiveControl=cbPort\n");
    Settings settings(log);
    settings.load(iniPath());
    WindowPlacement designed;
    // Differs from both positions in the file, so a result that wrongly comes from the caller's
    // own placement shows up.
    designed.normPos = {100, 100, 497, 392};

    const auto onFullHd = settings.placement(designed, 1920, 1080);
    EXPECT_EQ(onFullHd.normPos, (std::array<int, 4>{10, 20, 30, 40}));
    EXPECT_EQ(onFullHd.minMaxPos, (std::array<int, 4>{-1, -1, 5, 6}));
    EXPECT_EQ(onFullHd.showCmd, 3);
    EXPECT_EQ(onFullHd.pixelsPerInch, 120);
    EXPECT_EQ(onFullHd.activeControl, "cbPort");

    // The file has no key for 1366x768, so the plain NormPos applies and the one for 1920x1080
    // must not.
    const auto onLaptop = settings.placement(designed, 1366, 768);
    EXPECT_EQ(onLaptop.normPos, (std::array<int, 4>{1, 2, 3, 4}));
    // Falling back to a plain key is normal and must not be logged.
    EXPECT_TRUE(sink.lines().empty());
}

TEST_F(SettingsFile, UnreadablePlacementValuesKeepTheWindowAsItIs) {
    // Three values are unusable: a word where a number belongs, a list of three numbers and a list
    // of five, where a position needs exactly four. Flags is valid and must still be taken.
    writeIni("[Main]\nShowCmd=normal\nNormPos=1,2,3\nMinMaxPos(800x600)=1,2,3,4,5\nFlags=2\n");
    Settings settings(log);
    settings.load(iniPath());
    WindowPlacement designed;
    designed.showCmd = 1;
    designed.normPos = {100, 100, 497, 392};
    designed.minMaxPos = {-1, -1, -1, -1};

    const auto p = settings.placement(designed, 800, 600);
    EXPECT_EQ(p.showCmd, 1);
    EXPECT_EQ(p.normPos, designed.normPos);
    EXPECT_EQ(p.minMaxPos, designed.minMaxPos);
    EXPECT_EQ(p.flags, 2);
    // The lines follow the order in which the values are looked up, not that of the file, where
    // NormPos stands ahead of MinMaxPos(800x600).
    ASSERT_EQ(sink.lines().size(), 3u);
    EXPECT_NE(sink.lines()[0].find("ShowCmd"), std::string::npos);
    EXPECT_NE(sink.lines()[1].find("MinMaxPos(800x600)"), std::string::npos);
    EXPECT_NE(sink.lines()[2].find("NormPos"), std::string::npos);
}

// Uses two separate objects on one path, so the second can know only what the first wrote to disk.
TEST_F(SettingsFile, WhatIsSavedIsWhatTheNextStartReads) {
    Settings first(log);
    first.load(iniPath());
    auto placement = benchPlacement();
    placement.normPos = {-5, 7, 392, 300}; // partly off the left screen edge
    first.setPlacement(placement, 2560, 1440);
    first.setComPort("/dev/ttyUSB0");
    // Must be written out as -1: were it left out, the next start would read the default mode, 1.
    first.setUpdateMode(-1);
    ASSERT_TRUE(first.save());

    Settings second(log);
    second.load(iniPath());
    EXPECT_EQ(second.comPort(), "/dev/ttyUSB0");
    EXPECT_EQ(second.updateMode(), -1);
    // Starts from a default placement and compares the whole struct, so a field that differs from
    // its default and was not saved makes this fail.
    EXPECT_EQ(second.placement(WindowPlacement{}, 2560, 1440), placement);
    // No keys were saved for 1024x768; the plain keys written by the same save must give the same
    // placement.
    EXPECT_EQ(second.placement(WindowPlacement{}, 1024, 768), placement);
}

TEST_F(SettingsFile, AnUnwritableDirectoryIsLoggedNotFatal) {
    // A regular file where the directory should be: not even root can create files below it.
    dir.write("not-a-directory", "x");
    Settings settings(log);
    // A path below a regular file counts as having no settings file yet, so the load succeeds with
    // defaults and the failure shows only on saving.
    EXPECT_TRUE(settings.load(dir / "not-a-directory" / kSettingsFileName));
    settings.setComPort("COM3");
    EXPECT_FALSE(settings.save());
    // One line for load and save together, and it must name the path that could not be written.
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_NE(sink.lines()[0].find("not-a-directory"), std::string::npos) << sink.lines()[0];
    EXPECT_EQ(dir.read("not-a-directory"), "x");
}

TEST_F(SettingsFile, AFailedReplaceLeavesNoTemporaryFile) {
    writeIni("[CONFIG]\nComPort=COM4\n");
    Settings settings(log);
    // This load has to succeed first: after a failed one, save would refuse at once and the
    // replacement under test would not be tried.
    settings.load(iniPath());
    // Something took the file's place meanwhile; a file cannot be renamed over a directory.
    std::filesystem::remove(iniPath());
    std::filesystem::create_directory(iniPath());
    // Gives the directory some content, whose text is checked below to show that the failed save
    // did not clear the obstacle away.
    dir.write(std::string(kSettingsFileName) + "/keep", "k");
    settings.setComPort("COM3");

    EXPECT_FALSE(settings.save());
    // Only the directory itself may remain at the top level; a temporary file left behind by the
    // failed rename would be a second entry.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{std::string(kSettingsFileName)});
    EXPECT_EQ(dir.read(std::string(kSettingsFileName) + "/keep"), "k");
    EXPECT_EQ(sink.lines().size(), 1u);
}

#ifndef _WIN32
TEST_F(SettingsFile, AFileThatCouldNotBeReadIsNeverOverwritten) {
    // Something at the path that cannot be opened for reading but could be renamed over: a
    // socket here, in the field a file without read permission or a failing disk.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = iniPath().string();
    // sun_path is an array of fixed size and the copy below does no bounds check against it, so a
    // temporary directory with a very long path must end the test here.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    // copy() writes no terminator. The zeroed struct supplies it, and the strict comparison above
    // leaves room for that byte.
    socketPath.copy(address.sun_path, socketPath.size());
    // Binding creates the socket's entry in the file system, and closing the descriptor does not
    // remove it, so it is still there for the load.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    Settings settings(log);
    EXPECT_FALSE(settings.load(iniPath()));
    EXPECT_EQ(settings.configAddr(), kDefaultConfigAddr);
    settings.setComPort("COM3");
    EXPECT_FALSE(settings.save());
    // Had the save renamed its new file over the path, a regular file would be here now.
    EXPECT_TRUE(std::filesystem::is_socket(iniPath()));
    EXPECT_EQ(sink.lines().size(), 2u); // the read failure, then the refusal
}
#endif // sockets, symbolic links and modes are POSIX's

// A FIFO would block the start for good, a device never ends: only a regular file of a
// plausible size is read, and what could not be read is never written over.
TEST_F(SettingsFile, WhatIsNoPlausibleSettingsFileIsNeitherReadNorWritten) {
    const struct {
        const char* name;
        // Puts the object under test at the given path. It returns void because ASSERT_EQ, used in
        // one of the lambdas, leaves its function with a plain return; that ends the lambda only,
        // not the test.
        std::function<void(const std::filesystem::path&)> make;
        std::filesystem::file_type type;
    } cases[] = {
#ifndef _WIN32
        {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         std::filesystem::file_type::fifo},
        {"endless device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         std::filesystem::file_type::character},
#endif
        {"too large",
         [this](const auto&) { writeIni("[CONFIG]\nComPort=COM9\n" + std::string(1 << 20, ';')); },
         std::filesystem::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the device case this removes the symbolic link, not the device it points to.
        std::filesystem::remove(iniPath());
        c.make(iniPath());
        sink.clear();
        Settings settings(log);
        EXPECT_FALSE(settings.load(iniPath()));
        // The oversized file does name COM9 near its start, so an empty port shows that nothing of
        // a refused file is used.
        EXPECT_EQ(settings.comPort(), "");
        ASSERT_FALSE(sink.lines().empty());
        EXPECT_NE(sink.lines()[0].find(iniPath().string()), std::string::npos) << sink.lines()[0];
        settings.setComPort("COM3");
        EXPECT_FALSE(settings.save());
        // status() follows links, so the device case reports the character device behind the link.
        // A save that replaced the path would turn the first two kinds into a regular file.
        EXPECT_EQ(std::filesystem::status(iniPath()).type(), c.type);
    }
    // Looks at the file of the last case, so the oversized one must stay at the end of the list.
    // Its size is 9 bytes for the section line, 13 for the port line and 1 MiB of semicolons; the
    // type alone could not show that it was left as it was.
    EXPECT_EQ(std::filesystem::file_size(iniPath()), 22u + (1u << 20));
}

// An address or a rate that cannot be read must not silently become the default: the run
// would then write where the user did not say. The mode may fall back.
TEST_F(SettingsFile, UnreadableAddressOrRateIsAnError) {
    // An empty string means no error, which also holds for a key that is absent. The two messages
    // tell two failures apart: -1 is an integer but out of range, while 0x3D00OO is no integer at
    // all. A bad Upmode appears in neither.
    const struct {
        const char* file;
        std::string configAddrError;
        std::string fastBaudError;
    } cases[] = {
        {"[CONFIG]\nConfigAddr=0x3D00OO\n", "ConfigAddr: '0x3D00OO' ist kein gültiger Integerwert",
         ""},
        {"[CONFIG]\nConfigAddr=-1\nFastBaud=fast\n",
         "ConfigAddr: '-1' is not from 0 to 4294967295",
         "FastBaud: 'fast' ist kein gültiger Integerwert"},
        {"[CONFIG]\nUpmode=x\nConfigAddr=0x1000\nFastBaud=460800\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        writeIni(c.file);
        Settings settings(log);
        // The load itself still succeeds, so a caller learns of an unusable address or rate only
        // by asking for these two errors.
        EXPECT_TRUE(settings.load(iniPath()));
        EXPECT_EQ(settings.configAddrError(), c.configAddrError);
        EXPECT_EQ(settings.fastBaudError(), c.fastBaudError);
    }
}

#ifndef _WIN32
TEST_F(SettingsFile, SaveKeepsALinkAndThePermissions) {
    dir.write("real.ini", "[CONFIG]\nComPort=COM4\n");
    ::chmod((dir / "real.ini").c_str(), 0640);
    // The target is relative and is resolved from the directory of the link, which is where
    // real.ini lies.
    std::filesystem::create_symlink("real.ini", iniPath());
    Settings settings(log);
    settings.load(iniPath());
    settings.setComPort("COM3");
    ASSERT_TRUE(settings.save());

    // The save has to write to the file behind the link; a rename onto the link's own path would
    // replace the link and leave real.ini with COM4.
    EXPECT_TRUE(std::filesystem::is_symlink(iniPath()));
    EXPECT_EQ(dir.read("real.ini"), "[CONFIG]\nComPort=COM3\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "real.ini").c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions. 0640 has to survive the save,
    // whatever mode a newly created file would get.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}
#endif // sockets, symbolic links and modes are POSIX's

// A hand-edited file whose entries are not where or what the program reads them as: each is
// named (file and line) on the console's list and in the log, and the run goes on with the
// values it can read.
TEST_F(SettingsFile, NamesWhatItDoesNotRead) {
    // Lets a case be given as plain text and stored as UTF-16; values, line numbers and quoted
    // names must come out as for a UTF-8 file.
    const auto utf16 = [](std::string_view text) {
        return encodeText(text, TextEncoding::Utf16Le);
    };
    const struct {
        const char* name;
        std::string file;
        std::uint32_t configAddr;
        std::uint32_t fastBaud;
        std::vector<std::string> warnings; // after "Settings "<path>" "
    } cases[] = {
        {"all in place",
         "; bench 3\n[CONFIG]\nComPort=COM3\nConfigAddr=0x3E0000\nFastBaud=460800\nUpmode=1\n"
         "NoStub=0\nNetPorts=\n[Main]\nFormVersion=0\nShowCmd=1\nFlags=0\nPixelsPerInch=96\n"
         "MinMaxPos(1920x1080)=-1,-1,-1,-1\nMinMaxPos=-1,-1,-1,-1\nNormPos(800x600)=1,2,3,4\n"
         "NormPos=1,2,3,4\nActiveControl=butStart\n",
         0x3E0000, 460800, {}},
        {"no section", "ConfigAddr=0x3E0000\n  FastBaud = 460800\n[CONFIG]\nComPort=COM3\n",
         kAddr, kBaud,
         {"line 1: ConfigAddr is outside any section, not read",
          "line 2: FastBaud is outside any section, not read"}},
        {"misspelled section", "[CONFG]\nConfigAddr=0x3E0000\nFastBaud=460800\n", kAddr, kBaud,
         {"line 1: unknown section [CONFG], not read"}},
        {"misspelled key", "[CONFIG]\nConfigAdr=0x3E0000\nFastbaud=460800\n", kAddr, 460800,
         {"line 2: unknown key ConfigAdr in [CONFIG], not read"}},
        {"unknown placement key", "[Main]\nColour=red\nNormPos(1920x1080=1,2,3,4\n", kAddr, kBaud,
         {"line 2: unknown key Colour in [Main], not read",
          "line 3: unknown key NormPos(1920x1080 in [Main], not read"}},
        {"duplicate keys",
         "[CONFIG]\nConfigAddr=0x3E0000\nFastBaud=460800\n[Main]\nShowCmd=1\n[config]\n"
         "configaddr = 0x3C0000\n[Main]\nShowCmd=2\n",
         0x3C0000, 460800,
         {"line 7: configaddr in [config] again (first on line 2): this value is used",
          "line 9: ShowCmd in [Main] again (first on line 5): this value is used"}},
        {"no key=value", "[CONFIG]\nConfigAddr 0x3E0000\n=460800\n", kAddr, kBaud,
         {"line 2: 'ConfigAddr 0x3E0000' is no key=value, not read",
          "line 3: '=460800' is no key=value, not read"}},
        {"UTF-16 file", utf16("[CONFIG]\r\nConfigAddr=0x3E0000\r\nFastBaud=460800\r\n"),
         0x3E0000, 460800, {}},
        {"UTF-16 file, misspelled", utf16("[CONFIG]\r\nConfigAdr=0x3E0000\r\n"), kAddr, kBaud,
         {"line 2: unknown key ConfigAdr in [CONFIG], not read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.file);
        sink.clear();
        Settings settings(log);
        ASSERT_TRUE(settings.load(iniPath())) << settings.loadError();
        EXPECT_EQ(settings.configAddr(), c.configAddr);
        EXPECT_EQ(settings.fastBaud(), c.fastBaud);
        // A misspelled or misplaced key is only a warning; the error is kept for a ConfigAddr that
        // was found but could not be read.
        EXPECT_EQ(settings.configAddrError(), "");
        // A copy, because the full text needs the path of this run's temporary directory in front.
        auto expected = c.warnings;
        for (auto& w : expected)
            w = "Settings \"" + iniPath().string() + "\" " + w;
        EXPECT_EQ(settings.warnings(), expected);
        EXPECT_EQ(sink.lines(), expected) << "the debug log has them too";
    }
}

// A NUL byte ends the text for every reader after us: the file is refused whole, as one that
// cannot be read, and kept as it is.
TEST_F(SettingsFile, ANulByteMakesTheFileUnreadable) {
    // The explicit length is needed because a plain C string would end at the leading NUL and
    // leave an empty file. It counts the NUL, 8 characters of section name, a line feed and the 19
    // characters of the address line: 1 + 8 + 1 + 19 = 29.
    const std::string file("\0[CONFIG]\nConfigAddr=0x3E0000\n", 29);
    writeIni(file);
    Settings settings(log);
    EXPECT_FALSE(settings.load(iniPath()));
    const std::string error =
        "Cannot read file \"" + iniPath().string() + "\". Line 1 holds a NUL byte: not a text file";
    EXPECT_EQ(settings.loadError(), error);
    // Checked ahead of the save, whose own refusal might add to the log.
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"Settings: " + error});
    settings.setComPort("COM3");
    EXPECT_FALSE(settings.save());
    EXPECT_EQ(readIni(), file);
}

// The program owns a few CONFIG and Main values; what else the file holds, and the form the
// editor saved it in, is written back as it was.
TEST_F(SettingsFile, SaveKeepsTheEncodingAndWhatIsNotOurs) {
    // Holds entries the program does not read: a key outside any section, a misspelled section and
    // a misspelled key. The last line has characters that take two and three bytes in UTF-8, so a
    // conversion that handles only ASCII would damage it.
    const std::string before = "Owner=bench 3\r\n"
                               "[CONFG]\r\n"
                               "ConfigAddr=0x3E0000\r\n"
                               "[CONFIG]\r\n"
                               "ComPort=COM4\r\n"
                               "ConfigAdr=0x3E0000\r\n"
                               "K\xC3\xBCrzel=\xE2\x82\xAC 5\r\n";
    // Differs from the text above in the new port, the blank lines ahead of sections and the line
    // ends; all the entries that were not read are still in their places.
    const std::string after = "Owner=bench 3\n"
                              "\n\n"
                              "[CONFG]\n"
                              "ConfigAddr=0x3E0000\n"
                              "\n\n"
                              "[CONFIG]\n"
                              "ComPort=COM3\n"
                              "ConfigAdr=0x3E0000\n"
                              "K\xC3\xBCrzel=\xE2\x82\xAC 5\n";
    for (const auto encoding : {TextEncoding::Utf16Le, TextEncoding::Utf16Be, TextEncoding::Utf8Bom,
                                TextEncoding::Utf8}) {
        // A scoped enumeration cannot be streamed into the trace as it is, hence the cast to its
        // number.
        SCOPED_TRACE(static_cast<int>(encoding));
        writeIni(encodeText(before, encoding));
        Settings settings(log);
        ASSERT_TRUE(settings.load(iniPath()));
        EXPECT_EQ(settings.comPort(), "COM4");
        settings.setComPort("COM3");
        ASSERT_TRUE(settings.save());
        const auto bytes = readIni();
        // Decoding splits the check in two: the text must match whatever its encoding, and the
        // encoding is compared on its own, which also tells UTF-8 with a byte order mark from
        // UTF-8 without one.
        TextFile saved = decodeText(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
#ifdef _WIN32
        std::erase(saved.text, '\r');
#endif
        EXPECT_EQ(saved.text, after);
        EXPECT_EQ(saved.encoding, encoding);
    }
}

TEST(SettingsPath, LivesBesideTheExecutable) {
    EXPECT_EQ(settingsPathBeside("/opt/brivan/bin/BrivanUploader"),
              std::filesystem::path("/opt/brivan/bin/BrivanUploader.ini"));
}

} // namespace
