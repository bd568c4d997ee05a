/*
 * Combines the settings file, the command line's overrides and the discovered images into the
 * settings of one run, and resolves the configuration image named on the command line.
 * makeRunSettings comes first, because chooseConfigImage may add a fingerprint to its result. Both
 * throw Error for input they refuse, while the two parsers return nullopt and leave the message to
 * their caller.
 */
#include "app/RunConfig.h"

#include "app/FileIo.h"
#include "flash/RomCommands.h"
#include "platform/Error.h"

#include <algorithm>

namespace brivan {

std::optional<std::uint32_t> parseBaudRate(std::string_view text) {
    const auto v = parseInteger(text);
    if (!v || *v < kMinFastBaud || *v > kMaxFastBaud) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> parseFlashAddress(std::string_view text) {
    const auto v = parseInteger(text);
    // Only the lower bound needs a test: parseInteger already refuses anything above 4294967295,
    // so the cast cannot truncate.
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

RunSettings makeRunSettings(const Settings& settings, const RunOverrides& overrides,
                            const FirmwareDiscoveryResult& found) {
    // Defaults taken for a file that is there would write where the user did not say.
    if (!settings.loadError().empty()) throw Error(settings.loadError());
    const auto refuse = [](const std::string& error) {
        if (!error.empty()) throw Error(error);
    };
    if (!overrides.configAddr) refuse(settings.configAddrError());
    if (!overrides.fastBaud) refuse(settings.fastBaudError());
    if (!overrides.noStub) refuse(settings.noStubError());

    RunSettings run;
    run.FirmwareFile = found.firmwarePath().string();
    run.FirmwareVersion = found.versionText;
    // What was shown is what gets written: the run refuses an image changed since.
    if (!found.firmwareFile.empty()) run.FirmwareShown = found.firmware;
    run.ConfigsShown = found.configs;
    run.ConfigAddr = overrides.configAddr.value_or(settings.configAddr());
    run.FastBaud = overrides.fastBaud.value_or(settings.fastBaud());
    run.noStub = overrides.noStub || settings.noStub();
    return run;
}

ConfigChoice chooseConfigImage(const std::string& config, const FirmwareDiscoveryResult& found,
                               RunSettings& run) {
    if (config.empty()) return {};
    // Any folder part makes it a path, so "./a.bin" is read from disk while "a.bin" is looked up
    // in the discovery's listing only.
    if (std::filesystem::path(config).has_parent_path()) {
        const auto bytes = readWholeFile(config, kFlashSize);
        if (!isConfigurationImage(bytes))
            throw Error("\"" + config + "\" is not a configuration image");
        // Taken now, as the listed images were: a later board must get these same bytes.
        run.ConfigsShown.push_back(fingerprintOf(config, bytes));
        // The file has no entry in the update list; 1 merely says that there is a configuration
        // image, and the path tells which.
        return {1, config};
    }
    const auto& names = found.configFiles;
    // Entry 0 of the update list is firmware only, so the first listed image, at distance 0,
    // becomes entry 1. The name must match exactly, letter case included.
    if (const auto it = std::find(names.begin(), names.end(), config); it != names.end())
        return {static_cast<int>(it - names.begin()) + 1, (found.directory / config).string()};
    // Searched only to explain the failure: a rejected name gets its reason instead of "not
    // found".
    const auto& rejected = found.rejectedConfigs;
    const auto why = std::find_if(rejected.begin(), rejected.end(),
                                  [&config](const RejectedImage& r) { return r.name == config; });
    if (why != rejected.end())
        throw Error("Configuration image \"" + config + "\" in " + found.directory.string() +
                    " rejected: " + why->reason);
    throw Error("Configuration image \"" + config + "\" not found in " +
                found.directory.string());
}

} // namespace brivan
