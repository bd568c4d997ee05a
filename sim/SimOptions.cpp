// Option syntax of the simulated board (faults, commands, MAC) and its report.

#include "sim/SimBoard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace brivan::sim {

namespace {

// Converts the simulated board's textual options into typed values, and its timings and counters
// back into text. Constant tables pair command codes and fault kinds with their names, and the
// parsers and printers search the same tables. argOf decides which kind of argument a fault takes,
// and both parseFault and Fault::text follow it, so a new kind needs an entry in the table and a
// case in argOf. The parsers signal bad input with an empty optional.
struct CommandName {
    std::uint8_t code;
    const char* name;
};

// Searched from the top in both directions, by code and by name, so a duplicate of either would be
// hidden behind the first entry.
constexpr CommandName kCommandNames[] = {
    {0x02, "FLASH_BEGIN"},
    {0x03, "FLASH_DATA"},
    {0x04, "FLASH_END"},
    {0x05, "MEM_BEGIN"},
    {0x06, "MEM_END"},
    {0x07, "MEM_DATA"},
    {0x08, "SYNC"},
    {0x09, "WRITE_REG"},
    {0x0A, "READ_REG"},
    {0x0B, "SPI_SET_PARAMS"},
    {0x0D, "SPI_ATTACH"},
    {0x0F, "CHANGE_BAUDRATE"},
    {0x10, "FLASH_DEFL_BEGIN"},
    {0x11, "FLASH_DEFL_DATA"},
    {0x12, "FLASH_DEFL_END"},
    {0x13, "SPI_FLASH_MD5"},
    {0xD0, "ERASE_FLASH"},
    {0xD1, "ERASE_REGION"},
};

struct FaultName {
    FaultKind kind;
    const char* name;
};

// A kind left out of this table could not be parsed, and Fault::text would print it with an empty
// name.
constexpr FaultName kFaultNames[] = {
    {FaultKind::Silent, "silent"},
    {FaultKind::NoDownloadMode, "no-download-mode"},
    {FaultKind::NoGreeting, "no-greeting"},
    {FaultKind::BadGreeting, "bad-greeting"},
    {FaultKind::RefuseBaud, "refuse-baud"},
    {FaultKind::BadStatus, "bad-status"},
    {FaultKind::WrongDirection, "wrong-direction"},
    {FaultKind::BadEscape, "bad-escape"},
    {FaultKind::DropResponse, "drop-response"},
    {FaultKind::Disconnect, "disconnect"},
    {FaultKind::SlowErase, "slow-erase"},
    {FaultKind::RomMismatch, "rom-mismatch"},
    {FaultKind::GarbleRequest, "garble-request"},
};

// The form of the text after '=': nothing at all, command:index, or a count of milliseconds.
enum class FaultArg { None, CommandIndex, Millis };

FaultArg argOf(FaultKind kind) {
    switch (kind) {
    case FaultKind::Silent:
    case FaultKind::NoDownloadMode:
    case FaultKind::NoGreeting:
    case FaultKind::BadGreeting:
    case FaultKind::RefuseBaud:
    case FaultKind::RomMismatch:
        return FaultArg::None;
    case FaultKind::BadStatus:
    case FaultKind::WrongDirection:
    case FaultKind::BadEscape:
    case FaultKind::DropResponse:
    case FaultKind::Disconnect:
    case FaultKind::GarbleRequest:
        return FaultArg::CommandIndex;
    case FaultKind::SlowErase:
        return FaultArg::Millis;
    }
    return FaultArg::None;
}

// A whole unsigned number in decimal or, with 0x, in hexadecimal.
template <typename T> std::optional<T> parseUnsigned(std::string_view text) {
    int base = 10;
    // The prefix counts only when something follows it. A bare "0x" stays decimal, where parsing
    // stops at the 'x' and the end check below rejects it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use, so "12ab" would pass as 12 without
    // the end comparison. A value too large for T is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal takes b's length on trust and would read
    // past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // toupper is undefined for negative values other than EOF, which a plain char can
               // hold, hence the casts.
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

std::string hexByte(std::uint8_t code) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", code);
    return buf;
}

} // namespace

// The result points to a string literal, so it stays valid for the whole run. It is null for a
// code that is not in the table, and callers must check for that.
const char* commandName(std::uint8_t code) {
    for (const auto& c : kCommandNames)
        if (c.code == code) return c.name;
    return nullptr;
}

// Tries the names first, ignoring case, then a number. The number need not be in the table:
// "flash_data" and "3" both give 0x03, and "0x0C" is accepted though it has no name.
std::optional<std::uint8_t> parseCommand(std::string_view text) {
    for (const auto& c : kCommandNames)
        if (equalsNoCase(text, c.name)) return c.code;
    const auto n = parseUnsigned<unsigned>(text);
    // Parsing into a wider type lets 256 be refused here instead of being cut down to 0.
    if (!n || *n > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

// Writes the command as a number, not a name: BadStatus with command 0x03 and index 2 becomes
// "bad-status=0x03:2", which parseFault accepts.
std::string Fault::text() const {
    std::string s;
    for (const auto& f : kFaultNames)
        if (f.kind == kind) s = f.name;
    switch (argOf(kind)) {
    case FaultArg::None:
        break;
    case FaultArg::CommandIndex:
        s += "=" + hexByte(command) + ":" + std::to_string(index);
        break;
    case FaultArg::Millis:
        s += "=" + std::to_string(duration.count());
        break;
    }
    return s;
}

std::optional<Fault> parseFault(std::string_view text) {
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    // Without '=', eq is npos and eq + 1 would wrap to 0, making the whole text the argument. The
    // name above relies on npos too, since substr then takes everything.
    const std::string_view arg = eq == std::string_view::npos ? "" : text.substr(eq + 1);
    const auto known = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                                    [&](const FaultName& f) { return name == f.name; });
    if (known == std::end(kFaultNames)) return std::nullopt;
    Fault fault;
    fault.kind = known->kind;
    switch (argOf(fault.kind)) {
    case FaultArg::None:
        // Tests for the '=' itself and not for an empty argument, so "silent=" is refused as well.
        if (eq != std::string_view::npos) return std::nullopt;
        return fault;
    case FaultArg::CommandIndex: {
        // Splits "FLASH_DATA:2" into command 0x03 and index 2. Both parts are required, as
        // parseCommand and parseUnsigned each refuse empty text.
        const auto colon = arg.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto command = parseCommand(arg.substr(0, colon));
        const auto index = parseUnsigned<std::uint32_t>(arg.substr(colon + 1));
        if (!command || !index) return std::nullopt;
        fault.command = *command;
        fault.index = *index;
        return fault;
    }
    case FaultArg::Millis: {
        const auto ms = parseUnsigned<std::uint32_t>(arg);
        // There is no default duration: a bare "slow-erase" has an empty argument and fails here.
        if (!ms) return std::nullopt;
        fault.duration = std::chrono::milliseconds(*ms);
        return fault;
    }
    }
    return std::nullopt;
}

std::optional<std::array<std::uint8_t, 6>> parseMac(std::string_view text) {
    std::array<std::uint8_t, 6> mac{};
    // Six pairs of digits and five separators make 17 characters. This check also keeps the fixed
    // indexing below in range.
    if (text.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
        // Pair i starts at i * 3, so its separator is one before: for i = 1, index 2.
        if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
        const std::string_view digits = text.substr(i * 3, 2);
        // Both characters must be checked, because from_chars would read "1g" as 1. After this
        // check the conversion cannot fail, so its result is not examined.
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        unsigned v = 0;
        std::from_chars(digits.data(), digits.data() + 2, v, 16);
        mac[i] = static_cast<std::uint8_t>(v);
    }
    return mac;
}

DeviceTimes DeviceTimes::instant() {
    DeviceTimes t; // keeps the reset pulse and EN delays
    // The durations to clear are listed by hand, so a new one keeps its default here until it is
    // added.
    for (Nanos* d :
         {&t.bootText, &t.romTurnaround, &t.stubTurnaround, &t.stubStart, &t.stubBaudSwitch,
          &t.sectorErase, &t.blockErase, &t.chipEraseBase, &t.chipErasePerUsedBlock,
          &t.programPerKiB, &t.inflatePerKiB, &t.romMd5PerMiB, &t.stubMd5PerMiB})
        *d = Nanos{0};
    t.paceWire = false;
    t.cpuMhz = 0;
    return t;
}

namespace {

std::string span(Nanos d) {
    char buf[32];
    // Picks the largest unit that gives at least 1, testing from seconds down: 1,500,000 ns prints
    // as "1.5 ms". Anything shorter than a millisecond uses microseconds, so zero prints as "0
    // us".
    if (d >= 1s)
        std::snprintf(buf, sizeof buf, "%g s", std::chrono::duration<double>(d).count());
    else if (d >= 1ms)
        std::snprintf(buf, sizeof buf, "%g ms",
                      std::chrono::duration<double, std::milli>(d).count());
    else
        std::snprintf(buf, sizeof buf, "%g us",
                      std::chrono::duration<double, std::micro>(d).count());
    return buf;
}

} // namespace

// Built from the current field values, so changed timings show up in the text. The 74,000 figure
// appears both in the wording and in the cpuTime call, and the two must be changed together.
std::string DeviceTimes::describe() const {
    return "EN held low for at least " + span(minResetPulse) + " resets the chip; IO0 is sampled " +
           span(enRise) + " after EN rises; boot text follows " + span(bootText) +
           " later. Command turnaround " + span(romTurnaround) + " (ROM), " + span(stubTurnaround) +
           " (stub); stub greeting " + span(stubStart) +
           " after the MEM_END answer; stub baud switch " + span(stubBaudSwitch) +
           " after its answer. Erase " + span(sectorErase) + " per 4 KiB sector, " +
           span(blockErase) + " per 64 KiB block; ERASE_FLASH " + span(chipEraseBase) + " + " +
           span(chipErasePerUsedBlock) + " per 64 KiB block not blank. Programming " +
           span(programPerKiB) + " per KiB; inflating " + span(inflatePerKiB) +
           " per KiB; SPI_FLASH_MD5 " + span(romMd5PerMiB) + " per MiB (ROM), " +
           span(stubMd5PerMiB) +
           " per MiB (stub). Our own stub's core runs behind a 128-byte "
           "UART receive FIFO on a " +
           std::to_string(cpuMhz) + " MHz CPU clock: " + "inflating " +
           std::to_string(inflateInstructionsPerBit) + " instructions per input bit, " +
           std::to_string(inflateInstructionsPerStep) + " per decoding step and " +
           std::to_string(inflateInstructionsPerOutputByte) +
           " per byte of output (about 74,000 per KiB of a firmware image's output: " +
           span(cpuTime(74'000)) + "), " + std::to_string(md5InstructionsPerMiB) +
           " per MiB of MD5 (" + span(cpuTime(md5InstructionsPerMiB)) + ").";
}

std::string SimReport::toJson() const {
    // The ordered variant keeps keys in insertion order, so the order of the assignments below is
    // the order in the output.
    nlohmann::ordered_json j;
    j["resets"] = resets;
    j["loader_entries"] = loaderEntries;
    j["app_boots"] = appBoots;
    j["invalid_image_boots"] = invalidBoots;
    j["stub_starts"] = stubStarts;
    j["crashes"] = crashes;
    j["last_crash"] = lastCrash;
    j["lost_write_bytes"] = lostWriteBytes;
    j["programmed_bytes"] = programmedBytes;
    j["rom_programmed_bytes"] = romProgrammedBytes;
    j["rx_overflow_bytes"] = rxOverflowBytes;
    j["baud"] = baud;
    j["link_baud"] = linkBaud;
    // Starts as an explicit object so that a board that received no commands reports {} and not
    // null. The fault counts below do the same.
    nlohmann::ordered_json commandCounts = nlohmann::ordered_json::object();
    for (const auto& [code, count] : commands)
        commandCounts[hexByte(code)] = count;
    j["commands"] = commandCounts;
    nlohmann::ordered_json faults = nlohmann::ordered_json::object();
    for (const auto& [name, count] : faultsTriggered)
        faults[name] = count;
    j["faults_triggered"] = faults;
    // dump throws if a string in the report is not valid UTF-8.
    return j.dump(2) + "\n";
}

} // namespace brivan::sim
