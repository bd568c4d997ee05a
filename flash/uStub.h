#pragma once
// The flasher stub image: the small program that is loaded into the chip's RAM and then serves
// the flash commands.

#include "link/ChipDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivan {

class TDebug;

class TStub {
public:
    // overrideDir: the "stubs" folder beside the executable, or empty for none. An image file
    // there named after the resource (STUB_ESP32.json, ...) replaces the carried image.
    explicit TStub(TDebug& debug, std::filesystem::path overrideDir = {});

    // Loads and checks the image of chipType and logs its addresses and sizes. Throws
    // brivan::Error, leaving every field as it was: "Ressource <name> nicht gefunden" for a
    // value outside ChipType (the name then empty), or a text that starts with
    // "Stub <source>: " for an image that is not valid JSON, lacks an address, holds broken
    // base64, has no code, whose entry lies outside its code, whose "stand_in" is not a
    // boolean, or whose "rom_entries" is not a list of addresses.
    void InitStub(ChipType chipType);

    // Throws brivan::Error ("Stub <source>: ...") unless the image held now can be loaded in
    // RAM blocks of ramBlock bytes (its data segment in a single one) and started at its entry.
    void check(std::uint32_t ramBlock) const;

    // "STUB_ESP32", "STUB_S2", "STUB_S3", "STUB_C3", or empty for a value outside ChipType.
    static std::string_view resourceName(ChipType chipType);

    std::uint32_t entryAddr = 0;
    std::uint32_t textStart = 0;
    std::uint32_t dataStart = 0;
    std::vector<std::uint8_t> TextBytes;
    std::vector<std::uint8_t> DataBytes;
    // Where the image came from: its resource name, or the path of the file that replaced it.
    std::string source;
    // The image is a development stand-in (its JSON has "stand_in": true), not a flasher stub
    // that can run on a chip: it must never be uploaded.
    bool standIn = false;
    // The chip ROM routines the stub calls ("rom_entries"): before an upload, each must start
    // with a function entry, or the chip's ROM is not the one the stub was built for.
    std::vector<std::uint32_t> romEntries;

private:
    TDebug& m_debug;
    std::filesystem::path m_overrideDir;
};

// Standard base64 with "=" padding and no line breaks; nothing for anything else.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace brivan
