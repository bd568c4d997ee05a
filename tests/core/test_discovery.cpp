/*
 * Tests how a folder is searched for a factory image and configuration files, and which names,
 * sizes and contents make a file acceptable. The first tests hand names and images built in memory
 * straight to the classifying functions; the later ones read real files from a temporary folder,
 * at first through readWholeFile and then through the whole discovery. factoryImage supplies the
 * contents, good or bad depending on the headers and version texts it is told to place. The
 * outcome depends on the order in which the folder is listed, so the Discovery fixture obtains
 * that order independently and compares result, log and error text with it.
 */
#include "app/FileIo.h"
#include "app/FirmwareDiscovery.h"

#include "diag/uDebug.h"
#include "platform/Error.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace brivan;
using namespace std::string_literals;
using brivan::test::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A factory image as the build tools lay it out: erased flash (0xFF), the two image headers'
// magic bytes, and the given texts at their offsets. Texts carry their own 0 terminators.
Bytes factoryImage(std::initializer_list<std::pair<std::size_t, std::string>> texts,
                   std::size_t size = 0x18100, bool bootHeader = true, bool appHeader = true) {
    Bytes image(size, 0xFF);
    // The size test leaves a header out when the image ends before it. With 0x10000 bytes the boot
    // loader header is there, but the application header at 0x10000 would be the next byte;
    // 0x10001 bytes just hold both.
    if (bootHeader && size > kBootloaderOffset) image[kBootloaderOffset] = kImageMagic;
    if (appHeader && size > kApplicationOffset) image[kApplicationOffset] = kImageMagic;
    for (const auto& [offset, text] : texts) {
        // A text that reaches past the end lengthens the image; one that fits leaves the size
        // alone, so endingWith gets a file that stops with its text.
        if (image.size() < offset + text.size()) image.resize(offset + text.size(), 0xFF);
        std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return image;
}

// The file ends right after text: nothing, not even a 0 byte, follows it.
Bytes endingWith(std::size_t offset, const std::string& text) {
    return factoryImage({{offset, text}}, offset + text.size());
}

constexpr std::size_t kApp = kApplicationOffset;

struct ScanCase {
    const char* name;
    Bytes image;
    bool valid;
    // The text the scans collected, which may be filled for a refused image as well.
    std::string versionText;
};

TEST(FactoryImage, HeaderTestAndVersionScans) {
    // By these cases a release text passes with 7 to 10 characters and fails with 6 or 11, and a
    // date passes with 10 to 12 and fails with 9 or 13. A release text may start up to 0x7FFF into
    // the application, a date up to 0xFFF. The first match decides, and a text needs a byte after
    // it to count as complete. When the release text fails, the date is appended to what was
    // collected, so "v24.10" and "2024.05.13" join to "v24.102024.05.13".
    const ScanCase cases[] = {
        {"release version", factoryImage({{kApp + 0x20, "v24.3.1\0"s}}), true, "v24.3.1"},
        {"longest release version", factoryImage({{kApp + 0x20, "v24.10.100\0"s}}), true,
         "v24.10.100"},
        {"release text too long", factoryImage({{kApp + 0x20, "v24.10.1000\0"s}}), false,
         "v24.10.1000"},
        {"release text too short", factoryImage({{kApp + 0x20, "v24.10\0"s}}), false, "v24.10"},
        {"short release text, then a date",
         factoryImage({{kApp + 0x20, "v24.10\0"s}, {kApp + 0x80, "2024.05.13\0"s}}), true,
         "v24.102024.05.13"},
        {"date version", factoryImage({{kApp + 0x40, "2024.05.13\0"s}}), true, "2024.05.13"},
        {"longest date version", factoryImage({{kApp + 0x40, "2024.05.13.1\0"s}}), true,
         "2024.05.13.1"},
        {"date too long", factoryImage({{kApp + 0x40, "2024.05.13.12\0"s}}), false,
         "2024.05.13.12"},
        {"date too short", factoryImage({{kApp + 0x40, "2024.5.13\0"s}}), false, "2024.5.13"},
        // Scan 1's eleven characters stay in front; scan 2 only needs its own pattern then.
        {"overlong release text carried into the date",
         factoryImage({{kApp + 0x20, "v24.3.1-rc12\0"s}, {kApp + 0x80, "2024.1\0"s}}), true,
         "v24.3.1-rc12024.1"},
        {"stray match hides the real version",
         factoryImage({{kApp + 0x10, "v25.1\0"s}, {kApp + 0x100, "v24.3.1\0"s}}), false, "v25.1"},
        {"digit outside 4..9", factoryImage({{kApp + 0x20, "v23.1.1.1\0"s}}), false, ""},
        {"highest digits", factoryImage({{kApp + 0x20, "v29.0.0\0"s}}), true, "v29.0.0"},
        {"old date", factoryImage({{kApp + 0x40, "2023.05.13\0"s}}), false, ""},
        {"release text at the last position", factoryImage({{kApp + 0x7FFF, "v24.3.1\0"s}}), true,
         "v24.3.1"},
        {"release text past the window", factoryImage({{kApp + 0x8000, "v24.3.1\0"s}}), false, ""},
        {"date at the last position", factoryImage({{kApp + 0xFFF, "2024.05.13\0"s}}), true,
         "2024.05.13"},
        {"date past the window", factoryImage({{kApp + 0x1000, "2024.05.13\0"s}}), false, ""},
        {"release text cut off by the end", endingWith(kApp + 0x20, "v24.3.1"), false, "v24.3.1"},
        {"date cut off by the end", endingWith(kApp + 0x20, "2024.05.13"), false, "2024.05.13"},
        {"pattern cut off by the end", endingWith(kApp + 0x20, "v2"), false, ""},
        {"no boot loader header", factoryImage({{kApp + 0x20, "v24.3.1\0"s}}, 0x18100, false, true),
         false, ""},
        {"no application header", factoryImage({{kApp + 0x20, "v24.3.1\0"s}}, 0x18100, true, false),
         false, ""},
        {"ends before the application header", factoryImage({}, 0x10000), false, ""},
        {"both headers, no version", factoryImage({}, 0x10001), false, ""},
        {"empty file", Bytes{}, false, ""},
    };
    for (const auto& c : cases) {
        const auto check = examineFactoryImage(c.image);
        EXPECT_EQ(check.valid, c.valid) << c.name;
        // Compared for refused images too, as the collected text shows which scan matched and
        // where it stopped.
        EXPECT_EQ(check.versionText, c.versionText) << c.name;
    }
}

// What the run writes is checked as fully as the discovery checked it: a copy cut short or
// replaced since then must not be written with "OK".
TEST(FactoryImage, FlashingNeedsWhatTheDiscoveryNeeds) {
    const Bytes valid = factoryImage({{kApp + 0x20, "v24.3.1\0"s}});
    // The function returns the version text of an image it accepts and throws for the others. The
    // second case keeps exactly 0x10000 bytes, so the application header is the first byte
    // missing.
    const struct {
        const char* name;
        Bytes image;
        const char* version; // nullptr: refused
    } cases[] = {
        {"whole image", valid, "v24.3.1"},
        {"cut before the application", Bytes(valid.begin(), valid.begin() + kApp), nullptr},
        {"boot loader header only", factoryImage({}, 0x1004, true, false), nullptr},
        {"no version text", factoryImage({}), nullptr},
        {"empty", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.version) {
            EXPECT_EQ(requireFlashableFactoryImage(c.image), c.version);
            continue;
        }
        try {
            requireFlashableFactoryImage(c.image);
            // Reached only when nothing was thrown. It records a failure without leaving the test,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Illegal file type");
        }
    }
}

TEST(ConfigurationImage, NeedsLiAtBytesEightAndNine) {
    // Bytes are counted from 0. Nine bytes are too few, capitals do not match, and the same
    // letters one place earlier do not count; what follows byte 9 is of no interest.
    const struct {
        Bytes image;
        bool accepted;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 'l', 'i'}, true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 'l', 'i', 0xFF, 0xFF}, true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 'l'}, false},
        {{0, 0, 0, 0, 0, 0, 0, 0, 'L', 'I'}, false},
        {{0, 0, 0, 0, 0, 0, 0, 'l', 'i', 0}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isConfigurationImage(c.image), c.accepted) << c.image.size() << " bytes";
}

TEST(FirmwareNames, MatchBothPatternsIgnoringCase) {
    // A factory name is recognised by its ending, a configuration name by its beginning "Brivan_"
    // and its ending ".bin", with nothing required between them. A name can satisfy both tests, so
    // the discovery has to decide which one goes first.
    const struct {
        const char* name;
        bool factory;
        bool configuration;
    } cases[] = {
        {"brivan_v24_generic_esp32.factory.bin", true, true},
        {"GENERIC_ESP32.FACTORY.BIN", true, false},
        {"generic_esp32.factory.bin.bak", false, false},
        {"x_generic_esp32_factory.bin", false, false},
        {"Brivan_Cafe.bin", false, true},
        {"brivan_.BIN", false, true},
        {"Brivan_generic_esp32.factory.bin", true, true},
        {"Brivan.bin", false, false},
        {"MyBrivan_x.bin", false, false},
        {"Brivan_x.bin.old", false, false},
        {"Brivan_bin", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isFactoryImageName(c.name), c.factory) << c.name;
        EXPECT_EQ(isConfigurationImageName(c.name), c.configuration) << c.name;
    }
}

TEST(Preselection, FollowsTheSavedModeWhileTheListHasThatEntry) {
    // A mode below the number of entries is used as the index itself, so 2 of 3 selects 2. A mode
    // at or above it falls back to 0, as 3 of 3 does, and the negative ones give -1, no selection,
    // however small they are.
    const struct {
        std::int32_t updateMode;
        int entries;
        int selected;
    } cases[] = {{1, 1, 0}, {1, 2, 1},  {0, 3, 0},   {2, 3, 2},
                 {3, 3, 0}, {50, 3, 0}, {-1, 3, -1}, {INT_MIN, 1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(preselectIndex(c.updateMode, c.entries), c.selected)
            << c.updateMode << " of " << c.entries;
}

TEST(MemoInfo, ExplainsTheSelectedEntry) {
    const std::string firmwareOnly =
        "Nur die Firmware wird aktualisiert.\r\nAlle Einstellungen bleiben erhalten.";
    // The umlauts are written as UTF-8 bytes. A hex escape runs on as long as hex digits follow;
    // here h and s come next, so the escapes end where they should.
    const std::string withConfiguration =
        "Die Firmware wird installiert und die gew\xC3\xA4hlte Brivan-Version wird "
        "initialisiert. Alle Einstellungen werden dabei gel\xC3\xB6scht und m\xC3\xBCssen "
        "erneut vorgenommen werden.";
    EXPECT_EQ(memoInfoText(0), firmwareOnly);
    // Index 0 alone has the firmware-only text; -1, no selection, gets the longer one like the
    // others.
    for (int index : {1, 7, -1})
        EXPECT_EQ(memoInfoText(index), withConfiguration) << index;
}

// Returns the message, or "no error" when the file was read, so an unexpected success shows up as
// a mismatch in the caller's comparison.
std::string readFailure(const std::filesystem::path& path, std::size_t maxSize) {
    try {
        readWholeFile(path, maxSize);
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(ReadWholeFile, ReportsAFileThatCannotBeOpened) {
    TempDir dir;
#ifdef _WIN32
    // Windows words its messages in the system's language, so the text is fetched rather than
    // written out.
    const std::string reason = systemErrorText(2); // ERROR_FILE_NOT_FOUND, in the system's words
#else
    const std::string reason = "No such file or directory";
#endif
    EXPECT_EQ(readFailure(dir / "missing.bin", 100),
              "Cannot open file \"" + (dir / "missing.bin").string() + "\". " + reason);
}

// Only regular files of a plausible size are read: anything else would hang (a FIFO without a
// writer), never end (a device) or exhaust the memory. Each message names the file and why.
TEST(ReadWholeFile, RefusesWhatIsNoPlausibleFile) {
    TempDir dir;
#ifndef _WIN32
    // Opening a FIFO for reading waits for a writer, so this case returns only if the kind of file
    // is tested before it is opened.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    std::filesystem::create_symlink("/proc/self/mem", dir / "mem");
#endif
    std::filesystem::create_directory(dir / "folder");
    // One byte over the limit of 100, while fits.bin has exactly 100 and must be accepted: the
    // limit is inclusive.
    dir.write("big.bin", std::string(101, 'x'));
    dir.write("fits.bin", std::string(100, 'x'));
    const struct {
        const char* name;
        std::string reason;
    } cases[] = {
        {"folder", "Not a regular file"},
        {"big.bin", "101 bytes, more than 100"},
#ifndef _WIN32
        {"fifo", "Not a regular file"},
        {"zero", "Not a regular file"},
        // A regular file whose reading fails part-way: this process's memory, read at the
        // unmapped address 0.
        {"mem", "Input/output error"},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(readFailure(dir / c.name, 100),
                  "Cannot read file \"" + (dir / c.name).string() + "\". " + c.reason);
    EXPECT_EQ(readWholeFile(dir / "fits.bin", 100).size(), 100u);
}

class Discovery : public ::testing::Test {
protected:
    Discovery() { log.addSink(&sink); }

    // Names in the order the directory lists them, the order the discovery must follow, as
    // `ls -f` (unsorted) sees it: a listing that shares no code with the discovery.
    std::vector<std::string> listingOrder() const {
#ifdef _WIN32
        // cmd's dir lists in the file system's order too (hidden files included with /a).
        const std::string command = "cmd /c dir /b /a \"" + dir.path().string() + "\"";
        // pclose as the deleter ends the pipe on every way out, exceptions included.
        std::unique_ptr<FILE, int (*)(FILE*)> ls(::_popen(command.c_str(), "r"), ::_pclose);
#else
        // -f switches sorting off and includes hidden names, and -1 prints one name to a line. The
        // quotes keep a path with blanks in one piece.
        const std::string command = "ls -f1 -- '" + dir.path().string() + "'";
        std::unique_ptr<FILE, int (*)(FILE*)> ls(::popen(command.c_str(), "r"), ::pclose);
#endif
        if (!ls) throw std::runtime_error("cannot run ls");
        std::vector<std::string> names;
        char line[PATH_MAX];
        while (std::fgets(line, sizeof line, ls.get())) {
            // fgets keeps the line end, which has to go before names are compared; on Windows a
            // carriage return may precede it.
            std::string name(line);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            // ls -f also lists the folder itself and its parent, which are no candidates.
            if (name != "." && name != "..") names.push_back(name);
        }
        return names;
    }
    std::string failureText(std::int32_t updateMode = 1) {
        try {
            // Logs into the fixture's sink, so the lines of repeated calls in one test add up.
            discoverFirmware(log, updateMode, dir.path());
        } catch (const Error& e) {
            return e.what();
        }
        return "no error";
    }
    // The failure names the folder it looked in.
    std::string noValidFirmwareHere() const {
        // lexically_normal tidies the path as text without asking the file system.
        return std::string(kNoValidFirmware) + "\nFolder: " + dir.path().lexically_normal().string();
    }

    TempDir dir;
    TDebug log;
    MemoryLogSink sink;
    const Bytes valid = factoryImage({{kApp + 0x20, "v24.3.1\0"s}});
    // Both headers are present, but "v24.1" has 5 characters and is too short for a version, so
    // the image fails at the last test.
    const Bytes invalid = factoryImage({{kApp + 0x20, "v24.1\0"s}});
    const Bytes config = {0, 0, 0, 0, 0, 0, 0, 0, 'l', 'i', 0x12, 0x34};
};

TEST_F(Discovery, FindsTheImageAndListsOnlyVisibleOrdinaryConfigurationFiles) {
    dir.write("Brivan_v24_generic_esp32.factory.bin", valid);
    dir.write("Brivan_Cafe.bin", config);
    dir.write("Brivan_Bad.bin", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'l', 'x'});
    dir.write("Brivan_Tiny.bin", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'l'});
    // Hidden files are passed over without a word: neither this nor the hidden image below appears
    // among the rejected files or in the log.
    dir.write(".Brivan_Hidden.bin", config);
    dir.write(".old_generic_esp32.factory.bin", invalid);
    // The contents would do, but the name fits neither pattern, so this file is not reported
    // either.
    dir.write("readme.txt", config);
    std::filesystem::create_directory(dir / "Brivan_Folder.bin");
    std::filesystem::create_directory(dir / "folder_generic_esp32.factory.bin");

    const auto result = discoverFirmware(log, 1, dir.path());
    EXPECT_EQ(result.firmwareFile, "Brivan_v24_generic_esp32.factory.bin");
    EXPECT_EQ(result.firmwarePath(), dir / "Brivan_v24_generic_esp32.factory.bin");
    EXPECT_EQ(result.versionText, "v24.3.1");
    // The factory image also has a configuration name; it is missing here and among the rejected
    // files because it was taken as the image.
    EXPECT_EQ(result.configFiles, std::vector<std::string>{"Brivan_Cafe.bin"});
    // Entry 0 is the firmware alone and entry 1 is Brivan_Cafe.bin, so a saved mode of 1 finds its
    // entry.
    EXPECT_EQ(result.selectedIndex, 1);
    // What was passed over, with the reason, in listing order.
    const std::map<std::string, std::string> reasons = {
        {"Brivan_Bad.bin", "no \"li\" at bytes 8 and 9"},
        {"Brivan_Tiny.bin", "no \"li\" at bytes 8 and 9"},
        {"Brivan_Folder.bin", "not a regular file"}};
    std::vector<std::pair<std::string, std::string>> rejected;
    // The folder with a factory image's name is reported although the search succeeds, and ahead
    // of the real image, because its kind is noticed during the listing.
    std::vector<std::string> logged = {"Rejected folder_generic_esp32.factory.bin: not a regular file",
                                       "Brivan_v24_generic_esp32.factory.bin"};
    // The order of a listing differs between file systems, so the expected order is taken from the
    // folder as it stands.
    for (const auto& name : listingOrder()) {
        if (!reasons.contains(name)) continue;
        rejected.emplace_back(name, reasons.at(name));
    }
    // Folders and devices are set aside as the folder is listed, before the files are read.
    std::stable_partition(rejected.begin(), rejected.end(),
                          [](const auto& r) { return r.second == "not a regular file"; });
    // The partition is stable, so listing order still holds within each of the two groups.
    for (const auto& [name, reason] : rejected)
        logged.push_back("Rejected " + name + ": " + reason);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : result.rejectedConfigs)
        got.emplace_back(r.name, r.reason);
    EXPECT_EQ(got, rejected);
    EXPECT_EQ(sink.lines(), logged);
}

// A candidate that cannot be the image: the failure names each one and why, as the log does,
// for a front end that shows no log.
TEST_F(Discovery, TheFailureSaysWhyEachCandidateWasRejected) {
    const std::string empty = "empty_generic_esp32.factory.bin";
    const struct {
        const char* name;
        // Run inside the loop rather than when the table is built, because the cases share one
        // name and the previous candidate must be gone first.
        std::function<void()> make;
        std::string rejected; // the lines after "Folder: ..."
    } cases[] = {
        {"zero-length image", [&] { dir.write(empty, ""); },
         "\nRejected " + empty + ": empty file"},
        {"no headers", [&] { dir.write(empty, std::string(0x20000, '\xFF')); },
         "\nRejected " + empty + ": no ESP32 image header at 0x1000 and 0x10000"},
        {"a folder", [&] { std::filesystem::create_directory(dir / empty); },
         "\nRejected " + empty + ": not a regular file"},
#ifndef _WIN32
        {"a link to an endless device",
         [&] { std::filesystem::create_symlink("/dev/zero", dir / empty); },
         "\nRejected " + empty + ": not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a file, a folder or the link itself, not the link's target, and does nothing on
        // the first pass.
        std::filesystem::remove_all(dir / empty);
        c.make();
        // The whole text is compared, so a second rejection line or one left over from the
        // previous case would fail.
        EXPECT_EQ(failureText(), noValidFirmwareHere() + c.rejected);
    }
}

TEST_F(Discovery, TheLastFactoryImageListedDecides) {
    const std::string a = "a_generic_esp32.factory.bin";
    const std::string b = "b_generic_esp32.factory.bin";
    // Both files must exist before the listing can tell which comes last; their contents are then
    // set by position, not by name.
    dir.write(a, valid);
    dir.write(b, valid);
    std::vector<std::string> order = listingOrder();
    // References into order, which must therefore stay unchanged; the log is assembled in a copy
    // below.
    const std::string& first = order.front();
    const std::string& last = order.back();

    dir.write(first, valid);
    dir.write(last, invalid);
    const std::string rejected =
        "Rejected " + last + ": no version text (v24. to v29. or 2024. to 2029.) in the application";
    // The good image listed first does not step in for the bad one listed last.
    EXPECT_EQ(failureText(), noValidFirmwareHere() + "\n" + rejected);
    // Every candidate is logged, in listing order, and each one rejected with the reason.
    auto logged = order;
    logged.push_back(rejected);
    EXPECT_EQ(sink.lines(), logged);

    // The other way round the search succeeds: a bad image does no damage when a good one is
    // listed after it.
    dir.write(first, invalid);
    dir.write(last, valid);
    const auto result = discoverFirmware(log, 1, dir.path());
    EXPECT_EQ(result.firmwareFile, last);
    EXPECT_EQ(result.versionText, "v24.3.1");
}

// Windows' file systems (and Wine) list a folder sorted by name, where listing order and sorted
// order cannot be told apart.
#ifndef _WIN32
TEST_F(Discovery, ConfigurationFilesFollowTheListingOrder) {
    dir.write("generic_esp32.factory.bin", valid);
    // Created out of order, so that neither creation order, its reverse nor a hashed listing
    // is likely to come out sorted.
    for (const char* name : {"Brivan_C.bin", "Brivan_A.bin", "Brivan_E.bin", "Brivan_B.bin",
                             "Brivan_F.bin", "Brivan_D.bin"})
        dir.write(name, config);
    std::vector<std::string> expected;
    // The factory image lacks the "Brivan_" beginning and drops out here.
    for (const auto& name : listingOrder())
        if (isConfigurationImageName(name)) expected.push_back(name);
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    // If the listing happened to be sorted, a discovery that sorts would pass as well, so the test
    // stops here instead of proving nothing.
    ASSERT_NE(expected, sorted) << "this file system lists the folder sorted; the test cannot "
                                   "tell listing order from sorted order here";

    const auto result = discoverFirmware(log, 0, dir.path());
    EXPECT_EQ(result.configFiles, expected);
    // Mode 0 stays on the firmware-only entry although six configuration files are on offer.
    EXPECT_EQ(result.selectedIndex, 0);
}
#endif

TEST_F(Discovery, FailsWithoutAUsableFactoryImage) {
    // An empty folder gives the plain message without any "Rejected" line. The next call expects
    // the same, since a hidden image is not named and a configuration file is no substitute.
    EXPECT_EQ(failureText(), noValidFirmwareHere());
    dir.write(".hidden_generic_esp32.factory.bin", valid);
    dir.write("Brivan_Cafe.bin", config);
    EXPECT_EQ(failureText(), noValidFirmwareHere());
    dir.write("generic_esp32.factory.bin",
              factoryImage({{kApp + 0x20, "v24.3.1\0"s}}, 0x18100, false, true));
    // Just the boot loader header is left out of this image, yet the message names both offsets:
    // it covers either header missing.
    const std::string noHeader =
        "\nRejected generic_esp32.factory.bin: no ESP32 image header at 0x1000 and 0x10000";
    EXPECT_EQ(failureText(), noValidFirmwareHere() + noHeader);
    // Mode 0 needs a factory image as much as mode 1 does.
    EXPECT_EQ(failureText(0), noValidFirmwareHere() + noHeader);
}

TEST_F(Discovery, AMissingFolderIsNamed) {
    // An ordinary file in the folder's place has a message of its own, different from a path that
    // does not exist.
    dir.write("file", valid);
    const struct {
        std::filesystem::path folder;
        std::string text;
    } cases[] = {
        {dir / "gone", "Folder \"" + (dir / "gone").string() + "\" does not exist"},
        {dir / "file", "\"" + (dir / "file").string() + "\" is not a folder"},
    };
    for (const auto& c : cases) {
        try {
            discoverFirmware(log, 1, c.folder);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

#ifndef _WIN32
TEST_F(Discovery, AReadErrorStopsTheDiscovery) {
    dir.write("generic_esp32.factory.bin", valid);
    // A configuration candidate whose reading fails: this process's memory file, read at the
    // unmapped address 0.
    std::filesystem::create_symlink("/proc/self/mem", dir / "Brivan_Cafe.bin");
    // A configuration file with the wrong contents is set aside and the search goes on; one that
    // cannot be read ends it, even with a good factory image present.
    EXPECT_EQ(failureText(), "Cannot read file \"" + (dir / "Brivan_Cafe.bin").string() +
                                 "\". Input/output error");
}
#endif

TEST_F(Discovery, AnImageLargerThanTheFlashIsNamed) {
    dir.write("generic_esp32.factory.bin", valid);
    // One byte above kFlashSize, 4194304 + 1 = 4194305, the two figures in the message. A file
    // that is too large ends the search like a read error instead of joining the rejected ones.
    dir.write("Brivan_Huge.bin", std::string(kFlashSize + 1, 'l'));
    EXPECT_EQ(failureText(), "Cannot read file \"" + (dir / "Brivan_Huge.bin").string() +
                                 "\". 4194305 bytes, more than 4194304");
}

} // namespace
