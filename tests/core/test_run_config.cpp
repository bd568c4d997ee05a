// From the settings file and the command line to one run's settings: the one way both front
// ends take, with every refusal before anything is sent.

#include "app/RunConfig.h"

#include "diag/uDebug.h"
#include "platform/Error.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace brivan;
using brivan::test::TempDir;

namespace {

// The system's own words for a missing file.
#ifdef _WIN32
const std::string kNoSuchFile = "File not found.";
#else
const std::string kNoSuchFile = "No such file or directory";
#endif

// The baud rule is the same for FastBaud and --baud: one table for both.
TEST(BaudRate, FileAndCommandLineTakeTheSameRates) {
    // nullopt means refused. 299 and 5000001 sit just outside the limits of 300 and 5000000.
    // 0xE1000 is 921600, so hex is taken too. 4294967295 fits 32 bits but is over the limit, and
    // -921600 must not wrap round to a large unsigned rate.
    const struct {
        const char* text;
        std::optional<std::uint32_t> rate;
    } cases[] = {
        {"0", std::nullopt},          {"1", std::nullopt},
        {"299", std::nullopt},        {"300", 300},
        {"921600", 921600},           {"0xE1000", 921600},
        {"5000000", 5000000},         {"5000001", std::nullopt},
        {"4294967295", std::nullopt}, {"-921600", std::nullopt},
        {"fast", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseBaudRate(c.text), c.rate);

        TempDir dir;
        dir.write(kSettingsFileName, std::string("[CONFIG]\nFastBaud=") + c.text + "\n");
        TDebug log;
        Settings settings(log);
        // A bad rate does not make the load fail; it is kept and reported through fastBaudError(),
        // which lets a command line value replace it later.
        ASSERT_TRUE(settings.load(dir / kSettingsFileName));
        // The error text is empty exactly when the rate is accepted. The row with empty text shows
        // that a key with nothing after its '=' is an error, while a missing key gives the
        // default.
        EXPECT_EQ(settings.fastBaudError().empty(), c.rate.has_value())
            << settings.fastBaudError();
        if (c.rate) {
            EXPECT_EQ(settings.fastBaud(), *c.rate);
        }
    }
}

// Both 0x and $ mark hex. The limits are exact: 0xFFFFFFFF passes, 4294967296 is 2^32 and must be
// refused, not wrapped to address 0, and -1 must not turn into 0xFFFFFFFF. Trailing letters spoil
// the whole text; the readable part 0x3D00 is not used.
TEST(FlashAddress, TakesEvery32BitAddress) {
    EXPECT_EQ(parseFlashAddress("0x3D0000"), 0x3D0000u);
    EXPECT_EQ(parseFlashAddress("$FFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(parseFlashAddress("0"), 0u);
    EXPECT_EQ(parseFlashAddress("-1"), std::nullopt);
    EXPECT_EQ(parseFlashAddress("4294967296"), std::nullopt);
    EXPECT_EQ(parseFlashAddress("0x3D00zz"), std::nullopt);
}

// What discovery would report is filled in by hand. The firmware file is only named, not created,
// so these tests cover the building of the settings and not the reading of an image.
class RunConfig : public ::testing::Test {
protected:
    RunConfig() {
        found.directory = dir.path() / "fw";
        found.firmwareFile = "app_generic_esp32.factory.bin";
        found.versionText = "v2.4.1";
    }
    std::filesystem::path iniPath() const { return dir / kSettingsFileName; }

    // The run's settings, or the text of the refusal.
    std::variant<RunSettings, std::string> make(const RunOverrides& overrides = {}) {
        Settings settings(log);
        // The result is ignored on purpose, as a missing file is a valid case. The call also
        // stands outside the try: load must not throw for an unreadable file but leave the refusal
        // to makeRunSettings, which is where a test expects it.
        settings.load(iniPath());
        try {
            return makeRunSettings(settings, overrides, found);
        } catch (const Error& e) {
            return std::string(e.what());
        }
    }

    TempDir dir;
    TDebug log;
    FirmwareDiscoveryResult found;
};

TEST_F(RunConfig, TakesTheFileTheOverridesAndWhatDiscoveryShowed) {
    const struct {
        const char* name;
        const char* file; // nullptr: no settings file
        // In the order baud rate, configuration address, no-stub flag. An empty one leaves all
        // three to the file or the defaults.
        RunOverrides overrides;
        std::uint32_t configAddr;
        std::uint32_t fastBaud;
        bool noStub;
    } cases[] = {
        {"no file: defaults", nullptr, {}, kDefaultConfigAddr, kDefaultFastBaud, false},
        {"the file's values", "[CONFIG]\nConfigAddr=$300000\nFastBaud=460800\nNoStub=1\n", {},
         0x300000, 460800, true},
        {"NoStub=0", "[CONFIG]\nNoStub=0\n", {}, kDefaultConfigAddr, kDefaultFastBaud, false},
        {"the command line over the file", "[CONFIG]\nConfigAddr=$300000\nFastBaud=460800\n",
         {230400, 0x3E0000, true}, 0x3E0000, 230400, true},
        {"an overridden value need not be readable",
         "[CONFIG]\nConfigAddr=0x3D00zz\nFastBaud=fast\nNoStub=yes\n", {230400, 0x3E0000, true},
         0x3E0000, 230400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the row before has to go, or a row without one would read the old values.
        std::filesystem::remove(iniPath());
        if (c.file) dir.write(kSettingsFileName, c.file);
        const auto result = make(c.overrides);
        // The message is evaluated only when the assertion fails, and then the variant does hold
        // the refusal text, so std::get cannot throw here.
        ASSERT_TRUE(std::holds_alternative<RunSettings>(result)) << std::get<std::string>(result);
        const auto& run = std::get<RunSettings>(result);
        EXPECT_EQ(run.FirmwareFile, (dir / "fw" / "app_generic_esp32.factory.bin").string());
        EXPECT_EQ(run.FirmwareVersion, "v2.4.1");
        EXPECT_EQ(run.ConfigAddr, c.configAddr);
        EXPECT_EQ(run.FastBaud, c.fastBaud);
        EXPECT_EQ(run.noStub, c.noStub);
    }
}

TEST_F(RunConfig, RefusesAValueItWouldUseNamingTheKey) {
    // Two kinds of refusal: text that is no integer, and an integer outside the key's range. Each
    // starts with the key, so the user knows which line to change. NoStub takes 0 and 1 only; 2 is
    // not read as true.
    const struct {
        const char* file;
        std::string error;
    } cases[] = {
        {"[CONFIG]\nConfigAddr=0x3D00zz\n", "ConfigAddr: '0x3D00zz' ist kein gültiger Integerwert"},
        {"[CONFIG]\nFastBaud=fast\n", "FastBaud: 'fast' ist kein gültiger Integerwert"},
        {"[CONFIG]\nFastBaud=0\n", "FastBaud: '0' is not from 300 to 5000000"},
        {"[CONFIG]\nFastBaud=1\n", "FastBaud: '1' is not from 300 to 5000000"},
        {"[CONFIG]\nFastBaud=4294967295\n", "FastBaud: '4294967295' is not from 300 to 5000000"},
        {"[CONFIG]\nNoStub=yes\n", "NoStub: 'yes' ist kein gültiger Integerwert"},
        {"[CONFIG]\nNoStub=2\n", "NoStub: '2' is not from 0 to 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        dir.write(kSettingsFileName, c.file);
        // No overrides, so the bad value would really be used. The same kind of value passes when
        // the command line replaces it, as the last row of the test above shows.
        const auto result = make();
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.error);
    }
}

#ifndef _WIN32 // FIFOs, /dev/zero and symbolic links are POSIX cases
// A settings file that is there but cannot be read must not turn into the defaults: with
// ConfigAddr=0x300000 in it, the configuration image would go to 0x3D0000.
TEST_F(RunConfig, RefusesASettingsFileThatCannotBeReadNamingItAndWhy) {
    // Holds the closing quote, full stop and space as well, so that the reason can follow directly
    // in each row.
    const std::string name = "\"" + iniPath().string() + "\". ";
    const struct {
        const char* name;
        // Puts the obstacle at the settings path. Opening a FIFO without a writer would block and
        // /dev/zero has no end, so the kind of file must be known before any reading starts. The
        // symlink loop fails earlier, when the path is resolved, hence "open" and not "read" in
        // its text.
        std::function<void(const std::filesystem::path&)> make;
        std::string error;
    } cases[] = {
        {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Cannot read file " + name + "Not a regular file"},
        {"endless device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "Cannot read file " + name + "Not a regular file"},
        {"folder", [](const auto& p) { std::filesystem::create_directory(p); },
         "Cannot read file " + name + "Not a regular file"},
        {"symlink loop", [](const auto& p) { std::filesystem::create_symlink(p, p); },
         "Cannot open file " + name + "Too many levels of symbolic links"},
        {"too large",
         [this](const auto&) {
             // The two lines before the filler are 9 and 20 bytes long, which is the 29 in the
             // expected text and puts the file 29 bytes over the limit. The filler is one long
             // comment, so size is the only reason to refuse it.
             dir.write(kSettingsFileName,
                       "[CONFIG]\nConfigAddr=0x300000\n" + std::string(kMaxSettingsFileSize, ';'));
         },
         "Cannot read file " + name + std::to_string(29 + kMaxSettingsFileSize) +
             " bytes, more than " + std::to_string(kMaxSettingsFileSize)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, since the row before may have left a folder. On a symbolic link it removes
        // the link and does not follow it.
        std::filesystem::remove_all(iniPath());
        c.make(iniPath());
        const auto result = make();
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.error);
        // Not even the command line's values make such a run safe: the file may hold NoStub.
        EXPECT_TRUE(std::holds_alternative<std::string>(make({921600, 0x3D0000, true})));
    }
    // A missing file is the defaults, as ever; so is a link to nothing.
    std::filesystem::remove_all(iniPath());
    EXPECT_TRUE(std::holds_alternative<RunSettings>(make()));
    std::filesystem::create_symlink(dir / "nowhere.ini", iniPath());
    EXPECT_TRUE(std::holds_alternative<RunSettings>(make()));
}

#endif
// --config: a listed name, or a path to a file anywhere. A file the listing does not hold gets
// its fingerprint now, so that every board of a line is refused it once it has changed.
TEST(ConfigChoiceTest, FindsTheImageAndFingerprintsOneOutsideTheFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir / "fw");
    std::filesystem::create_directory(dir / "elsewhere");
    // 32 bytes with "li" at offsets 8 and 9, the mark an image is known by. The zero bytes need
    // the count constructor, as a string literal would end at the first of them.
    const std::string config = std::string(8, '\0') + "li" + std::string(22, '\x5A');
    dir.write("elsewhere/Brivan_Ext.bin", config);
    dir.write("elsewhere/readme.txt", std::string("not an image"));
    // The same bytes as the image outside the folder, so that case shows the path counts too:
    // equal content elsewhere still gets its own fingerprint.
    dir.write("fw/Brivan_Listed.bin", config);
    dir.write("fw/Brivan_Zero.bin", "");
    dir.write("fw/Brivan_Odd.bin", std::string(12, 'x'));
    dir.write("fw/app_generic_esp32.factory.bin", "");
    FirmwareDiscoveryResult found;
    found.directory = dir / "fw";
    // The listing is written by hand in the three states a bare name can have: listed, rejected
    // with a reason, or in neither list, which gives "not found".
    found.configFiles = {"Brivan_Listed.bin"};
    found.configs = {fingerprintOf(dir / "fw/Brivan_Listed.bin",
                                   std::vector<std::uint8_t>(config.begin(), config.end()))};
    found.rejectedConfigs = {{"Brivan_Zero.bin", "empty file"},
                             {"Brivan_Odd.bin", "no \"li\" at bytes 8 and 9"}};
    const std::string ext = (dir / "elsewhere/Brivan_Ext.bin").string();
    const std::string fw = found.directory.string();

    const struct {
        const char* name;
        std::string config;
        // 0 when no image is chosen, 1 when there is one, wherever it lies.
        int updateIndex;
        std::string path;
        bool fingerprinted; // the file's fingerprint was added to the run's
        std::string error;
    } cases[] = {
        {"none", "", 0, "", false, ""},
        {"listed", "Brivan_Listed.bin", 1, (dir / "fw" / "Brivan_Listed.bin").string(), false,
         ""},
        {"outside the folder", ext, 1, ext, true, ""},
        {"empty", "Brivan_Zero.bin", 0, "", false,
         "Configuration image \"Brivan_Zero.bin\" in " + fw + " rejected: empty file"},
        {"not an image", "Brivan_Odd.bin", 0, "", false,
         "Configuration image \"Brivan_Odd.bin\" in " + fw +
             " rejected: no \"li\" at bytes 8 and 9"},
        {"not there", "Brivan_Gone.bin", 0, "", false,
         "Configuration image \"Brivan_Gone.bin\" not found in " + fw},
        {"path to no image", (dir / "elsewhere/readme.txt").string(), 0, "", false,
         "\"" + (dir / "elsewhere/readme.txt").string() + "\" is not a configuration image"},
        {"path to nothing", (dir / "elsewhere/gone.bin").string(), 0, "", false,
         "Cannot open file \"" + (dir / "elsewhere/gone.bin").string() +
             "\". " + kNoSuchFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings run;
        // Each row starts from the fingerprints of the listing, so an entry added by one row
        // cannot help the next.
        run.ConfigsShown = found.configs;
        std::string error;
        // Declared outside the try, so that after a refusal it still has its initial values: index
        // 0 and an empty path, as the failing rows expect.
        ConfigChoice chosen;
        try {
            chosen = chooseConfigImage(c.config, found, run);
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(chosen.updateIndex, c.updateIndex);
        EXPECT_EQ(chosen.path, c.path);
        // Only the image outside the folder adds an entry, made of path, size and MD5. A listed
        // image is already there and must not appear twice, and a refused choice must leave the
        // run's list as it was.
        auto expected = found.configs;
        if (c.fingerprinted)
            expected.push_back(
                {ext, config.size(),
                 md5Of(std::vector<std::uint8_t>(config.begin(), config.end()))});
        EXPECT_EQ(run.ConfigsShown, expected);
    }
}

} // namespace
