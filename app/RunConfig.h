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

// The configuration image a run writes, as the front end's update list gives it.
struct ConfigChoice {
    int updateIndex = 0; // 0: none; above 0: the entry of the update list
    std::string path;    // the file the run reads; empty for none
};
// The configuration image the command line names: empty for none; a name (no folder part) must
// be one the discovery listed; a path names the file wherever it lies and must pass
// isConfigurationImage. A file outside the listing is fingerprinted into run.ConfigsShown, so
// that each run of run refuses it once it has changed, as it refuses a listed one. Throws
// brivan::Error before anything is sent: the read error, "Configuration image "<name>" not
// found in <folder>", "Configuration image "<name>" in <folder> rejected: <reason>" for a
// listed name the discovery rejected, ""<path>" is not a configuration image".
ConfigChoice chooseConfigImage(const std::string& config, const FirmwareDiscoveryResult& found,
                               RunSettings& run);

} // namespace brivan
