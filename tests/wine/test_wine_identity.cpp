// The Windows programs as a technician gets them: the zip, each program one executable with its
// version resource, the window's title and the debug copy named from that resource, and the USB
// watch's hidden window answering the system's device-change messages.

#include "tests/wine/WineDesk.h"

#include <QImage>
#include <QScreen>

#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace brivan::test {
namespace {

using ::testing::ElementsAre;

// brivan_wine_probe.exe inside the prefix (tests/win/wine_probe.cpp); its output with Linux line
// ends (Wine's console writes CR LF).
ProcessResult probe(std::vector<std::string> args) {
    args.insert(args.begin(), {findProgram("wine"), windowsPath(std::getenv("BRIVAN_WINE_PROBE"))});
    ProcessResult r = runProcess(args);
    std::erase(r.out, '\r');
    return r;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string textFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The version resource as the system reads it back, for a program built as name.exe.
std::string expectedResource(const std::string& name, const std::string& description,
                             const std::string& fileVersion = BRIVAN_FILE_VERSION) {
    const std::string v = BRIVAN_FILE_VERSION;
    return "Fixed: " + v + " " + v + "\nTranslation: 0409 1200\nFileDescription: " + description +
           "\nFileVersion: " + fileVersion + "\nInternalName: " + name + "\nOriginalFilename: " + name +
           ".exe\nProductName: Brivan Uploader\nProductVersion: " + v + "\n";
}

TEST(WineIdentity, BothProgramsCarryTheirVersionResource) {
    WineDesk desk;
    struct Case {
        std::string name;
        std::string description;
    };
    for (const Case& c : {Case{"BrivanUploader", "Firmware uploader for Brivan devices"},
                          Case{"brivan-flash", "Firmware uploader for Brivan devices, command line"}}) {
        const auto read = probe({"version", windowsPath(desk.root / "bin" / (c.name + ".exe"))});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        EXPECT_EQ(read.out, expectedResource(c.name, c.description)) << c.name;
    }
}

// The zip holds the two programs, the README's Windows section and the third-party notices, and
// nothing else; the notices are the repository's, with Windows line ends.
TEST(WineIdentity, TheZipHoldsTheProgramsTheReadmeAndTheNotices) {
    const auto list = runProcess({findProgram("cmake"), "-E", "tar", "tf", std::getenv("BRIVAN_WINDOWS_ZIP")});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    auto names = linesOf(list.out);
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("BrivanUploader/", "BrivanUploader/BrivanUploader.exe",
                                   "BrivanUploader/README.txt", "BrivanUploader/THIRD-PARTY-NOTICES.txt",
                                   "BrivanUploader/brivan-flash.exe"));
    std::string notices = textFile(std::filesystem::path(BRIVAN_SOURCE_DIR) / "THIRD-PARTY-NOTICES.txt");
    notices = std::regex_replace(notices, std::regex("\n"), "\r\n");
    EXPECT_TRUE(textFile(windowsBin() / "THIRD-PARTY-NOTICES.txt") == notices)
        << "the zip's notices differ from the repository's THIRD-PARTY-NOTICES.txt";
}

// Puts text in place of the "FileVersion" value in a program's version resource, as a program
// built with another version would carry it. A shorter text is padded with zeros, where the
// value's text ends.
void patchFileVersion(const std::filesystem::path& program, const std::string& text) {
    auto utf16 = [](const std::string& s) {
        std::string out;
        for (char c : s) {
            out += c;
            out += '\0';
        }
        return out;
    };
    std::string bytes = textFile(program);
    const std::string key = utf16(std::string("FileVersion") + '\0');
    const std::string built = utf16(BRIVAN_FILE_VERSION);
    ASSERT_LE(text.size(), std::string(BRIVAN_FILE_VERSION).size());
    std::size_t at = 0;
    for (std::size_t k = bytes.find(key); k != std::string::npos; k = bytes.find(key, k + 1)) {
        // The value follows its key, aligned to four bytes.
        const std::size_t value = bytes.find(built, k + key.size());
        if (value != std::string::npos && value <= k + key.size() + 2) {
            at = value;
            break;
        }
    }
    ASSERT_NE(at, 0u) << "no FileVersion value in " << program;
    std::string patched = utf16(text);
    patched.resize(built.size(), '\0');
    bytes.replace(at, built.size(), patched);
    std::ofstream(program, std::ios::binary | std::ios::trunc) << bytes;
}

// The window of a program started by wine, its title and its log.
struct StartedWindow {
    StartedWindow(const std::filesystem::path& program, const std::filesystem::path& cwd,
                  const std::vector<std::string>& args, const std::string& titleRegex,
                  const std::filesystem::path& log) {
        std::vector<std::string> argv{findProgram("wine"), windowsPath(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        app = std::make_unique<GuiProcess>(argv, cwd.string(), log.string());
        id = waitForWindow(titleRegex);
    }
    std::string title() const { return xdotool({"getwindowname", id}); }
    // Ends the program as the user does, with the main window's close.
    std::optional<int> close() const {
        xdotool({"windowfocus", "--sync", id});
        xdotool({"key", "alt+F4"});
        return app->waitExit();
    }

    std::unique_ptr<GuiProcess> app;
    std::string id;
};

// The title and the debug copy's name follow the program's own version resource: the one it was
// built with, another one, and one with fields missing (each gives -1).
struct VersionCase {
    const char* what;
    std::string fileVersion; // "" leaves the resource as built
    std::string title;
    std::string copy;
};

class WineVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(WineVersion, TheTitleAndTheDebugCopyFollowTheVersionResource) {
    const VersionCase& c = GetParam();
    WineDesk desk;
    const auto program = desk.root / "bin" / "BrivanUploader.exe";
    if (!c.fileVersion.empty()) patchFileVersion(program, c.fileVersion);
    const auto read = probe({"version", windowsPath(program)});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    ASSERT_EQ(read.out, expectedResource("BrivanUploader", "Firmware uploader for Brivan devices",
                                         c.fileVersion.empty() ? BRIVAN_FILE_VERSION : c.fileVersion));

    std::filesystem::create_directories(desk.root / "fw" / "dist");
    StartedWindow window(program, desk.root / "fw", {"-d"}, "^Brivan Uploader v", desk.root / "app.log");
    ASSERT_FALSE(window.id.empty()) << "no window";
    EXPECT_EQ(window.title(), c.title + "\n");
    EXPECT_EQ(window.close(), 0);

    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(desk.root / "fw" / "dist"))
        copies.push_back(e.path().filename().string());
    EXPECT_THAT(copies, ElementsAre(c.copy));
    EXPECT_TRUE(fileBytes(desk.root / "fw" / "dist" / c.copy) == fileBytes(program))
        << "the copy is not this very program";
}

INSTANTIATE_TEST_SUITE_P(
    Resources, WineVersion,
    testing::Values(VersionCase{"AsBuilt", "", "Brivan Uploader v1.6.3", "BrivanUploader1.6.3.exe"},
                    VersionCase{"Another", "2.7.4.1", "Brivan Uploader v2.7.4", "BrivanUploader2.7.4.exe"},
                    VersionCase{"TwoFields", "2.7", "Brivan Uploader v2.7.-1", "BrivanUploader2.7.-1.exe"}),
    [](const auto& info) { return info.param.what; });

// The copy in dist\ is what gets passed on: alone in another empty folder it starts, with its
// version resource intact.
TEST(WineIdentity, TheDebugCopyStartsByItself) {
    WineDesk desk;
    std::filesystem::create_directories(desk.root / "fw" / "dist");
    {
        StartedWindow window(desk.root / "bin" / "BrivanUploader.exe", desk.root / "fw", {"-d"},
                             "^Brivan Uploader v1\\.6\\.3$", desk.root / "app.log");
        ASSERT_FALSE(window.id.empty()) << "no window";
        ASSERT_EQ(window.close(), 0);
    }
    const auto alone = desk.root / "alone" / "BrivanUploader1.6.3.exe";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::rename(desk.root / "fw" / "dist" / "BrivanUploader1.6.3.exe", alone);

    const auto read = probe({"version", windowsPath(alone)});
    EXPECT_EQ(read.out, expectedResource("BrivanUploader", "Firmware uploader for Brivan devices"));
    StartedWindow copy(alone, desk.root / "fw", {}, "^Brivan Uploader v1\\.6\\.3$", desk.root / "copy.log");
    ASSERT_FALSE(copy.id.empty()) << "the copy showed no window; its output:\n"
                                  << textFile(desk.root / "copy.log");
    EXPECT_EQ(copy.close(), 0);
}

// A USB serial adapter's registry entry, as Windows keeps its port name.
void registerAdapter(const std::string& instance, const std::string& port) {
    const auto added = runProcess({findProgram("wine"), "reg", "add",
                                   "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\" + instance +
                                       "\\Device Parameters",
                                   "/v", "PortName", "/d", port, "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
}

// The device-interface path Windows gives the adapter of a registry instance "VID_..\serial".
std::string interfacePath(std::string instance) {
    std::replace(instance.begin(), instance.end(), '\\', '#');
    return "\\\\?\\USB#" + instance + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

// Plugging and unplugging two adapters, the one of the selected COM5 and the one of COM6, with
// port broadcasts for COM5 between them: the debug log has the same lines as on Linux, and only
// the removal of the selected port's adapter adds "CLOSE COM"; port broadcasts log nothing.
TEST(WineUsbWatch, DeviceChangeMessagesReachTheDebugLog) {
    const std::string selected = "VID_1A86&PID_7523\\5&2B1C4E7&0&1";
    const std::string other = "VID_0403&PID_6001\\A50285BI";
    registerAdapter(selected, "COM5");
    registerAdapter(other, "COM6");
    WineDesk desk;
    desk.boardOnCom5();
    desk.writeSettings("[CONFIG]\nComPort=COM5\n");
    StartedWindow window(desk.root / "bin" / "BrivanUploader.exe", desk.root / "fw", {"-d"},
                         "^Brivan Uploader v1\\.6\\.3$", desk.root / "app.log");
    ASSERT_FALSE(window.id.empty()) << "no window";
    const std::string debug = waitForWindow("^Debug$");
    ASSERT_FALSE(debug.empty()) << "no debug window";

    struct Message {
        const char* event;
        const char* kind;
        std::string name;
    };
    for (const Message& m : {Message{"arrive", "interface", interfacePath(selected)},
                             Message{"arrive", "port", "COM5"},
                             Message{"arrive", "interface", interfacePath(other)},
                             Message{"remove", "interface", interfacePath(other)},
                             Message{"remove", "port", "COM5"},
                             Message{"remove", "interface", interfacePath(selected)}}) {
        const auto sent = probe({"device-change", m.event, m.kind, m.name});
        ASSERT_EQ(sent.exitCode, 0) << sent.err;
        EXPECT_EQ(sent.out, "answer: 0\n") << m.event << " " << m.name;
    }

    // The debug window's text, through the clipboard.
    click(debug, QPoint(300, 300));
    pressKey(debug, "ctrl+a");
    pressKey(debug, "ctrl+c");
    std::vector<std::string> lines;
    waitUntil([&] {
        lines = linesOf(probe({"clipboard"}).out);
        return std::find(lines.begin(), lines.end(), "CLOSE COM") != lines.end();
    }, 20s);
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("ARRIVE: "); });
    EXPECT_THAT(std::vector<std::string>(first, lines.end()),
                ElementsAre("ARRIVE: " + interfacePath(selected), "ARRIVE: " + interfacePath(other),
                            "REMOVE: " + interfacePath(other), "REMOVE: " + interfacePath(selected),
                            "CLOSE COM"));
    EXPECT_EQ(window.close(), 0);
}

} // namespace
} // namespace brivan::test
