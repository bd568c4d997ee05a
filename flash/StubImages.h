#pragma once
// The flasher stub images built into the program (generated from flash/stubs/*.json).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brivan {

struct EmbeddedImage {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

extern const std::array<EmbeddedImage, 4> kEmbeddedStubImages;

// The carried image of that resource name ("STUB_ESP32", ...), or nothing.
std::optional<std::span<const std::uint8_t>> carriedStubImage(std::string_view name);

} // namespace brivan
