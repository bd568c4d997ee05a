/*
 * Reads an INI file into range-checked values and writes it back with its comments and text
 * encoding. load parses the text into a Store that is kept as the base for saving, and readInteger
 * replaces unusable values by defaults. The setters only mark a value as pending; content merges
 * pending values into the Store and puts back the comments SimpleIni would drop. save needs an
 * earlier load, which sets the path, and refuses to write after a load that could not read the
 * file.
 */
#include "app/Settings.h"

#include "app/FileIo.h"
#include "app/TextFile.h"
#include "diag/uDebug.h"
#include "platform/Error.h"

// Byte strings as they are, no code-page conversion; the implementation is compiled here.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <limits>
#include <map>
#include <span>

namespace brivan {

namespace {

constexpr const char* kConfigSection = "CONFIG";
constexpr const char* kPlacementSection = "Main";

// Kept in 64 bits so that values are compared before they are narrowed; in 32 bits, kUint32Max + 1
// in parseInteger would wrap to 0.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// SimpleIni keeps a comment only when an entry follows it: comments after the last entry, or
// a file of comments only, would vanish on the first save. Those lines are kept apart.
struct CommentSplit {
    std::string preamble; // the whole file when it holds no entries at all
    std::string trailer;  // the lines after the last entry, when they hold a comment
};

// Finds the loose tail by walking back from the last line over blank and comment lines.
// "[CONFIG]", "Upmode=1", "; end" are three lines with the tail starting at index 2, so "; end"
// becomes the trailer. When the walk reaches index 0 the file has no entries, and all of it
// becomes the preamble.
CommentSplit splitLooseComments(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // trimmed leaves a carriage return in place, so without this an empty line of a CRLF file
        // would count as an entry and end the walk back too early.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    const auto isQuiet = [](std::string_view line) {
        line = trimmed(line);
        return line.empty() || line.front() == ';' || line.front() == '#';
    };
    std::size_t firstLoose = lines.size();
    while (firstLoose > 0 && isQuiet(lines[firstLoose - 1]))
        --firstLoose;

    std::string loose;
    bool hasComment = false;
    for (std::size_t i = firstLoose; i < lines.size(); ++i) {
        loose.append(lines[i]).push_back('\n');
        // The tail holds nothing but blank and comment lines, so a line that is not blank must be
        // a comment. Blank lines alone are not worth keeping, and both parts then stay empty.
        hasComment = hasComment || !trimmed(lines[i]).empty();
    }
    CommentSplit split;
    if (!hasComment) return split;
    if (firstLoose == 0)
        split.preamble = std::move(loose);
    else
        split.trailer = std::move(loose);
    return split;
}

// Folds ASCII letters only, whatever the locale; other bytes must be identical.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The keys this program reads, by section; a position key may carry a desktop size suffix.
bool isOurKey(std::string_view section, std::string_view key) {
    static constexpr std::string_view kConfigKeys[] = {"ComPort", "ConfigAddr", "FastBaud",
                                                       "Upmode",  "NoStub",     "NetPorts"};
    static constexpr std::string_view kPlacementKeys[] = {
        "FormVersion", "ShowCmd", "Flags", "PixelsPerInch", "MinMaxPos", "NormPos",
        "ActiveControl"};
    const auto known = [&key](std::span<const std::string_view> keys) {
        return std::ranges::any_of(keys, [&](std::string_view k) { return equalsIgnoringCase(k, key); });
    };
    if (equalsIgnoringCase(section, kConfigSection)) return known(kConfigKeys);
    if (!equalsIgnoringCase(section, kPlacementSection)) return false;
    // "NormPos(1920x1080)" is reduced to "NormPos" before the comparison. What stands between the
    // parentheses is not checked, and only the two position keys may carry it.
    if (const auto open = key.find('('); open != std::string_view::npos && key.ends_with(')')) {
        const auto base = key.substr(0, open);
        return equalsIgnoringCase(base, "MinMaxPos") || equalsIgnoringCase(base, "NormPos");
    }
    return known(kPlacementKeys);
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What the file holds that this program does not read, or reads otherwise than it looks: keys
// outside any section, sections and keys that are not ours (typing errors, mostly), keys given
// twice (the last one counts) and lines that are nothing. Each "line N: ...". The lines are
// parsed as SimpleIni parses them; the file keeps them all.
std::vector<std::string> unreadEntries(std::string_view text) {
    std::vector<std::string> warnings;
    std::string section;
    bool inSection = false;
    bool sectionOurs = false;
    // Holds the line where each key was first seen. The names are lowered because keys that differ
    // only in letter case count as the same key.
    std::map<std::pair<std::string, std::string>, std::size_t> seen; // lowered names: line
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimmed(line);
        const auto at = "line " + std::to_string(number) + ": ";
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string_view::npos) {
                // SimpleIni puts what follows into no section we read.
                warnings.push_back(at + "'" + std::string(line) + "' has no ']', not read");
                // Counts as being inside a foreign section, so the keys below are passed over
                // without a warning each.
                inSection = true;
                sectionOurs = false;
                continue;
            }
            section = trimmed(line.substr(1, close - 1));
            inSection = true;
            sectionOurs = equalsIgnoringCase(section, kConfigSection) ||
                          equalsIgnoringCase(section, kPlacementSection);
            if (!sectionOurs)
                warnings.push_back(at + "unknown section [" + section + "], not read");
            continue;
        }
        const auto equals = line.find('=');
        // Without an '=' the key is the whole line, since substr takes npos as "to the end"; the
        // test below therefore looks at equals as well as at an empty key, as in "=5".
        const auto key = trimmed(line.substr(0, equals));
        if (equals == std::string_view::npos || key.empty()) {
            warnings.push_back(at + "'" + std::string(line) + "' is no key=value, not read");
            continue;
        }
        if (!inSection) {
            warnings.push_back(at + std::string(key) + " is outside any section, not read");
            continue;
        }
        // The section's own line has already been reported, so its keys add no further warnings.
        if (!sectionOurs) continue;
        if (!isOurKey(section, key)) {
            warnings.push_back(at + "unknown key " + std::string(key) + " in [" + section +
                               "], not read");
            continue;
        }
        const auto [first, isNew] = seen.emplace(std::pair{lowered(section), lowered(key)}, number);
        if (!isNew)
            warnings.push_back(at + std::string(key) + " in [" + section +
                               "] again (first on line " + std::to_string(first->second) +
                               "): this value is used");
    }
    return warnings;
}

std::string formatPosition(const std::array<int, 4>& v) {
    return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + "," +
           std::to_string(v[3]);
}

// Takes exactly four numbers, the form formatPosition writes. A part must be followed by a comma
// unless it is the last, so "1,2,3" fails at the third part and "1,2,3,4,5" at the fourth.
std::optional<std::array<int, 4>> parsePosition(std::string_view text) {
    std::array<int, 4> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto comma = text.find(',');
        const bool last = i + 1 == v.size();
        if (last != (comma == std::string_view::npos)) return std::nullopt;
        const auto value = parseInteger(trimmed(text.substr(0, comma)));
        // parseInteger also lets unsigned 32-bit values through, and 4294967295 would not fit an
        // int.
        if (!value || *value < kInt32Min || *value > kInt32Max) return std::nullopt;
        v[i] = static_cast<int>(*value);
        if (!last) text.remove_prefix(comma + 1);
    }
    return v;
}

std::string desktopSuffix(int width, int height) {
    return "(" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

} // namespace

struct Settings::Store {
    // Writes "key=value" without blanks around the equals sign.
    Store() { ini.SetSpaces(false); }
    CSimpleIniA ini;
    CommentSplit loose;
    TextEncoding encoding = TextEncoding::Utf8; // written back as it was found
};

std::filesystem::path settingsPathBeside(const std::filesystem::path& executable) {
    return executable.parent_path() / kSettingsFileName;
}

// Reads leading blanks, one sign and then decimal digits, or hexadecimal ones after "$" or "0x":
// "$10000" and "0x10000" both give 65536, "-$10" gives -16. Any other character, a trailing blank
// included, gives nullopt, so callers trim the end themselves where it matters.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    // Blank text counts as 0, but a sign or prefix with no digits behind it, such as "-" or "0x",
    // is refused further down.
    if (text.empty()) return 0;

    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with('$')) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;

    std::int64_t magnitude = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        magnitude = magnitude * base + digit;
        // Stopping here keeps the arithmetic from overflowing however long the text is: magnitude
        // never enters a round above 2^32, so times 16 plus 15 stays far below the 64-bit limit.
        if (magnitude > kUint32Max + 1) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // The accepted range joins signed and unsigned 32 bits, -2147483648 to 4294967295. Both
    // 4294967296 and -2147483649 get through the loop and are refused here; callers narrow the
    // range further for their own type.
    if (value < kInt32Min || value > kUint32Max) return std::nullopt;
    return value;
}

// The empty Store lets placement and content work before any load.
Settings::Settings(TDebug& log) : m_log(log), m_store(std::make_unique<Store>()) {}

// Defined here because unique_ptr can destroy a Store only where that type is complete.
Settings::~Settings() = default;

// Returns false only when the file is there but could not be read; a missing file is a success
// with defaults. Each call starts from a fresh Store and drops changes set but not yet saved.
bool Settings::load(const std::filesystem::path& path) {
    m_path = path;
    m_store = std::make_unique<Store>();
    m_loadFailed = false;

    m_loadError.clear();

    std::string text;
    // Only a file that is not there means the defaults; a symlink loop or a path that cannot be
    // looked up is a file that cannot be read, and reading it tells why.
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found) {
        try {
            auto file = readTextFile(path, kMaxSettingsFileSize);
            text = std::move(file.text);
            m_store->encoding = file.encoding;
        } catch (const Error& e) {
            // The text stays empty after a failure, so the rest of the function still runs and
            // gives every value its default. The error is kept for makeRunSettings, which refuses
            // to start a run on such defaults.
            m_loadError = e.what();
            m_log.S(std::string("Settings: ") + e.what());
            m_loadFailed = true;
        }
    }
    m_warnings.clear();
    for (auto& warning : unreadEntries(text)) {
        m_warnings.push_back("Settings \"" + path.string() + "\" " + warning);
        m_log.S(m_warnings.back());
    }
    // SimpleIni still receives the whole text, trailer included. That doubles nothing on saving,
    // because it drops comments that no entry follows.
    m_store->loose = splitLooseComments(text);
    // A file of comments only stays whole in the preamble; SimpleIni would keep a part of it.
    if (m_store->loose.preamble.empty()) m_store->ini.LoadData(text);

    const char* comPort = m_store->ini.GetValue(kConfigSection, "ComPort", "");
    m_comPort = comPort;
    // Cleared first, since readInteger writes an error text only when it refuses a value.
    m_configAddrError.clear();
    m_fastBaudError.clear();
    m_configAddr = static_cast<std::uint32_t>(readInteger(
        kConfigSection, "ConfigAddr", kDefaultConfigAddr, 0, kUint32Max, &m_configAddrError));
    m_fastBaud = static_cast<std::uint32_t>(readInteger(kConfigSection, "FastBaud",
                                                        kDefaultFastBaud, kMinFastBaud,
                                                        kMaxFastBaud, &m_fastBaudError));
    // No error text is collected here: an unusable Upmode is logged and replaced by the default,
    // but does not stop a run.
    m_updateMode = static_cast<std::int32_t>(
        readInteger(kConfigSection, "Upmode", kDefaultUpdateMode, kInt32Min, kInt32Max));
    m_noStubError.clear();
    // A value such as 2 reads as false here, yet leaves its error text behind, so makeRunSettings
    // can refuse it unless the command line sets noStub.
    m_noStub = readInteger(kConfigSection, "NoStub", 0, 0, 1, &m_noStubError) == 1;

    m_netPorts.clear();
    std::string_view list = m_store->ini.GetValue(kConfigSection, "NetPorts", "");
    // Splits at commas and drops empty parts, so "a, ,b," gives "a" and "b". Labels stay in the
    // entries; netPortChoice separates them later.
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto name = trimmed(list.substr(0, comma));
        if (!name.empty()) m_netPorts.emplace_back(name);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }

    // The values now equal the file's, so nothing is pending and a save would not write them.
    m_comPortSet = false;
    m_updateModeSet = false;
    m_placement.reset();
    return !m_loadFailed;
}

std::int64_t Settings::readInteger(const char* section, const char* key, std::int64_t fallback,
                                   std::int64_t minimum, std::int64_t maximum,
                                   std::string* error) const {
    const char* text = m_store->ini.GetValue(section, key, nullptr);
    // A missing key is normal and takes the default without a log line or an error.
    if (!text) return fallback;
    const auto value = parseInteger(text);
    if (value && *value >= minimum && *value <= maximum) return *value;
    // A number outside the range is no typing error: say which numbers are taken.
    const std::string why = value ? " is not from " + std::to_string(minimum) + " to " +
                                        std::to_string(maximum)
                                  : " ist kein gültiger Integerwert";
    // The returned default looks like any other value; only this text lets the caller tell that
    // the file's value was refused.
    if (error) *error = std::string(key) + ": '" + text + "'" + why;
    m_log.S(std::string("Settings ") + section + "/" + key + ": '" + text + "'" + why +
            ", default " + std::to_string(fallback) + " used");
    return fallback;
}

void Settings::setComPort(std::string port) {
    m_comPort = std::move(port);
    // content writes only values marked this way. Without the mark, a text in the file that load
    // replaced by a default keeps standing as the user typed it.
    m_comPortSet = true;
}

void Settings::setUpdateMode(std::int32_t mode) {
    m_updateMode = mode;
    m_updateModeSet = true;
}

WindowPlacement Settings::placement(const WindowPlacement& current, int desktopWidth,
                                    int desktopHeight) const {
    // Starts from the window's present state, so a key that is missing or unusable changes
    // nothing.
    WindowPlacement p = current;
    const auto readInt = [&](const char* key, int fallback) {
        return static_cast<int>(
            readInteger(kPlacementSection, key, fallback, kInt32Min, kInt32Max));
    };
    p.formVersion = readInt("FormVersion", p.formVersion);
    p.showCmd = readInt("ShowCmd", p.showCmd);
    p.flags = readInt("Flags", p.flags);
    p.pixelsPerInch = readInt("PixelsPerInch", p.pixelsPerInch);

    const std::string suffix = desktopSuffix(desktopWidth, desktopHeight);
    const auto readPosition = [&](const std::string& key, std::array<int, 4>& field) {
        // The key for this desktop size comes first, the plain one second: at 1920 by 1080,
        // "NormPos(1920x1080)" wins over "NormPos". If the first exists but cannot be parsed, the
        // plain key is not tried and the field keeps its value.
        std::string usedKey = key + suffix;
        const char* text = m_store->ini.GetValue(kPlacementSection, usedKey.c_str(), nullptr);
        if (!text) {
            usedKey = key;
            text = m_store->ini.GetValue(kPlacementSection, usedKey.c_str(), nullptr);
        }
        if (!text) return;
        if (const auto v = parsePosition(text))
            field = *v;
        else
            m_log.S(std::string("Settings ") + kPlacementSection + "/" + usedKey + ": '" + text +
                    "' is not a position");
    };
    readPosition("MinMaxPos", p.minMaxPos);
    readPosition("NormPos", p.normPos);

    if (const char* control = m_store->ini.GetValue(kPlacementSection, "ActiveControl", nullptr))
        p.activeControl = control;
    return p;
}

void Settings::setPlacement(const WindowPlacement& placement, int desktopWidth, int desktopHeight) {
    // Replaces a placement still pending from an earlier call; the Store is not touched until
    // content runs.
    m_placement = PendingPlacement{placement, desktopWidth, desktopHeight};
}

// Changes the Store, but may be called repeatedly: the pending marks stay set and SetValue
// replaces values, so a second call yields the same text.
std::string Settings::content() {
    CSimpleIniA& ini = m_store->ini;
    // The window's placement is stored before the CONFIG values, so a new file starts with it.
    if (m_placement) {
        const WindowPlacement& p = m_placement->placement;
        const std::string suffix =
            desktopSuffix(m_placement->desktopWidth, m_placement->desktopHeight);
        const auto setInt = [&](const std::string& key, std::int64_t value) {
            ini.SetValue(kPlacementSection, key.c_str(), std::to_string(value).c_str());
        };
        setInt("FormVersion", p.formVersion);
        setInt("ShowCmd", p.showCmd);
        setInt("Flags", p.flags);
        setInt("PixelsPerInch", p.pixelsPerInch);
        // Each position is stored twice: under the key for this desktop size, and under the plain
        // key, which placement falls back to on a size it has no entry for.
        for (const auto& [key, value] :
             {std::pair{"MinMaxPos", &p.minMaxPos}, std::pair{"NormPos", &p.normPos}}) {
            const std::string text = formatPosition(*value);
            ini.SetValue(kPlacementSection, (key + suffix).c_str(), text.c_str());
            ini.SetValue(kPlacementSection, key, text.c_str());
        }
        // With no active control, a name stored earlier stays in the file.
        if (!p.activeControl.empty())
            ini.SetValue(kPlacementSection, "ActiveControl", p.activeControl.c_str());
    }
    if (m_comPortSet) ini.SetValue(kConfigSection, "ComPort", m_comPort.c_str());
    if (m_updateModeSet)
        ini.SetValue(kConfigSection, "Upmode", std::to_string(m_updateMode).c_str());

    // At most one of preamble and trailer holds text. With a preamble the Store was never filled
    // from the file, so the body consists of the pending values alone and follows the user's
    // comments.
    std::string text = m_store->loose.preamble;
    std::string body;
    ini.Save(body);
    text += body;
    text += m_store->loose.trailer;
    return text;
}

bool Settings::save() {
    if (m_path.empty()) {
        m_log.S("Settings not saved: no settings file was loaded");
        return false;
    }
    // The Store is empty after such a load, so writing it would replace the user's unread file
    // with little more than the pending values.
    if (m_loadFailed) {
        m_log.S("Settings not saved: " + m_path.string() +
                " could not be read and is kept as it is");
        return false;
    }
    try {
        // The full text is built and encoded before writing starts, so an Error from either step
        // leaves the file untouched. It is logged and reported as false, not passed on.
        writeFileAtomically(m_path, encodeText(content(), m_store->encoding));
    } catch (const Error& e) {
        m_log.S(std::string("Settings not saved: ") + e.what());
        return false;
    }
    return true;
}

} // namespace brivan
