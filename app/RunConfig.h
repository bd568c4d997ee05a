#pragma once
// From the settings file (and the command line's overrides) to one run's settings: the one way
// every front end and test bench takes, so that the window and brivan-flash cannot differ.

#include "app/FirmwareDiscovery.h"
#include "app/Settings.h"
#include "app/UpdateRun.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivan {

// What the command line says over the settings file; unset: the file's value.
struct RunOverrides {
    std::optional<std::uint32_t> fastBaud;   // --baud
    std::optional<std::uint32_t> configAddr; // --config-addr
    bool noStub = false;                     // --no-stub; the file's NoStub=1 counts as well
};

// A baud rate as the command line gives it, under the settings file's rule: an integer (as
// parseInteger reads it) from kMinFastBaud to kMaxFastBaud; nullopt otherwise.
std::optional<std::uint32_t> parseBaudRate(std::string_view text);
// A flash address: an integer (as parseInteger reads it) from 0 to 2^32-1; nullopt otherwise.
std::optional<std::uint32_t> parseFlashAddress(std::string_view text);

// The run's settings: the factory image and the version text discovery showed for it, the
// configuration address, the fast baud rate and the write path. Throws brivan::Error before
// anything is sent when the settings file is there but could not be read (the text names the
// file and why), or when a value the run would use is no number in range (the text names the
// key and the value); a value the command line overrides is not used, so it does not stop
// the run.
RunSettings makeRunSettings(const Settings& settings, const RunOverrides& overrides,
                            const FirmwareDiscoveryResult& found);

} // namespace brivan
